/*
 * Tests a folder of thumbnails on disk that is kept under a cap of bytes. A key is derived from a
 * file's stat data and the thumbnail size; under that key the cache holds either a thumbnail or a
 * mark that the picture is bad. Opening an entry counts as use, and a store that passes the cap
 * removes the entries used longest ago. A new cache object on the same folder takes over what is
 * there.
 */
#include "IdGlobal.h"
#include "TestSupport.h"
#include "ThumbnailCache.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

// Takes over the open file and closes it on return. The buffer is sized beforehand from what is
// left to send.
std::string Read(std::unique_ptr<TFileStream> File) {
  std::string Bytes(size_t(SendSize(*File)), '\0');
  File->Read(Bytes.data(), int64_t(Bytes.size()));
  return Bytes;
}

struct stat StatOf(const std::filesystem::path& Path) {
  struct stat St {};
  ::stat(Path.c_str(), &St);
  return St;
}

TEST(ThumbnailCacheTest, KeyFollowsTheFilesIdentityTimeAndSize) {
  testsupport::TempDir Dir;
  const auto A = Dir.Write("a.jpg", "uno"), B = Dir.Write("b.jpg", "uno");
  const std::string First = TThumbnailCache::KeyOf(StatOf(A), 320);
  EXPECT_EQ(First, TThumbnailCache::KeyOf(StatOf(A), 320));
  EXPECT_NE(First, TThumbnailCache::KeyOf(StatOf(B), 320)) << "another inode";
  EXPECT_NE(First, TThumbnailCache::KeyOf(StatOf(A), 640)) << "another size of thumbnail";
  // UTIME_OMIT leaves the access time alone; only the modification time is set, to a fixed value
  // that can be restored later.
  const timespec Times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, A.c_str(), Times, 0), 0);
  const std::string Touched = TThumbnailCache::KeyOf(StatOf(A), 320);
  EXPECT_NE(First, Touched) << "another time";
  Dir.Write("a.jpg", "unos");
  // The write grew the file from 3 to 4 bytes and also moved its time. Setting the time back means
  // the modification time cannot account for the new key.
  ASSERT_EQ(::utimensat(AT_FDCWD, A.c_str(), Times, 0), 0);
  EXPECT_NE(Touched, TThumbnailCache::KeyOf(StatOf(A), 320)) << "same time, another size";
}

TEST(ThumbnailCacheTest, KeepsThumbnailsAndMarksWhole) {
  testsupport::TempDir Dir;
  TThumbnailCache Cache(Dir.Str() + "/miniaturas", 1 << 20);
  EXPECT_EQ(Cache.Open("k1"), nullptr);
  // Zero means no mark is known, so a stored reason has to be some other number, such as the 3
  // used below.
  EXPECT_EQ(Cache.KnownBad("k1"), 0);
  ASSERT_TRUE(Cache.Store("k1", "JPEG bytes"));
  ASSERT_TRUE(Cache.StoreBad("k2", 3));
  auto Kept = Cache.Open("k1");
  ASSERT_NE(Kept, nullptr);
  EXPECT_EQ(Read(std::move(Kept)), "JPEG bytes");
  EXPECT_EQ(Cache.KnownBad("k2"), 3);
  EXPECT_EQ(Cache.Open("k2"), nullptr);
  // Nothing half written is left beside them, and the folder is the user's alone.
  size_t Files = 0;
  for (const auto& E : std::filesystem::directory_iterator(Dir.Path() / "miniaturas")) {
    ++Files;
    EXPECT_FALSE(E.path().filename().string().starts_with(".")) << E.path();
    // The mask 077 picks the permission bits of group and others, and none of them may be set.
    EXPECT_EQ(StatOf(E.path()).st_mode & 077, 0u) << E.path();
  }
  // One file for the thumbnail and one for the mark; a leftover temporary file would make it
  // three.
  EXPECT_EQ(Files, 2u);
}

TEST(ThumbnailCacheTest, CapDropsTheLeastRecentlyUsed) {
  testsupport::TempDir Dir;
  const std::string Thumb(10'000, 'x');
  TThumbnailCache Cache(Dir.Str(), 50'000);
  for (int I = 0; I < 4; ++I) {
    ASSERT_TRUE(Cache.Store("k" + std::to_string(I), Thumb));
    // Times one apart, so the order of use is plain whatever the file system's clock grain.
    const timespec Times[2] = {{0, UTIME_OMIT}, {1'600'000'000 + I, 0}};
    ::utimensat(AT_FDCWD, (Dir.Path() / ("k" + std::to_string(I) + ".jpg")).c_str(), Times, 0);
  }
  ASSERT_NE(Cache.Open("k0"), nullptr);   // used now: the newest
  ASSERT_TRUE(Cache.Store("k4", Thumb));   // past the cap: down to three quarters of it
  // Three quarters of the cap is 37,500 bytes, room for three thumbnails of 10,000 at most. Of
  // five, two must go: k1 and k2, as k0 was renewed by being opened.
  EXPECT_LE(Cache.Bytes(), 50'000u * 3 / 4);
  ASSERT_TRUE(Cache.Store("k5", Thumb));
  EXPECT_LE(Cache.Bytes(), 50'000u);
  EXPECT_NE(Cache.Open("k0"), nullptr) << "the one used last stays";
  EXPECT_NE(Cache.Open("k5"), nullptr) << "the one stored last stays";
  EXPECT_EQ(Cache.Open("k1"), nullptr) << "the oldest goes first";
  EXPECT_EQ(Cache.Open("k2"), nullptr);
}

TEST(ThumbnailCacheTest, CountsWhatAnEarlierRunLeft) {
  testsupport::TempDir Dir;
  {
    // The first cache ends with this block, so the second can learn of k1 only from the folder.
    TThumbnailCache Cache(Dir.Str(), 1 << 20);
    ASSERT_TRUE(Cache.Store("k1", std::string(30'000, 'x')));
  }
  TThumbnailCache Again(Dir.Str(), 40'000);
  EXPECT_GE(Again.Bytes(), 30'000u);
  ASSERT_TRUE(Again.Store("k2", std::string(20'000, 'x')));
  // 30,000 and 20,000 bytes pass the cap of 40,000, so the cache shrinks to at most 30,000.
  // Dropping the older k1 is enough and k2 stays.
  EXPECT_LE(Again.Bytes(), 30'000u);
  EXPECT_EQ(Again.Open("k1"), nullptr);
}

TEST(ThumbnailCacheTest, NoFolderKeepsNothing) {
  TThumbnailCache Cache("", 1 << 20);
  EXPECT_FALSE(Cache.Store("k1", "x"));
  EXPECT_EQ(Cache.Open("k1"), nullptr);
}

} // namespace
