// Searching below a folder: names folded as people type them, every word needed, and the
// walk kept to the listing's rules (nothing hidden, nothing of the program's, no link out of
// the root) and to its bounds.
#include "FolderSearch.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// One row of the folding table: raw bytes as they come from a file name or the search box, and the
// bytes FoldForSearch must return for them.
struct FoldCase {
  std::string In, Out;
};
class Folding : public ::testing::TestWithParam<FoldCase> {};

TEST_P(Folding, FoldsLettersAsTyped) { EXPECT_EQ(FoldForSearch(GetParam().In), GetParam().Out); }

// Literals are split where the next letter is a hex digit, because a \x escape takes every hex
// digit that follows: unsplit, the escape before "BER" would swallow B and E. The Cyrillic row
// keeps the dots of its last letter and only lowers it, while Latin letters lose their accents.
// The multiplication sign lies among the accented Latin capitals, where adding 32 to the code
// would turn it into a division sign, so it must come back unchanged. In the last row the A after
// the bad byte is still lowered, and the lone lead byte at the end stays.
INSTANTIATE_TEST_SUITE_P(
    Rows, Folding,
    ::testing::Values(FoldCase{"Informe A\xc3\xb1o Final.txt", "informe ano final.txt"},
                      FoldCase{"\xc3\x81RBOL \xc3\x89XITO \xc3\x9c" "BER \xc3\x87" "A", "arbol exito uber ca"},
                      FoldCase{"Stra\xc3\x9f" "e", "strasse"},                       // ß
                      FoldCase{"\xc3\x86r\xc3\xb8 \xc5\x92uvre \xc5\x81\xc3\xb3" "d\xc5\xba", "aero oeuvre lodz"},
                      // A Mac writes "ñ" as "n" and a combining tilde.
                      FoldCase{"Espan\xcc\x83" "a", "espana"},
                      FoldCase{"\xce\x91\xce\x98\xce\x97\xce\x9d\xce\x91", "\xce\xb1\xce\xb8\xce\xb7\xce\xbd\xce\xb1"},
                      FoldCase{"\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90 \xd0\x81",
                               "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 \xd1\x91"},
                      FoldCase{"\xe6\x97\xa5\xe6\x9c\xac 2 \xc3\x97 3", "\xe6\x97\xa5\xe6\x9c\xac 2 \xc3\x97 3"},
                      FoldCase{"mal\xff" "A\xc3", "mal\xff" "a\xc3"}));   // not UTF-8: bytes kept

TEST(SearchWords, EveryWordFoldedMustAppear) {
  const std::string Name = FoldForSearch("Informe A\xc3\xb1o Final.txt");
  EXPECT_TRUE(NameMatches(Name, SearchWords("informe ano")));
  EXPECT_TRUE(NameMatches(Name, SearchWords("  A\xc3\x91O\tINFORME ")));   // any order, any case
  // A word may match inside a name and across punctuation: "nal.t" lies within "final.txt".
  EXPECT_TRUE(NameMatches(Name, SearchWords("nal.t")));
  // "informe" is in the name but "anual" is not, and one missing word is enough to fail.
  EXPECT_FALSE(NameMatches(Name, SearchWords("informe anual")));
  // Blank text gives no words, and an empty list matches nothing, although "every word appears"
  // would hold trivially for it.
  EXPECT_FALSE(NameMatches(Name, SearchWords("   ")));
  // The 40 letters form one word and b to s add 18 more, so 19 words go in and the list must end
  // at the cap.
  EXPECT_EQ(SearchWords(std::string(40, 'a') + std::string(30, ' ') + "b c d e f g h i j k l m n o p q r s").size(),
            MaxSearchWords);
  EXPECT_EQ(SearchWords(std::string(1000, 'x')).front().size(), MaxSearchText);
}

TEST(SearchWords, TextFromTheQuery) {
  EXPECT_EQ(SearchTextFrom("buscar=informe+a%C3%B1o"), "informe año");
  // The query is split at & before it is decoded, so %26 stays part of the value, and %2B becomes
  // a plus that is not turned into a space afterwards.
  EXPECT_EQ(SearchTextFrom("orden=fecha&buscar=a%26b%2Bc"), "a&b+c");
  EXPECT_EQ(SearchTextFrom("buscar="), std::nullopt);
  // Both the plus and %20 decode to spaces, and blank text counts as no search at all.
  EXPECT_EQ(SearchTextFrom("buscar=+%20"), std::nullopt);
  EXPECT_EQ(SearchTextFrom("zip"), std::nullopt);
  // The parameter name must match whole; ending in "buscar" is not enough.
  EXPECT_EQ(SearchTextFrom("xbuscar=a"), std::nullopt);
}

