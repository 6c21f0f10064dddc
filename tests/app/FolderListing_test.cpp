#include "FolderArchive.h"
#include "FolderListing.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testsupport::TempDir;

namespace {

/// Positions of the shown names in the page, in the order given; npos for a missing one.
std::vector<size_t> Positions(const std::string& Page, const std::vector<std::string>& Names) {
  std::vector<size_t> Out;
  for (const auto& N : Names) Out.push_back(Page.find("<span>" + N + "</span>"));
  return Out;
}

void ExpectInOrder(const std::string& Page, const std::vector<std::string>& Names) {
  auto P = Positions(Page, Names);
  for (size_t I = 0; I < P.size(); ++I) {
    ASSERT_NE(P[I], std::string::npos) << Names[I] << " missing";
    if (I > 0) {
      EXPECT_LT(P[I - 1], P[I]) << Names[I - 1] << " should come before " << Names[I];
    }
  }
}

void SetTime(const std::filesystem::path& P, time_t When) {
  struct timespec Times[2] = {{When, 0}, {When, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P.c_str(), Times, 0), 0);
}

} // namespace

struct OrderCase {
  const char* Before;
  const char* After;
};

TEST(NaturalOrder, LettersWithoutCaseOrAccentDigitsByValue) {
  const OrderCase Rows[] = {
      {"alpha", "\xc3\x91" "andu"},            // Ñandu sorts with the n's
      {"\xc3\x91" "andu", "zeta"},
      {"alpha.txt", "Zeta.txt"},               // not byte order
      {"file2", "file10"},
      {"file9.txt", "file10.txt"},
      {"v1.2", "v1.10"},
      {"caf\xc3\xa9", "cafetera"},             // café: é is an e
      {"nandu", "\xc3\xb1" "andu"},            // the accent only breaks a tie
      {"a", "A"},                              // and then lower case first
      {"\xc3\xa1rbol", "bote"},
      {"x", "x1"},
      {"\xc5\xbe" "ebra", "zz"},               // žebra: Latin Extended-A folds too
  };
  for (const auto& R : Rows) {
    EXPECT_LT(NaturalCompare(R.Before, R.After), 0) << R.Before << " / " << R.After;
    EXPECT_GT(NaturalCompare(R.After, R.Before), 0) << R.After << " / " << R.Before;
  }
  EXPECT_EQ(NaturalCompare("same", "same"), 0);
  EXPECT_NE(NaturalCompare("\xff\xfe", "\xff"), 0);   // bytes that are no UTF-8 still order
}

