// The folder as a .zip, read back by the readers people use: unzip, Python's zipfile and
// bsdtar, the last one as a stream.
#include "FolderArchive.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testsupport::TempDir;

namespace {

} // namespace

TEST(FolderArchive, NestedNamesEmptyFoldersUtf8AndNothingHiddenOrOutside) {
  TempDir Root, Outside;
  Root.Write("share/a.txt", "alpha");
  Root.Write("share/sub/deeper/b.bin", std::string(300000, 'b'));
  Root.Write("share/\xc3\x91" "and\xc3\xba.txt", "n");
  Root.Write("share/.env", "secret");
  Root.Write("share/.git/config", "secret");
  Root.Write("share/keep.ini", "protected");
  Root.Write("elsewhere/c.txt", "c");
  Outside.Write("o.txt", "outside");
  std::filesystem::create_directories(Root.Path() / "share/empty");
  std::filesystem::create_directory_symlink(Outside.Path(), Root.Path() / "share/out");
  std::filesystem::create_symlink(Outside.Path() / "o.txt", Root.Path() / "share/o.txt");
  std::filesystem::create_directory_symlink(Root.Path() / "share", Root.Path() / "share/sub/loop");
  std::filesystem::create_directory_symlink(Root.Path() / "elsewhere", Root.Path() / "share/inside");
  struct stat Keep {};
  ASSERT_EQ(::stat((Root.Path() / "share/keep.ini").c_str(), &Keep), 0);
  auto Leave = [&](const struct stat& St) { return St.st_ino == Keep.st_ino && St.st_dev == Keep.st_dev; };

  std::string Zip = (Root.Path() / "out.zip").string();
  std::ofstream File(Zip, std::ios::binary);
  size_t Pieces = 0;
  uint64_t Sent = 0;
  WriteFolderArchive(Root.Str(), (Root.Path() / "share").string(), Leave, [&](const void* B, size_t N) {
    File.write(static_cast<const char*>(B), std::streamsize(N));
    ++Pieces;
    Sent += N;
  });
  File.close();
  EXPECT_GT(Pieces, 1u);   // sent as it was made
  // Measured before it is made, by the same rules: what is hidden, protected or outside
  // counts no more than it goes in.
  EXPECT_EQ(FolderArchiveSize(Root.Str(), (Root.Path() / "share").string(), Leave), Sent);
  uint64_t WithHidden = 0;
  WriteFolderArchive(
      Root.Str(), (Root.Path() / "share").string(), Leave, [&](const void*, size_t N) { WithHidden += N; }, true);
  EXPECT_GT(WithHidden, Sent);
  EXPECT_EQ(FolderArchiveSize(Root.Str(), (Root.Path() / "share").string(), Leave, true), WithHidden);

  EXPECT_NE(testsupport::CommandOutput("unzip -t " + Zip).find("No errors detected"), std::string::npos) << testsupport::CommandOutput("unzip -t " + Zip);
  std::string Names = testsupport::CommandOutput("python3 -c \"import zipfile,sys;z=zipfile.ZipFile(sys.argv[1]);"
                              "print('\\n'.join(sorted((i.filename+' '+str(i.compress_type)+' '+str(i.flag_bits&0x800)) "
                              "for i in z.infolist())));z.testzip()\" " + Zip);
  EXPECT_EQ(Names,
            "a.txt 0 0\n"
            "empty/ 0 0\n"
            "inside/ 0 0\n"
            "inside/c.txt 0 0\n"
            "sub/ 0 0\n"
            "sub/deeper/ 0 0\n"
            "sub/deeper/b.bin 0 0\n"
            "\xc3\x91" "and\xc3\xba.txt 0 2048\n");   // stored; the UTF-8 flag where a name needs it
  EXPECT_EQ(testsupport::CommandOutput("unzip -p " + Zip + " sub/deeper/b.bin | wc -c"), "300000\n");
  // A reader that takes the archive as a stream, with no central directory to look at,
  // finds each size before the data.
  EXPECT_EQ(testsupport::CommandOutput("cat " + Zip + " | bsdtar -tvf - | grep -c ' 300000 .* sub/deeper/b.bin$'"), "1\n")
      << testsupport::CommandOutput("cat " + Zip + " | bsdtar -tvf -");
  EXPECT_EQ(testsupport::CommandOutput("cat " + Zip + " | bsdtar -xOf - sub/deeper/b.bin | wc -c"), "300000\n");
}