/// "folder/name" of each hit, in page order.
std::vector<std::string> Paths(const TSearchResult& R) {
  std::vector<std::string> Out;
  // Folder is relative to the searched folder: empty for its own entries, otherwise ending in a
  // slash. The slash added here tells a folder hit from a file hit.
  for (const TSearchHit& H : R.Hits) Out.push_back(H.Folder + H.Name + (H.IsFolder ? "/" : ""));
  return Out;
}

// Each test gets a fresh tree and its own Options, which it adjusts before calling Search.
class SearchWalk : public ::testing::Test {
protected:
  void SetUp() override {
    Root.Write("share/a/b/c/Informe A\xc3\xb1o Final.txt", "1");
    Root.Write("share/Informes/informe ano 2.txt", "22");
    // The name contains both "informe" and "ano", so only Options.Leave can keep this file out of
    // the hits.
    Root.Write("share/informe-ano.ini", "protected");
    Root.Write("share/.secreto/informe ano.txt", "hidden folder");
    Root.Write("share/.informe ano.txt", "hidden file");
    Root.Write("share/nada.txt", "no match");
    // Beside the share but under the root, so the walk reaches it only through the links made
    // below.
    Root.Write("otra/informe ano enlazado.txt", "through a link");
    Outside.Write("informe ano fuera.txt", "outside");
    fs::create_directory_symlink(Outside.Path(), Root.Path() / "share/fuera");
    // The link's own name matches the search; its absence from the hits therefore shows that the
    // target's place is what counts.
    fs::create_symlink(Outside.Path() / "informe ano fuera.txt", Root.Path() / "share/informe ano enlace.txt");
    fs::create_directory_symlink(Root.Path() / "otra", Root.Path() / "share/dentro");
    fs::create_directory_symlink(Root.Path() / "otra", Root.Path() / "share/a/dentro2");
    // Leads back to the folder where the walk starts; a walk that followed it would find the same
    // files again under longer paths.
    fs::create_directory_symlink(Root.Path() / "share", Root.Path() / "share/a/b/bucle");
    struct stat Keep {};
    ASSERT_EQ(::stat((Root.Path() / "share/informe-ano.ini").c_str(), &Keep), 0);
    // The protected file is known by device and inode, not by name. Keep is captured by copy
    // because the lambda outlives this function's local variable.
    Options.Leave = [Keep](const struct stat& St) { return St.st_ino == Keep.st_ino && St.st_dev == Keep.st_dev; };
  }
  TSearchResult Search(std::string_view Text) {
    // Root and start differ on purpose: links are held to the whole temporary root, so one to
    // "otra" may be followed although it leaves the share.
    return SearchFolder(Root.Str(), (Root.Path() / "share").string(), Text, Options, "/share/");
  }
  TempDir Root, Outside;
  TSearchOptions Options;
};

// Names are matched on their own, without their path: "informes" finds the folder, but not
// "informe ano 2.txt" inside it.
TEST_F(SearchWalk, FindsBelowByTheListingsRules) {
  TSearchResult R = Search("INFORME a\xc3\xb1o");
  // Nothing hidden, nothing protected, nothing outside the root; the folder reached by two
  // links is entered once (by whichever the walk meets first), and the loop back to the
  // share not at all.
  std::vector<std::string> P = Paths(R);
  // Has to be an ASSERT, since the lines below index P and a shorter list would be read past its
  // end.
  ASSERT_EQ(P.size(), 3u) << testing::PrintToString(P);
  EXPECT_EQ(P[0], "a/b/c/Informe A\xc3\xb1o Final.txt");
  EXPECT_TRUE(P[1] == "a/dentro2/informe ano enlazado.txt" || P[1] == "dentro/informe ano enlazado.txt") << P[1];
  EXPECT_EQ(P[2], "Informes/informe ano 2.txt");
  EXPECT_EQ(R.Found, 3u);
  EXPECT_FALSE(R.StoppedAtVisited || R.StoppedAtTime || R.DepthReached);
  ASSERT_EQ(R.Hits.size(), 3u);
  EXPECT_EQ(R.Hits[2].Size, 2);
  EXPECT_FALSE(R.Hits[2].IsFolder);

  // A folder's name is found too, sorted before the files of its folder.
  EXPECT_EQ(Paths(Search("informes")), (std::vector<std::string>{"Informes/"}));
  EXPECT_TRUE(Search("zzz").Hits.empty());
}

TEST_F(SearchWalk, HiddenNamesOnlyWhenServed) {
  Options.ShowHidden = true;
  std::vector<std::string> P = Paths(Search("informe ano"));
  EXPECT_NE(std::find(P.begin(), P.end(), ".secreto/informe ano.txt"), P.end());
  EXPECT_NE(std::find(P.begin(), P.end(), ".informe ano.txt"), P.end());
  // ShowHidden lifts only the rule on dot names; what Options.Leave picks out stays out.
  EXPECT_EQ(std::find(P.begin(), P.end(), "informe-ano.ini"), P.end());
}

