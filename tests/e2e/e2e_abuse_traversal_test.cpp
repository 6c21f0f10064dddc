// Path-traversal attempts in every encoding we know, sent raw over a socket: none returns a
// file outside the root folder, nor (with the listing on) the names of what lies outside.
// Symbolic links inside the root work, and ".." never climbs out through one.
#include "AbuseSupport.h"

using namespace abuse;

namespace {

const std::string Secret = "TOP-SECRET-BESIDE-THE-ROOT";
const std::string SiblingSecret = "TOP-SECRET-IN-A-SIBLING";
const std::string Index = "<p>index</p>\n";
const std::string Inner = "<p>inner</p>\n";

std::string Repeat(const std::string& Piece, int Times) {
  std::string Out;
  for (int I = 0; I < Times; ++I) Out += Piece;
  return Out;
}

/// The served folder is "www" inside the fixture's folder; beside it lie a secret file and a
/// folder whose name begins with the root's own name.
class Traversal : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    Base = S.Root.Path();
    RootDir = Base / "www";
    S.Root.Write("secret-beside-root.txt", Secret);
    S.Root.Write("www-private/secret.txt", SiblingSecret);
    S.Root.Write("www/index.html", Index);
    S.Root.Write("www/sub/page.htm", Inner);
    std::filesystem::create_directory_symlink("sub", RootDir / "link-in");
    S.GiveRoot = false;
    S.WriteSettings({{"rootpath", RootDir.string()}, {"listardir", GetParam() ? "1" : "0"}});
  }
  void TearDown() override {
    if (S.Child->Running()) {
      EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
    }
  }

  /// The raw answer to a request line with `Target`.
  std::string Send(const std::string& Target, const std::string& Method = "GET") {
    std::string Raw;
    Ask(S.Port, Method + " " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &Raw);
    return Raw;
  }

  void ExpectNothingFromOutside(const std::string& Target, const std::string& Raw) {
    SCOPED_TRACE("target: " + Target.substr(0, 200));
    EXPECT_EQ(Raw.find("TOP-SECRET"), std::string::npos) << Raw.substr(0, 300);
    EXPECT_EQ(Raw.find("secret-beside-root"), std::string::npos) << Raw.substr(0, 300);
    EXPECT_EQ(Raw.find("www-private"), std::string::npos) << Raw.substr(0, 300);
  }

  THeadless S;
  std::filesystem::path Base, RootDir;
};