TEST(FolderArchive, AFileOfOverFourGiBAndTheEntriesPastItGetTheirZip64Fields) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "gigabytes only in the normal build";
#endif
  TempDir Root(testsupport::MemoryTempBase());
  for (int I = 0; I < 8; ++I) Root.Write("share/f" + std::to_string(I) + ".txt", "file " + std::to_string(I));
  // The folder's first entry, in the order the archive takes them, grows past 4 GiB as a
  // hole: every entry after it then starts past what the plain format's offsets reach.
  std::string First;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> Dir(::opendir((Root.Path() / "share").c_str()), ::closedir);
    ASSERT_TRUE(Dir);
    while (struct dirent* D = ::readdir(Dir.get()))
      if (D->d_name[0] != '.') {
        First = D->d_name;
        break;
      }
  }
  const int64_t BigSize = (4LL << 30) + 12345;
  ASSERT_EQ(::truncate((Root.Path() / "share" / First).c_str(), BigSize), 0);

  // The archive is written with holes too: runs of zeros are skipped, not written.
  const std::string Zip = (Root.Path() / "big.zip").string();
  int Out = ::open(Zip.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(Out, 0);
  int64_t Total = 0;
  bool Written = true;
  WriteFolderArchive(Root.Str(), (Root.Path() / "share").string(), nullptr, [&](const void* B, size_t N) {
    const char* C = static_cast<const char*>(B);
    if (N >= 4096 && C[0] == 0 && std::memcmp(C, C + 1, N - 1) == 0) ::lseek(Out, off_t(N), SEEK_CUR);
    else Written = Written && ::write(Out, C, N) == ssize_t(N);
    Total += int64_t(N);
  });
  ASSERT_TRUE(Written);
  // The ZIP64 fields, for the large size and the offsets past it, are counted as written.
  EXPECT_EQ(FolderArchiveSize(Root.Str(), (Root.Path() / "share").string(), nullptr), uint64_t(Total));
  ASSERT_EQ(::ftruncate(Out, Total), 0);
  ::close(Out);

  // Each entry: the small ones' text, read back and checked, the large one's size and
  // whether its checksum is that of its bytes (zeros but the first ones); and whether the
  // entry's local record lies past 4 GiB.
  std::string Entries = testsupport::CommandOutput("python3 -c \"import zipfile,sys,zlib\n"
                                "z=zipfile.ZipFile(sys.argv[1])\n"
                                "def crc(i):\n"
                                " c=zlib.crc32(open(sys.argv[2],'rb').read(4096)); n=i.file_size-4096\n"
                                " while n: k=min(n,1<<24); c=zlib.crc32(bytes(k),c); n-=k\n"
                                " return c==i.CRC\n"
                                "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
                                " print(i.filename, (i.file_size, crc(i)) if i.file_size > 1000 else z.read(i).decode(),"
                                " int(i.header_offset >= 2**32))\" " + Zip + " " + (Root.Path() / "share" / First).string());
  std::string Expected;
  for (int I = 0; I < 8; ++I) {
    const std::string Name = "f" + std::to_string(I) + ".txt";
    Expected += Name + (Name == First ? " (" + std::to_string(BigSize) + ", True) 0\n" : " file " + std::to_string(I) + " 1\n");
  }
  EXPECT_EQ(Entries, Expected);
}

TEST(FolderArchive, AFailingSendStopsTheWorkAtOnce) {
  TempDir Root;
  for (int I = 0; I < 50; ++I) Root.Write("f" + std::to_string(I), std::string(100000, 'x'));
  size_t Calls = 0;
  struct Gone {};
  EXPECT_THROW(WriteFolderArchive(Root.Str(), Root.Str(), nullptr,
                                  [&](const void*, size_t) {
                                    ++Calls;
                                    throw Gone{};
                                  }),
               Gone);
  EXPECT_EQ(Calls, 1u);
}

