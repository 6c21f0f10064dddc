#include "FolderListing.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>
#include <vector>

using testsupport::TempDir;

namespace {

/// Positions of the shown names in the page, in the order given; npos for a missing one.
std::vector<size_t> Positions(const std::string& Page, const std::vector<std::string>& Names) {
  std::vector<size_t> Out;
  for (const auto& N : Names) Out.push_back(Page.find("<span>" + N + "</span>"));
  return Out;
}

// Compares neighbours only, so other entries may stand between the given names unnoticed. A
// missing name ends this helper, not the calling test.
void ExpectInOrder(const std::string& Page, const std::vector<std::string>& Names) {
  auto P = Positions(Page, Names);
  for (size_t I = 0; I < P.size(); ++I) {
    ASSERT_NE(P[I], std::string::npos) << Names[I] << " missing";
    if (I > 0) {
      EXPECT_LT(P[I - 1], P[I]) << Names[I - 1] << " should come before " << Names[I];
    }
  }
}

// Sets access and modification time alike, in whole seconds. Call it after the file has its
// contents, since writing would move the modification time again.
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
  // The literals are split after the accented bytes because a hex escape takes in every hex digit
  // that follows: "\xc3\x91andu" would read the "a" as part of the escape.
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
    // Both directions are asked, since a comparison that is not antisymmetric would make sorting
    // with it undefined.
    EXPECT_LT(NaturalCompare(R.Before, R.After), 0) << R.Before << " / " << R.After;
    EXPECT_GT(NaturalCompare(R.After, R.Before), 0) << R.After << " / " << R.Before;
  }
  EXPECT_EQ(NaturalCompare("same", "same"), 0);
  EXPECT_NE(NaturalCompare("\xff\xfe", "\xff"), 0);   // bytes that are no UTF-8 still order
}