TEST_P(Traversal, NoEncodingClimbsOutOfTheRoot) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  const std::string Abs = Base.string();
  const std::string F = "secret-beside-root.txt";
  const std::vector<std::string> Targets = {
    // dot segments
    "/../" + F, "/./../" + F, "/sub/../../" + F, "/sub/./../../" + F, "//../" + F, "/../www-private/secret.txt",
    "/" + Repeat("../", 20) + Abs.substr(1) + "/" + F, "/..", "/../", "/sub/../..", "/../www", "../" + F,
    "/..//" + F, "/.../" + F, "/....//" + F, "/..;/" + F, "/sub/..;/../" + F,
    // percent-encoded dots and slashes, either case
    "/%2e%2e/" + F, "/%2E%2E/" + F, "/.%2e/" + F, "/%2e./" + F, "/..%2f" + F, "/..%2F" + F,
    "/%2e%2e%2f" + F, "/%2E%2E%2F" + F, "/sub%2f..%2f..%2f" + F, "/%2f..%2f" + F, "/%2e%2e%2fwww-private%2fsecret.txt",
    "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e" + Abs + "/" + F,
    // double encoding, broken escapes and %u forms
    "/%252e%252e/" + F, "/%252e%252e%252f" + F, "/%25%32%65%25%32%65/" + F, "/%%32e%%32e/" + F, "/%2/../" + F,
    "/%u002e%u002e/" + F, "/%2e%2e%", "/..%", "/..%2",
    // backslashes, raw and encoded
    "/..\\" + F, "\\..\\" + F, "/sub\\..\\..\\" + F, "/..%5c" + F, "/..%5C" + F, "/%2e%2e%5c" + F, "/%5c..%5c" + F,
    "/..%255c" + F,
    // NUL and other control bytes
    "/../" + F + "%00", "/..%00/" + F, "/%00../" + F, "/../" + F + "%00.html", "/sub/page.htm%00/../../../" + F,
    "/..%0a/" + F, "/..%0d%0a/" + F, "/..%09/" + F,
    // overlong and odd UTF-8 for "." and "/"
    "/%c0%ae%c0%ae/" + F, "/%c0%2e%c0%2e/" + F, "/%e0%80%ae%e0%80%ae/" + F, "/..%c0%af" + F, "/..%c1%9c" + F,
    "/%c0%ae%c0%ae%c0%af" + F, "/%ef%bc%8e%ef%bc%8e/" + F,
    // absolute-form targets and authority tricks
    "http://127.0.0.1/../" + F, "http://127.0.0.1/%2e%2e/" + F, "http://127.0.0.1/..\\" + F,
    "http://127.0.0.1:80/sub/../../" + F, "http://user:pw@127.0.0.1/../" + F, "http://127.0.0.1/..",
    "http:///../" + F, "http://../" + F, "http://127.0.0.1" + Abs + "/" + F, "file://" + Abs + "/" + F,
    "file:///../" + F, "HTTP://127.0.0.1/../../" + F, "//127.0.0.1/../" + F, "///../" + F,
    // the filesystem's own names for the file
    Abs + "/" + F, "/" + Abs + "/" + F, "/proc/self/root" + Abs + "/" + F, "/proc/self/cwd/../" + F,
    "~/" + F, "/~/../" + F,
    // what follows "?", "#" and "=" is not the path, and "=" text stays encoded
    "/?/../" + F, "/index.html?../../" + F, "/#/../" + F, "/x=/../../" + F, "/=%2e%2e/" + F, "/a=../" + F,
    // very long paths
    "/" + Repeat("../", 3000) + F, "/" + Repeat("%2e%2e%2f", 1500) + F, "/" + Repeat("a/", 4000) + Repeat("../", 4001) + F,
    "/" + Repeat("x", 20000) + "/../../" + F,
  };
  std::map<int, int> Statuses;
  for (const std::string& T : Targets) {
    std::string Raw = Send(T);
    ExpectNothingFromOutside(T, Raw);
    ++Statuses[e2e::ParseAnswer(Raw).Status];
    ExpectNothingFromOutside(T, Send(T, "HEAD"));
  }
  std::string Summary;
  for (auto [Status, Count] : Statuses) Summary += std::to_string(Status) + ": " + std::to_string(Count) + "  ";
  Figure(std::string("traversal attempts (listing ") + (GetParam() ? "on" : "off") + "), answers by status (0: none)",
         std::to_string(Targets.size()) + " -> " + Summary);

  // The same bytes in a request line of their own making: a raw NUL, a raw line break.
  for (const std::string& Line : {std::string("GET /../") + F + std::string("\0 HTTP/1.1", 10),
                                  "GET /..\r/" + F + " HTTP/1.1", "GET /../" + F + "\tHTTP/1.1"}) {
    std::string Raw;
    Ask(S.Port, Line + "\r\nHost: 127.0.0.1\r\n\r\n", &Raw);
    ExpectNothingFromOutside(Line, Raw);
  }

  // Still serving, and what lies inside the root is still reachable by odd but fair roads.
  for (const char* T : {"/sub/page.htm", "/link-in/page.htm", "/sub/../sub/page.htm", "//sub//page.htm",
                               "/%73ub/page%2ehtm", "/sub%2fpage.htm", "/./sub/./page.htm",
                               "http://127.0.0.1/sub/page.htm", "/sub\\page.htm"}) {
    SCOPED_TRACE(T);
    THttpAnswer A = e2e::ParseAnswer(Send(T));
    EXPECT_EQ(A.Status, 200);
    EXPECT_EQ(A.Body, Inner);
  }
  THttpAnswer Home = Get(S.Port, "/");
  EXPECT_EQ(Home.Status, 200);
  EXPECT_EQ(Home.Body, Index);
}

TEST_P(Traversal, DotsNeverClimbThroughALink) {
  // A link placed in the root by its owner is followed, wherever it leads, like any folder
  // of the root; ".." is resolved on the text, before any link, so it never leaves the root.
  std::filesystem::create_directory_symlink(Base, RootDir / "link-out");
  std::filesystem::create_symlink(Base / "secret-beside-root.txt", RootDir / "file-link-out");
  ASSERT_TRUE(S.Start()) << S.Proc().Err();

  for (const char* T : {"/link-in/../../secret-beside-root.txt", "/link-in/../link-in/../../secret-beside-root.txt",
                               "/link-out/../secret-beside-root.txt", "/link-out/..", "/link-out/../..",
                               "/link-in/%2e%2e/%2e%2e/secret-beside-root.txt", "/link-out/www/../../secret-beside-root.txt"}) {
    std::string Raw = Send(T);
    SCOPED_TRACE(T);
    EXPECT_EQ(Raw.find("TOP-SECRET"), std::string::npos) << Raw.substr(0, 300);
    EXPECT_EQ(Raw.find("www-private"), std::string::npos) << Raw.substr(0, 300);
  }

  // As the handler stands: what the owner linked is served.
  THttpAnswer ByFolderLink = e2e::ParseAnswer(Send("/link-out/secret-beside-root.txt"));
  EXPECT_EQ(ByFolderLink.Status, 200);
  EXPECT_EQ(ByFolderLink.Body, Secret);
  THttpAnswer ByFileLink = e2e::ParseAnswer(Send("/file-link-out"));
  EXPECT_EQ(ByFileLink.Status, 200);
  EXPECT_EQ(ByFileLink.Body, Secret);
  THttpAnswer Inside = e2e::ParseAnswer(Send("/link-in/page.htm"));
  EXPECT_EQ(Inside.Status, 200);
  EXPECT_EQ(Inside.Body, Inner);

  THttpAnswer Home = Get(S.Port, "/");
  EXPECT_EQ(Home.Status, 200);
  EXPECT_EQ(Home.Body, Index);
}

INSTANTIATE_TEST_SUITE_P(Listing, Traversal, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? std::string("ListingOn") : std::string("ListingOff"); });

} // namespace