TEST(ListingText, HumanSizesAndOrderQueries) {
  const std::pair<int64_t, const char*> Sizes[] = {{0, "0 B"},           {999, "999 B"},          {1000, "1,0 KB"},
                                                   {1536, "1,5 KB"},     {12'345'678, "12 MB"},   {999'999, "1,0 MB"},
                                                   {5'368'709'120, "5,4 GB"}};
  for (const auto& [Bytes, Text] : Sizes) EXPECT_EQ(HumanSize(Bytes), Text) << Bytes;
  EXPECT_EQ(ListingOrderFrom(""), TListingOrder::Name);
  EXPECT_EQ(ListingOrderFrom("orden=tamano"), TListingOrder::Size);
  EXPECT_EQ(ListingOrderFrom("x=1&orden=fecha"), TListingOrder::Date);
  EXPECT_EQ(ListingOrderFrom("orden=fechas"), TListingOrder::Name);
}

TEST(ListingPage, FoldersFirstNaturalOrderHiddenAndLeftOutFilesNotListed) {
  TempDir Root;
  for (auto N : {"zeta", "alpha", "\xc3\x91" "andu", "file10", "file2", ".env", "secret.ini"}) Root.Write(N, "x");
  Root.Write("Zsub/a", "1");
  Root.Write("asub/a", "1");
  Root.Write(".hidden/a", "1");
  struct stat Secret {};
  ASSERT_EQ(::stat((Root.Path() / "secret.ini").c_str(), &Secret), 0);
  TListingOptions Options;
  Options.Leave = [&](const struct stat& St) { return St.st_ino == Secret.st_ino && St.st_dev == Secret.st_dev; };
  std::string Page = FolderListingPage(Root.Str(), "/", Options);

  ExpectInOrder(Page, {"asub/", "Zsub/", "alpha", "file2", "file10", "\xc3\x91" "andu", "zeta"});
  for (auto Hidden : {".env", ".hidden/", "secret.ini"})
    EXPECT_EQ(Page.find(Hidden), std::string::npos) << Hidden;
  EXPECT_NE(Page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);
  EXPECT_NE(Page.find("prefers-color-scheme:dark"), std::string::npos);
  EXPECT_NE(Page.find("href=\"?zip\""), std::string::npos);
  EXPECT_EQ(Page.find("type=\"file\""), std::string::npos);   // no upload control unless allowed
  // Nothing fetched from elsewhere.
  for (auto Outside : {"http:", "https:", "//", "src="})
    EXPECT_EQ(Page.find(std::string("=\"") + Outside), std::string::npos) << Outside;

  Options.Uploads = true;
  EXPECT_NE(FolderListingPage(Root.Str(), "/", Options).find("type=\"file\" multiple"), std::string::npos);
}

TEST(ListingPage, NameOrderIsExactlyTheNaturalOrderForTrickyNames) {
  // Digits against letters and against digits, leading zeros, case and accents as the only
  // difference: the page orders by a key made once per name, which must agree with
  // NaturalCompare on every pair.
  std::vector<std::string> Names = {
      "a1b", "a01b", "a001", "a1", "a10", "a9", "A1", "\xc3\xa1" "1", "a 1", "a-1", "a0", "a00", "b", "B",
      "0", "00", "9x", "x", "\xc3\xa9" "clair", "eclair", "Eclair", "e9", "a.b", "1abc", "abc", "a_1",
      "v1.10", "v1.2", "v01.2", "z\xc5\xbe", "zz", "~", "!", "a99999999999999999999", "a100000000000000000000"};
  // The same names behind a long common prefix: the order must not depend on where the
  // names start to differ.
  for (std::string Prefix : {"", "informe anual 2024 - "}) {
    SCOPED_TRACE("prefix \"" + Prefix + "\"");
    TempDir Root;
    std::vector<std::string> Named;
    for (const auto& N : Names) Named.push_back(Prefix + N);
    for (const auto& N : Named) Root.Write(N, "x");
    std::sort(Named.begin(), Named.end(), [](const std::string& A, const std::string& B) { return NaturalCompare(A, B) < 0; });
    ExpectInOrder(FolderListingPage(Root.Str(), "/"), Named);
  }
}

TEST(ListingPage, SortsBySizeOrDateAndMarksTheChosenOrder) {
  TempDir Root;
  SetTime(Root.Write("small", "1"), 3000);
  SetTime(Root.Write("big", std::string(5000, 'x')), 1000);
  SetTime(Root.Write("middle", std::string(100, 'x')), 2000);
  Root.Write("folder/x", "");
  TListingOptions Options;
  ExpectInOrder(FolderListingPage(Root.Str(), "/", Options), {"folder/", "big", "middle", "small"});
  Options.Order = TListingOrder::Size;
  std::string BySize = FolderListingPage(Root.Str(), "/", Options);
  ExpectInOrder(BySize, {"folder/", "big", "middle", "small"});
  EXPECT_NE(BySize.find("<a href=\"?orden=tamano\" aria-current=\"true\">"), std::string::npos);
  Options.Order = TListingOrder::Date;
  ExpectInOrder(FolderListingPage(Root.Str(), "/", Options), {"folder/", "small", "middle", "big"});
  EXPECT_NE(BySize.find("<small>5,0 KB</small>"), std::string::npos) << BySize;
}

TEST(ListingPage, KeepsAtMostTheCapInOrderAndSaysHowManyMore) {
  TempDir Root;
  for (int I = 1; I <= 30; ++I) Root.Write("f" + std::to_string(I), "");
  TListingOptions Options;
  Options.MaxEntries = 10;
  std::vector<std::string> Pieces;
  WriteFolderListing(Root.Str(), "/", Options, [&](std::string_view P) { Pieces.emplace_back(P); });
  std::string Page;
  for (auto& P : Pieces) Page += P;
  ExpectInOrder(Page, {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10"});
  EXPECT_EQ(Page.find(">f11<"), std::string::npos);
  EXPECT_NE(Page.find("20 elementos más no se muestran"), std::string::npos);
}

TEST(ListingPage, BreadcrumbsLinkEachFolderEscaped) {
  TempDir Root;
  Root.Write("a b/<x>/f", "");
  std::string Page = FolderListingPage((Root.Path() / "a b/<x>").string(), "/a b/<x>/");
  EXPECT_NE(Page.find("<h1><a href=\"/\">Inicio</a> / <a href=\"/a%20b/\">a b</a> / "
                      "<a href=\"/a%20b/%3Cx%3E/\">&lt;x&gt;</a></h1>"),
            std::string::npos)
      << Page;
  EXPECT_EQ(Page.find("<x>"), std::string::npos);
}

// --- The archive ----------------------------------------------------------------------

namespace {

std::string RunText(const std::string& Command) {
  std::string Out;
  FILE* P = ::popen((Command + " 2>&1").c_str(), "r");
  if (!P) return "popen failed";
  char Buf[4096];
  while (size_t N = fread(Buf, 1, sizeof Buf, P)) Out.append(Buf, N);
  int Rc = ::pclose(P);
  return Out + (Rc == 0 ? "" : "\n(exit " + std::to_string(Rc) + ")");
}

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
  WriteFolderArchive(Root.Str(), (Root.Path() / "share").string(), Leave, [&](const void* B, size_t N) {
    File.write(static_cast<const char*>(B), std::streamsize(N));
    ++Pieces;
  });
  File.close();
  EXPECT_GT(Pieces, 1u);   // sent as it was made

  EXPECT_NE(RunText("unzip -t " + Zip).find("No errors detected"), std::string::npos) << RunText("unzip -t " + Zip);
  std::string Names = RunText("python3 -c \"import zipfile,sys;z=zipfile.ZipFile(sys.argv[1]);"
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
  EXPECT_EQ(RunText("unzip -p " + Zip + " sub/deeper/b.bin | wc -c"), "300000\n");
  // A reader that takes the archive as a stream, with no central directory to look at,
  // finds each size before the data.
  EXPECT_EQ(RunText("cat " + Zip + " | bsdtar -tvf - | grep -c ' 300000 .* sub/deeper/b.bin$'"), "1\n")
      << RunText("cat " + Zip + " | bsdtar -tvf -");
  EXPECT_EQ(RunText("cat " + Zip + " | bsdtar -xOf - sub/deeper/b.bin | wc -c"), "300000\n");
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
  ASSERT_EQ(::ftruncate(Out, Total), 0);
  ::close(Out);

  // Each entry: the small ones' text, read back and checked, the large one's size and
  // whether its checksum is that of its bytes (zeros but the first ones); and whether the
  // entry's local record lies past 4 GiB.
  std::string Entries = RunText("python3 -c \"import zipfile,sys,zlib\n"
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