TEST(ListingText, HumanSizesAndOrderQueries) {
  // Units step by 1000, with a decimal comma and one decimal below ten: 1536 gives 1,5 KB, while
  // 12'345'678 gives 12 MB. The unit is chosen with rounding in mind: 999'999 would round to 1000
  // KB, so it becomes 1,0 MB.
  const std::pair<int64_t, const char*> Sizes[] = {{0, "0 B"},           {999, "999 B"},          {1000, "1,0 KB"},
                                                   {1536, "1,5 KB"},     {12'345'678, "12 MB"},   {999'999, "1,0 MB"},
                                                   {5'368'709'120, "5,4 GB"}};
  for (const auto& [Bytes, Text] : Sizes) EXPECT_EQ(HumanSize(Bytes), Text) << Bytes;
  EXPECT_EQ(ListingOrderFrom(""), TListingOrder::Name);
  EXPECT_EQ(ListingOrderFrom("orden=tamano"), TListingOrder::Size);
  EXPECT_EQ(ListingOrderFrom("x=1&orden=fecha"), TListingOrder::Date);
  // The value must match whole; an unknown one falls back to the name order instead of failing.
  EXPECT_EQ(ListingOrderFrom("orden=fechas"), TListingOrder::Name);
}

TEST(ListingText, SortQueriesSayTheirDirection) {
  struct Row {
    const char* Query;
    TListingOrder Order;
    bool Reversed;
  };
  const Row Rows[] = {{"orden=nombre", TListingOrder::Name, false},     {"orden=nombre-asc", TListingOrder::Name, false},
                      {"orden=nombre-desc", TListingOrder::Name, true}, {"orden=tamano", TListingOrder::Size, false},
                      {"orden=tamano-desc", TListingOrder::Size, false}, {"orden=tamano-asc", TListingOrder::Size, true},
                      {"x=1&orden=fecha-asc", TListingOrder::Date, true}, {"orden=fecha-desc", TListingOrder::Date, false},
                      {"orden=fecha-", TListingOrder::Name, false},     {"orden=nombre-inv", TListingOrder::Name, false},
                      {"orden=nombredesc", TListingOrder::Name, false}, {"", TListingOrder::Name, false}};
  for (const Row& R : Rows) {
    const TListingSort Sort = ListingSortFrom(R.Query);
    EXPECT_EQ(Sort.Order, R.Order) << R.Query;
    EXPECT_EQ(Sort.Reversed, R.Reversed) << R.Query;
  }
}

TEST(ListingText, CountsInSingularAndPlural) {
  const std::tuple<uint64_t, uint64_t, const char*> Rows[] = {
      {3, 41, "3 carpetas, 41 archivos"}, {1, 1, "1 carpeta, 1 archivo"}, {0, 1, "1 archivo"},
      {2, 0, "2 carpetas"},              {1, 0, "1 carpeta"},            {0, 12000, "12000 archivos"}};
  for (const auto& [Folders, Files, Text] : Rows) EXPECT_EQ(ListingCounts(Folders, Files), Text) << Folders << "/" << Files;
}

TEST(ListingPage, CountsTheWholeFolderAboveTheListEvenPastTheCap) {
  TempDir Root;
  for (int I = 1; I <= 12; ++I) Root.Write("f" + std::to_string(I), "");
  Root.Write("sub/x", "");
  Root.Write(".hidden", "");
  TListingOptions Options;
  Options.MaxEntries = 5;
  const std::string Page = FolderListingPage(Root.Str(), "/", Options);
  const size_t Line = Page.find("<p class=\"n\">1 carpeta, 12 archivos</p>");
  ASSERT_NE(Line, std::string::npos) << Page;
  EXPECT_LT(Line, Page.find("<ul>"));
  TempDir Empty;
  const std::string None = FolderListingPage(Empty.Str(), "/");
  EXPECT_EQ(None.find("class=\"n\""), std::string::npos);
  EXPECT_NE(None.find("Carpeta vacía."), std::string::npos);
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
  // A file is recognised by inode and device together, because inode numbers are unique only
  // within one file system. This also holds whatever path leads to the file.
  Options.Leave = [&](const struct stat& St) { return St.st_ino == Secret.st_ino && St.st_dev == Secret.st_dev; };
  std::string Page = FolderListingPage(Root.Str(), "/", Options);

  // Byte order would give "Zsub/" before "asub/", "file10" before "file2", and "Ñandu" after
  // "zeta".
  ExpectInOrder(Page, {"asub/", "Zsub/", "alpha", "file2", "file10", "\xc3\x91" "andu", "zeta"});
  // The bare name is searched for in the whole page, so a link to a hidden entry would fail too.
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
  EXPECT_NE(BySize.find("<a href=\"?orden=tamano-asc\" aria-current=\"true\">"), std::string::npos);
  Options.Order = TListingOrder::Date;
  ExpectInOrder(FolderListingPage(Root.Str(), "/", Options), {"folder/", "small", "middle", "big"});
  EXPECT_NE(BySize.find("<small>5,0 KB</small>"), std::string::npos) << BySize;
}

TEST(ListingPage, ReversedOrdersKeepFoldersFirstAndTheShownControlAsksForTheOtherWay) {
  TempDir Root;
  SetTime(Root.Write("small", "1"), 3000);
  SetTime(Root.Write("big", std::string(5000, 'x')), 1000);
  SetTime(Root.Write("middle", std::string(100, 'x')), 2000);
  Root.Write("afolder/x", "");
  Root.Write("zfolder/x", "");
  struct Row {
    TListingOrder Order;
    bool Reversed;
    std::vector<std::string> Names;
    const char* Control;   // the shown order's control: where it leads and its arrow
  };
  const Row Rows[] = {
      {TListingOrder::Name, false, {"afolder/", "zfolder/", "big", "middle", "small"},
       "<a href=\"?orden=nombre-desc\" aria-current=\"true\">Nombre <i aria-hidden=\"true\">\xe2\x86\x91</i></a>"},
      {TListingOrder::Name, true, {"zfolder/", "afolder/", "small", "middle", "big"},
       "<a href=\"?orden=nombre\" aria-current=\"true\">Nombre <i aria-hidden=\"true\">\xe2\x86\x93</i></a>"},
      {TListingOrder::Size, false, {"afolder/", "zfolder/", "big", "middle", "small"},
       "<a href=\"?orden=tamano-asc\" aria-current=\"true\">Tamaño <i aria-hidden=\"true\">\xe2\x86\x93</i></a>"},
      {TListingOrder::Size, true, {"afolder/", "zfolder/", "small", "middle", "big"},
       "<a href=\"?orden=tamano\" aria-current=\"true\">Tamaño <i aria-hidden=\"true\">\xe2\x86\x91</i></a>"},
      {TListingOrder::Date, true, {"big", "middle", "small"},
       "<a href=\"?orden=fecha\" aria-current=\"true\">Fecha <i aria-hidden=\"true\">\xe2\x86\x91</i></a>"},
  };
  for (const Row& R : Rows) {
    TListingOptions Options;
    Options.Order = R.Order;
    Options.Reversed = R.Reversed;
    const std::string Page = FolderListingPage(Root.Str(), "/", Options);
    SCOPED_TRACE(R.Control);
    ExpectInOrder(Page, R.Names);
    EXPECT_NE(Page.find(R.Control), std::string::npos) << Page.substr(0, Page.find("</nav>"));
    EXPECT_EQ(Page.find("aria-current=\"true\""), Page.rfind("aria-current=\"true\""));   // one control is the shown one
  }
  // The reverse of a capped listing is the other end of the folder, not the same entries.
  for (int I = 1; I <= 20; ++I) Root.Write("f" + std::to_string(I), "");
  TListingOptions Options;
  Options.MaxEntries = 4;
  Options.Reversed = true;
  ExpectInOrder(FolderListingPage(Root.Str(), "/", Options), {"zfolder/", "afolder/", "small", "middle"});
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

TEST(ListingPage, EachKindOfFileGetsItsOwnIconFromThePageStyle) {
  TempDir Root;
  const std::pair<const char*, const char*> Rows[] = {
      {"foto.JPG", "i"},    {"dibujo.svg", "i"}, {"peli.mp4", "v"},  {"clip.webm", "v"},   {"tema.mp3", "a"},
      {"voz.opus", "a"},    {"notas.txt", "t"},  {"tabla.csv", "t"}, {"datos.json", "t"},  {"informe.pdf", "p"},
      {"copia.zip", "z"},   {"copia.tar", "z"},  {"copia.gz", "z"},  {"copia.7z", "z"},    {"programa.bin", ""},
      {"sin extension", ""}, {".pdf", ""}};
  for (const auto& [Name, Kind] : Rows) Root.Write(Name, "x");
  Root.Write("carpeta.zip/x", "");
  TListingOptions Options;
  Options.ShowHidden = true;
  const std::string Page = FolderListingPage(Root.Str(), "/", Options);
  for (const auto& [Name, Kind] : Rows) {
    const size_t At = Page.find(std::string("\"><span>") + Name + "</span>");
    ASSERT_NE(At, std::string::npos) << Name;
    const std::string Row = Page.substr(Page.rfind("<li>", At), At - Page.rfind("<li>", At));
    const std::string Want = *Kind ? std::string("<li><a class=\"") + Kind + "\" href=" : "<li><a href=";
    EXPECT_EQ(Row.substr(0, Want.size()), Want) << Name << ": " << Row;
    if (*Kind) {
      EXPECT_NE(Page.find(std::string("li a.") + Kind + "::before{"), std::string::npos) << Kind;
    }
  }
  EXPECT_NE(Page.find("<li><a class=\"d\" href=\"carpeta.zip/\">"), std::string::npos);   // a folder is a folder
  // Drawn by the style sheet: no image is fetched.
  EXPECT_EQ(Page.find("<img"), std::string::npos);
  EXPECT_EQ(Page.find("src="), std::string::npos);
}

// A picture's row carries its exact size and second for the thumbnail's address: an edit that
// keeps the shown size and minute still changes it.
TEST(ListingPage, APicturesRowCarriesItsExactVersion) {
  TempDir Root;
  Root.Write("foto.jpg", std::string(1000, 'a'));
  Root.Write("notas.txt", "x");
  SetTime(Root.Path() / "foto.jpg", 1700000000);
  auto VersionOf = [&](const std::string& Page) {
    const size_t At = Page.find("href=\"foto.jpg\" data-v=\"");
    if (At == std::string::npos) return std::string();
    const size_t From = Page.find("data-v=\"", At) + 8;
    return Page.substr(From, Page.find('"', From) - From);
  };
  const std::string First = VersionOf(FolderListingPage(Root.Str(), "/", {}));
  EXPECT_EQ(First, "3e8-6553f100");
  Root.Write("foto.jpg", std::string(1001, 'b'));   // the same "1,0 KB"
  SetTime(Root.Path() / "foto.jpg", 1700000000);
  EXPECT_EQ(VersionOf(FolderListingPage(Root.Str(), "/", {})), "3e9-6553f100");
  Root.Write("foto.jpg", std::string(1000, 'c'));
  SetTime(Root.Path() / "foto.jpg", 1700000001);    // the same minute
  EXPECT_EQ(VersionOf(FolderListingPage(Root.Str(), "/", {})), "3e8-6553f101");
  EXPECT_EQ(FolderListingPage(Root.Str(), "/", {}).find("href=\"notas.txt\" data-v"), std::string::npos);
}

TEST(ListingPage, BreadcrumbsLinkEachFolderEscaped) {
  TempDir Root;
  Root.Write("a b/<x>/f", "");
  std::string Page = FolderListingPage((Root.Path() / "a b/<x>").string(), "/a b/<x>/");
  // Each name is written in two ways: percent-encoded in the link, where "<x>" is %3Cx%3E, and
  // HTML-escaped in the visible text, where it is &lt;x&gt;. Each link holds the full path down to
  // its folder.
  EXPECT_NE(Page.find("<h1><a href=\"/\">Inicio</a> / <a href=\"/a%20b/\">a b</a> / "
                      "<a href=\"/a%20b/%3Cx%3E/\">&lt;x&gt;</a></h1>"),
            std::string::npos)
      << Page;
  EXPECT_EQ(Page.find("<x>"), std::string::npos);
}

namespace {

/// A folder of every kind of row (a sub-folder, names that need escaping and encoding, sizes
/// and times fixed), as pages are compared against stored copies.
class ListingPageFixed : public ::testing::Test {
protected:
  void SetUp() override {
    // The page shows local times.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    SetTime(Root.Write("docs/a&b <c> \"d\" 'e'.txt", "12345"), 1700000000);
    SetTime(Root.Write("docs/informe 2024.pdf", std::string(123456, 'x')), 1710000000);
    Root.Write("docs/Fotos \xc3\xb1/x.jpg", "");
    SetTime(Root.Path() / "docs/Fotos \xc3\xb1", 1720000000);
  }
  std::string Page(const TListingOptions& Options) const {
    return FolderListingPage((Root.Path() / "docs").string(), "/docs/", Options);
  }
  /// The stored copy of a page: what the page is and must stay.
  static std::string Stored(const std::string& Name) {
    return testsupport::ReadFile(std::filesystem::path(TARVELO_SOURCE_DIR) / "tests/app/data" / Name);
  }
  /// Fails naming the first differing byte, and leaves the page as written now beside the
  /// stored one's name in the temporary folder, for a diff.
  static void ExpectSame(const std::string& Name, const std::string& Now) {
    const std::string Then = Stored(Name);
    if (Now == Then) return;
    size_t At = 0;
    while (At < Now.size() && At < Then.size() && Now[At] == Then[At]) ++At;
    const auto Written = std::filesystem::temp_directory_path() / ("now-" + Name);
    std::ofstream(Written, std::ios::binary) << Now;
    ADD_FAILURE() << Name << " differs from byte " << At << " on: stored \"" << Then.substr(At, 60) << "\", now \""
                  << Now.substr(At, 60) << "\" (the page now is in " << Written << ")";
  }
  TempDir Root;
};

} // namespace

TEST_F(ListingPageFixed, WithWritesOffThePageIsTheStoredOneByteForByte) {
  TListingOptions Options;
  ExpectSame("listing-plain.html", Page(Options));
  Options.Uploads = true;
  ExpectSame("listing-uploads.html", Page(Options));
}

TEST_F(ListingPageFixed, WithWritesEachRowGetsItsMenuAndThePageItsControlsNamesStillEscaped) {
  TListingOptions Options;
  const std::string Plain = Page(Options);
  Options.Writes = true;
  const std::string Writes = Page(Options);
  const std::string Menu = "<button class=\"x\" aria-label=\"Cambiar nombre o eliminar\">\xe2\x8b\xae</button>";

  EXPECT_NE(Writes.find("<button type=\"button\" id=\"nc\">Nueva carpeta</button></div>"), std::string::npos);
  EXPECT_NE(Writes.find("<dialog id=\"dw\">"), std::string::npos);
  EXPECT_NE(Writes.find("<div id=\"av\" role=\"alert\" hidden>"), std::string::npos);
  for (auto Method : {"'MKCOL'", "'MOVE'", "'DELETE'", "'Overwrite':'F'"})
    EXPECT_NE(Writes.find(Method), std::string::npos) << Method;
  // Every row of the plain page is there, unchanged but for its menu; "../" has none.
  size_t Rows = 0;
  for (size_t From = Plain.find("<li>"), End; From != std::string::npos; From = Plain.find("<li>", End)) {
    End = Plain.find('\n', From);
    const std::string Row = Plain.substr(From, End - From);
    const bool Parent = Row.find("href=\"../\"") != std::string::npos;
    EXPECT_NE(Writes.find(Row + (Parent ? "" : Menu) + "\n"), std::string::npos) << Row;
    Rows += !Parent;
  }
  EXPECT_EQ(Rows, 3u);
  size_t Menus = 0;
  for (size_t At = Writes.find(Menu); At != std::string::npos; At = Writes.find(Menu, At + 1)) ++Menus;
  EXPECT_EQ(Menus, Rows);
  // A name reaches the page only escaped: the script reads it back as text.
  EXPECT_NE(Writes.find("<span>a&amp;b &lt;c&gt; &quot;d&quot; &#39;e&#39;.txt</span>"), std::string::npos);
  EXPECT_EQ(Writes.find("<c>"), std::string::npos);
  EXPECT_EQ(Writes.find("\"d\" 'e'"), std::string::npos);

  // None of it without writes, with uploads or not; with both, both.
  for (bool Uploads : {false, true}) {
    Options.Writes = false;
    Options.Uploads = Uploads;
    const std::string Off = Page(Options);
    for (auto Control : {"id=\"nc\"", "class=\"x\"", "<dialog", "id=\"av\"", "MKCOL", "MOVE", "DELETE"})
      EXPECT_EQ(Off.find(Control), std::string::npos) << Control << (Uploads ? " with uploads" : "");
  }
  Options.Writes = Options.Uploads = true;
  const std::string Both = Page(Options);
  EXPECT_NE(Both.find("<label for=\"f\">Subir archivos</label><button type=\"button\" id=\"nc\">Nueva carpeta</button>"),
            std::string::npos);
  EXPECT_NE(Both.find("type=\"file\" multiple"), std::string::npos);
  EXPECT_NE(Both.find("'MKCOL'"), std::string::npos);
}