TEST_F(SearchWalk, BoundsStopTheWalkAndSaySo) {
  Options.Limits.MaxDepth = 2;   // share/a/b is entered, share/a/b/c is not
  TSearchResult Deep = Search("final");
  // The only name with "final" lies in share/a/b/c, one level too deep. The result is empty, and
  // this flag is what tells that apart from a search that saw everything.
  EXPECT_TRUE(Deep.DepthReached);
  EXPECT_TRUE(Deep.Hits.empty()) << testing::PrintToString(Paths(Deep));
  Options.Limits.MaxDepth = 3;
  EXPECT_EQ(Paths(Search("final")), (std::vector<std::string>{"a/b/c/Informe A\xc3\xb1o Final.txt"}));

  // Back to the defaults, so that each bound is tried alone.
  Options.Limits = {};
  Options.Limits.MaxVisited = 4;
  TSearchResult Few = Search("informe");
  EXPECT_TRUE(Few.StoppedAtVisited);
  EXPECT_EQ(Few.Visited, 4u);

  Options.Limits = {};
  // No time at all: the walk has to notice the deadline before it records its first hit.
  Options.Limits.MaxTime = std::chrono::milliseconds(0);
  TSearchResult Late = Search("informe");
  EXPECT_TRUE(Late.StoppedAtTime);
  EXPECT_TRUE(Late.Hits.empty());

  Options.Limits = {};
  // This bound trims only the hits that are kept; the walk goes on and Found still counts every
  // match.
  Options.Limits.MaxResults = 1;
  TSearchResult One = Search("informe");
  EXPECT_EQ(One.Hits.size(), 1u);
  EXPECT_EQ(One.Found, 4u);   // the three files and the folder "Informes"
}

TEST_F(SearchWalk, PageLinksEachMatchAndItsFolderAndTellsTheBounds) {
  Root.Write("share/x/<b>informe & \"ano\".txt", "e");
  TSearchResult R = Search("informe ano");
  // Set by hand, as this small tree stays within the default depth and should finish well within
  // the time.
  R.StoppedAtTime = true;
  R.DepthReached = true;
  std::string Page;
  // The page arrives in pieces, so it is searched only once they are joined. The text shown is not
  // the text searched, which lets the markup in it be checked without changing the hits.
  WriteSearchPage("/share/", "informe <ano>", R, Options.Limits, [&](std::string_view P) { Page += P; });
  EXPECT_NE(Page.find("<base href=\"/share/\">"), std::string::npos);
  EXPECT_NE(Page.find("value=\"informe &lt;ano&gt;\""), std::string::npos) << Page;
  EXPECT_EQ(Page.find("<ano>"), std::string::npos);
  EXPECT_NE(Page.find("4 resultados para «informe &lt;ano&gt;»"), std::string::npos);
  // The same name is written in two ways: percent-encoded in the link, plain UTF-8 in the visible
  // text.
  EXPECT_NE(Page.find("href=\"a/b/c/Informe%20A%C3%B1o%20Final.txt\"><span>Informe Año Final.txt</span>"),
            std::string::npos) << Page;
  EXPECT_NE(Page.find("<a class=\"f\" href=\"a/b/c/\">en a/b/c/</a>"), std::string::npos);
  EXPECT_NE(Page.find("<span>&lt;b&gt;informe &amp; &quot;ano&quot;.txt</span>"), std::string::npos);
  // Options.Limits still has its defaults here; the 4 seconds and the 32 levels below have to
  // agree with them.
  EXPECT_NE(Page.find("se detuvo al cabo de 4 segundos"), std::string::npos);
  EXPECT_NE(Page.find("a más de 32 niveles"), std::string::npos);

  Options.Limits.MaxResults = 2;
  std::string Cut;
  WriteSearchPage("/share/", "informe", Search("informe"), Options.Limits, [&](std::string_view P) { Cut += P; });
  EXPECT_NE(Cut.find("Se muestran los primeros 2 resultados"), std::string::npos) << Cut;
  // Four files and the folder "Informes" match, and the total is given in full although only two
  // hits are listed.
  EXPECT_NE(Cut.find("5 resultados para"), std::string::npos);

  std::string None;
  WriteSearchPage("/share/", "zzz", Search("zzz"), Options.Limits, [&](std::string_view P) { None += P; });
  EXPECT_NE(None.find("Nada coincide con «zzz»"), std::string::npos);
  EXPECT_EQ(None.find("se detuvo"), std::string::npos);
}

} // namespace