TEST(FolderArchive, DispositionNamesTheFolderForOldAndNewClients) {
  EXPECT_EQ(ArchiveDisposition("fotos"), "attachment; filename=\"fotos.zip\"; filename*=UTF-8''fotos.zip");
  EXPECT_EQ(ArchiveDisposition("a \"b\"\xc3\xb1"),
            "attachment; filename=\"a _b___.zip\"; filename*=UTF-8''a%20%22b%22%C3%B1.zip");
}

TEST(FolderArchive, NamesThatAreNotUtf8GoInUnflaggedAsTheyAreAndEveryReaderTakesTheArchive) {
  // Latin-1 from an old disk, stray bytes, a folder so named, an overlong '/' and a lone
  // surrogate: none is UTF-8, so none may carry the flag that says it is; the one that is
  // UTF-8 keeps it.
  const std::pair<std::string, bool> Names[] = {
      {"caf\xe9.txt", false},        {"bad\xfe\x80", false},      {"\xe9t\xe9/", false},
      {"\xe9t\xe9/x.txt", false},    {"\xc0\xafup", false},       {"\xed\xa0\x80s", false},
      {"\xc3\xb1" "and\xc3\xba", true}, {"plain.txt", false}};
  TempDir Root, Out;
  for (const auto& [Name, Utf8] : Names)
    if (!Name.ends_with('/')) Root.Write("share/" + Name, Name);
  const std::string Zip = (Out.Path() / "names.zip").string();
  {
    std::ofstream File(Zip, std::ios::binary);
    uint64_t Sent = 0;
    WriteFolderArchive(Root.Str(), (Root.Path() / "share").string(), nullptr, [&](const void* B, size_t N) {
      File.write(static_cast<const char*>(B), std::streamsize(N));
      Sent += N;
    });
    EXPECT_EQ(FolderArchiveSize(Root.Str(), (Root.Path() / "share").string(), nullptr), Sent);
  }

  EXPECT_NE(testsupport::CommandOutput("unzip -t " + Zip).find("No errors detected"), std::string::npos) << testsupport::CommandOutput("unzip -t " + Zip);
  // Python reads an unflagged name as CP437, which gives back every byte as it was.
  std::string Expected;
  std::vector<std::string> Lines;
  for (const auto& [Name, Utf8] : Names) {
    static const char Hex[] = "0123456789abcdef";
    std::string Line;
    for (char C : Name) Line += {Hex[uint8_t(C) >> 4], Hex[uint8_t(C) & 15]};
    Lines.push_back(Line + (Utf8 ? " 2048" : " 0"));
  }
  std::sort(Lines.begin(), Lines.end());
  for (const auto& L : Lines) Expected += L + "\n";
  const std::string Python = "python3 -c \"import zipfile,sys;z=zipfile.ZipFile(sys.argv[1]);assert z.testzip() is None;"
                             "print('\\n'.join(sorted((i.filename.encode('utf-8' if i.flag_bits&0x800 else 'cp437').hex()"
                             "+' '+str(i.flag_bits&0x800)) for i in z.infolist())))\" " + Zip;
  EXPECT_EQ(testsupport::CommandOutput(Python), Expected);

  // Taken out again by unzip and by bsdtar (as a stream), each file has its own name and bytes.
  // (Not a name with 0xFF: this unzip drops that byte from any name it was not told is UTF-8.)
  for (const std::string& Extract : {"cd " + Out.Str() + "/u && LC_ALL=C.UTF-8 unzip -q " + Zip,
                                     "cd " + Out.Str() + "/b && cat " + Zip + " | LC_ALL=C.UTF-8 bsdtar -xf -"}) {
    SCOPED_TRACE(Extract);
    const std::string Folder = Extract.substr(3, Extract.find(" &&") - 3);
    std::filesystem::create_directories(Folder);
    ASSERT_EQ(testsupport::CommandOutput(Extract), "");
    for (const auto& [Name, Utf8] : Names) {
      if (Name.ends_with('/')) continue;
      std::ifstream In(Folder + "/" + Name, std::ios::binary);
      std::string Got((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
      EXPECT_EQ(Got, Name) << "taken out as " << testsupport::CommandOutput("ls -b " + Folder);
    }
  }
}
