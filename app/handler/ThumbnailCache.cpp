/*
 * Keeps finished thumbnails as ".jpg" files and failure marks as ".no" files in one folder. Store
 * and StoreBad both go through Write, which finishes a dot-named file, renames it into place and
 * adds its size to a running total. Past the cap, Trim removes the files with the oldest times,
 * which Open renews on each hit. The total starts from one walk over the folder, and the total and
 * that first count are touched only under the lock.
 */
#include "ThumbnailCache.h"

#include "IdGlobal.h"
#include "OwnedFd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view PictureEnd = ".jpg", BadEnd = ".no";

// A write may take only part of the bytes, so the loop drops what was taken and goes on: 10 bytes
// with 4 written leave 6. An interrupted call is repeated, while a write of zero bytes counts as
// failure, since repeating it might never end.
bool WriteAll(int Fd, std::string_view Bytes) {
  while (!Bytes.empty()) {
    const ssize_t N = ::write(Fd, Bytes.data(), Bytes.size());
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Bytes.remove_prefix(size_t(N));
  }
  return true;
}

} // namespace

TThumbnailCache::TThumbnailCache(std::string AFolder, uint64_t ACapBytes)
    : Path(AFolder.empty() || AFolder.back() == '/' ? AFolder : AFolder + '/'), Cap(ACapBytes) {}

std::string TThumbnailCache::KeyOf(const struct stat& St, int LongSide) {
  char Text[160];
  // The nanoseconds keep apart two versions saved within one second, and the long side keeps sizes
  // apart: a file of 4096 bytes at 320 pixels gives a key ending in "-1000-320".
  std::snprintf(Text, sizeof Text, "%" PRIx64 "-%" PRIx64 "-%" PRIx64 ".%09ld-%" PRIx64 "-%d", uint64_t(St.st_dev),
                uint64_t(St.st_ino), uint64_t(St.st_mtim.tv_sec), long(St.st_mtim.tv_nsec), uint64_t(St.st_size),
                LongSide);
  return Text;
}

std::unique_ptr<TFileStream> TThumbnailCache::Open(const std::string& Key) {
  int Error = 0;
  const std::string Name = Path + Key + std::string(PictureEnd);
  auto File = TFileStream::OpenForReadingNoWait(Name, Error);
  if (!File) return nullptr;
  // Asked of the open file rather than of its name, so the answer holds for the very file that is
  // returned.
  struct stat St {};
  if (!File->Status(St) || !S_ISREG(St.st_mode)) return nullptr;
  // The time is the last use: trimming drops the oldest first.
  ::futimens(File->Handle(), nullptr);
  return File;
}

int TThumbnailCache::KnownBad(const std::string& Key) {
  if (Path.empty()) return 0;
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a pipe.
  TFd Fd(::open((Path + Key + std::string(BadEnd)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  char Digit = 0;
  if (Fd.Fd < 0 || ::read(Fd.Fd, &Digit, 1) != 1 || Digit < '1' || Digit > '9') return 0;
  return Digit - '0';
}

bool TThumbnailCache::Store(const std::string& Key, std::string_view Jpeg) {
  return Write(Key + std::string(PictureEnd), Jpeg);
}

bool TThumbnailCache::StoreBad(const std::string& Key, int Mark) {
  // Clamped to the one digit KnownBad accepts: 0 is kept as '1' and 12 as '9', so a stored mark
  // never reads back as "none".
  const char Digit = char('0' + std::clamp(Mark, 1, 9));
  return Write(Key + std::string(BadEnd), std::string_view(&Digit, 1));
}

bool TThumbnailCache::Write(const std::string& Name, std::string_view Bytes) {
  if (Path.empty()) return false;
  {
    // Counted before this one lands, which would be counted twice.
    std::lock_guard Guard(Lock);
    CountOnce();
  }
  std::error_code Ignored;
  // An error here needs no handling of its own: without the folder the open below fails and Write
  // returns false.
  std::filesystem::create_directories(Path, Ignored);
  static std::atomic<uint64_t> Serial{0};
  // The process number and the serial keep writers in other processes and threads apart. The
  // leading dot makes CountOnce and Trim pass over files still being written.
  const std::string Passing = Path + ".~" + std::to_string(::getpid()) + "-" + std::to_string(++Serial);
  TFd Fd(::open(Passing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (Fd.Fd < 0) return false;
  if (!WriteAll(Fd.Fd, Bytes) || ::rename(Passing.c_str(), (Path + Name).c_str()) != 0) {
    ::unlink(Passing.c_str());
    return false;
  }
  std::lock_guard Guard(Lock);
  Total += Bytes.size() + 1;   // a mark costs at least its entry
  if (Total > Cap) Trim();
  return true;
}

uint64_t TThumbnailCache::Bytes() {
  std::lock_guard Guard(Lock);
  CountOnce();
  return Total;
}

// Call with Lock held. The flag is set before the folder is opened, so a folder that does not
// exist yet counts as empty and is not walked again.
void TThumbnailCache::CountOnce() {
  if (Counted) return;
  Counted = true;
  Total = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> Dir(::opendir(Path.c_str()), ::closedir);
  if (!Dir) return;
  while (struct dirent* D = ::readdir(Dir.get())) {
    struct stat St {};
    if (D->d_name[0] == '.' || ::fstatat(::dirfd(Dir.get()), D->d_name, &St, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(St.st_mode)) Total += uint64_t(St.st_size) + 1;
  }
}

// Down to three quarters of the cap, so that trimming (a walk over the folder) is rare.
void TThumbnailCache::Trim() {
  struct TKept {
    std::string Name;
    timespec Used;
    uint64_t Bytes;
  };
  std::vector<TKept> Kept;
  uint64_t Sum = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> Dir(::opendir(Path.c_str()), ::closedir);
  if (!Dir) return;
  const int Fd = ::dirfd(Dir.get());
  while (struct dirent* D = ::readdir(Dir.get())) {
    struct stat St {};
    if (D->d_name[0] == '.' || ::fstatat(Fd, D->d_name, &St, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(St.st_mode)) continue;
    Kept.push_back({D->d_name, St.st_mtim, uint64_t(St.st_size) + 1});
    Sum += Kept.back().Bytes;
  }
  std::sort(Kept.begin(), Kept.end(), [](const TKept& A, const TKept& B) {
    return A.Used.tv_sec != B.Used.tv_sec ? A.Used.tv_sec < B.Used.tv_sec : A.Used.tv_nsec < B.Used.tv_nsec;
  });
  // Dividing first cannot overflow: a cap of 1000 gives a goal of 750.
  const uint64_t Goal = Cap / 4 * 3;
  for (const TKept& K : Kept) {
    if (Sum <= Goal) break;
    // A file that could not be removed stays in the sum, and the loop makes up for it with the
    // next oldest.
    if (::unlinkat(Fd, K.Name.c_str(), 0) == 0) Sum -= K.Bytes;
  }
  Total = Sum;
}
