#include "ContentTypes.h"
#include "FileRequestHandler.h"
#include "FolderListing.h"
#include "IdCustomHTTPServer.h"
#include "IdExceptionCore.h"
#include "IdHTTPHeaderInfo.h"
#include "ServerState.h"
#include "SettingsFile.h"
#include "PortZeroServer.h"
#include "RecordBody.h"
#include "HandlerOnLoopback.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::TempDir;

namespace {

const std::string NotFoundPage = "<html><body><b>Error 404</b><br>El archivo. No fue encontrado.</body></html>";
const std::string Separator(41, '-');

/// What the handler left in the response record.
struct Answer {
  int Status = 0;
  std::string Reason;
  std::string Text;                     // ContentText
  std::optional<std::string> Stream;    // ContentStream's bytes, when one is set
  std::optional<std::string> Produced;  // what ContentProducer wrote, when one is set
  std::string ContentType;
  int64_t ContentLength = 0;
  std::string Realm;
  std::string Allow;
  std::string NoSniff;  // X-Content-Type-Options
  bool Close = false;
  /// The body the writer would send: the text first, else the stream, else the produced one.
  std::string Body() const { return !Text.empty() ? Text : Stream ? *Stream : Produced.value_or(""); }
};

class HandlerTest : public ::testing::Test {
protected:
  HandlerTest() {
    Root.Write("index.htm", "<p>htm</p>");
    Root.Write("index.html", "<p>html</p>");
    Root.Write("a.htm", "A page");
    Root.Write("sub/b.css", "body{}");
    Root.Write("sub/c.txt", "text");
    Root.Write("sub/deeper/d.png", "\x89PNG");
    Root.Write("x<y>&.htm", "odd name");
    Outside.Write("secret.htm", "outside");
    State.SetRootFolder(Root.Str());
  }

  /// The record the handler leaves for a request from `Address`, its body not yet sent.
  std::unique_ptr<TIdHTTPResponseInfo> Serve(const std::string& Method, const std::string& Document,
                                             const std::string& User = "", const std::string& Password = "",
                                             bool Other = false, const std::string& Query = "",
                                             const std::string& Address = "127.0.0.1") {
    TIdHTTPRequestInfo Rq;
    Rq.Command = Method;
    Rq.CommandType = HTTPCommandTypeOf(Method);
    Rq.Document = Document;
    Rq.QueryParams = Query;
    Rq.RemoteIP = Address;
    Rq.AuthUsername = User;
    Rq.AuthPassword = Password;
    Rq.AuthExists = !User.empty() || !Password.empty();
    auto Rs = std::make_unique<TIdHTTPResponseInfo>(nullptr);
    Rs->AssignCloseConnection(true);
    if (Other) ServeOtherRequest(State, nullptr, Rq, *Rs);
    else ServeFileRequest(State, nullptr, Rq, *Rs);
    return Rs;
  }

  Answer Run(const std::string& Method, const std::string& Document, const std::string& User = "",
             const std::string& Password = "", bool Other = false) {
    return Collect(*Serve(Method, Document, User, Password, Other));
  }

  /// What the record holds, its body collected as the writer would send it.
  static Answer Collect(TIdHTTPResponseInfo& Rs) {
    Answer A;
    A.Status = Rs.ResponseNo;
    A.Reason = Rs.ResponseText;
    testsupport::TRecordBody Body = testsupport::RecordBody(Rs);
    if (Body.Kind == testsupport::TBodyKind::Text) A.Text = Body.Bytes;
    if (Body.Kind == testsupport::TBodyKind::Stream) A.Stream = Body.Bytes;
    if (Body.Kind == testsupport::TBodyKind::Produced) A.Produced = Body.Bytes;
    A.ContentType = Rs.ContentType;
    A.ContentLength = Rs.ContentLength;
    A.Realm = Rs.AuthRealm;
    A.Allow = Rs.CustomHeaders.HeaderValue("Allow");
    A.NoSniff = Rs.CustomHeaders.HeaderValue("X-Content-Type-Options");
    A.Close = Rs.CloseConnection;
    return A;
  }

  /// The failures of requests run in a child process that has no descriptor left, one line
  /// each ("no failure" when the request went through). In a child, so that the lowered
  /// limit touches nothing else.
  std::string FailuresWithoutDescriptors(const std::vector<std::pair<std::string, std::string>>& Requests) {
    int Pipe[2];
    if (::pipe(Pipe) != 0) return "no pipe";
    pid_t Child = ::fork();
    if (Child < 0) return "no child";
    if (Child == 0) {
      ::close(Pipe[0]);
      struct rlimit Limit {};
      ::getrlimit(RLIMIT_NOFILE, &Limit);
      int Highest = Pipe[1];
      for (int Fd = 0; Fd < 1024; ++Fd)
        if (::fcntl(Fd, F_GETFD) != -1) Highest = std::max(Highest, Fd);
      Limit.rlim_cur = rlim_t(Highest + 1);
      ::setrlimit(RLIMIT_NOFILE, &Limit);
      while (::dup(Pipe[1]) >= 0) {   // the gaps below the limit too
      }
      std::string Message;
      for (const auto& [Method, Document] : Requests) {
        try {
          Run(Method, Document);
          Message += "no failure\n";
        } catch (const EFOpenError& E) {
          Message += E.Message + "\n";
        } catch (...) {
          Message += "another failure\n";
        }
      }
      (void)!::write(Pipe[1], Message.data(), Message.size());
      ::_exit(0);
    }
    ::close(Pipe[1]);
    std::string Message;
    char Buf[512];
    for (ssize_t N; (N = ::read(Pipe[0], Buf, sizeof Buf)) > 0;) Message.append(Buf, size_t(N));
    ::close(Pipe[0]);
    ::waitpid(Child, nullptr, 0);
    return Message;
  }

  static void ExpectNotFound(const Answer& A) {
    EXPECT_EQ(A.Status, 404);
    EXPECT_EQ(A.Reason, "Not Found");
    EXPECT_EQ(A.Text, NotFoundPage);
    EXPECT_EQ(A.Text.size(), 76u);
    EXPECT_FALSE(A.Stream);
    EXPECT_FALSE(A.Produced);
    EXPECT_TRUE(A.Close);
  }

  TempDir Root, Outside;
  TUserTable Users;
  THistoryModel History;
  TServerState State{Users, History};
};

} // namespace

// --- The root document ----------------------------------------------------------------

TEST_F(HandlerTest, RootServesIndexHtmBeforeIndexHtml) {
  Answer A = Run("GET", "/");
  EXPECT_EQ(A.Status, 200);
  EXPECT_EQ(A.Stream, "<p>htm</p>");
  EXPECT_EQ(A.ContentType, "text/html");
  std::filesystem::remove(Root.Path() / "index.htm");
  EXPECT_EQ(Run("GET", "/").Stream, "<p>html</p>");
}

TEST_F(HandlerTest, RootWithoutIndexAnswers404WithThe404HtmlPageOrTheShortPage) {
  std::filesystem::remove(Root.Path() / "index.htm");
  std::filesystem::remove(Root.Path() / "index.html");
  Root.Write("404.html", "<h1>mine</h1>");
  Answer A = Run("GET", "/");
  EXPECT_EQ(A.Status, 404);
  EXPECT_EQ(A.Body(), "<h1>mine</h1>");
  EXPECT_EQ(A.ContentType, "text/html");
  std::filesystem::remove(Root.Path() / "404.html");
  ExpectNotFound(Run("GET", "/"));
}

TEST_F(HandlerTest, RootWithoutIndexListsTheRootWhenListingIsOn) {
  std::filesystem::remove(Root.Path() / "index.htm");
  std::filesystem::remove(Root.Path() / "index.html");
  Root.Write("404.html", "<h1>mine</h1>");
  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = true; });
  Answer A = Run("GET", "/");
  EXPECT_EQ(A.Status, 200);
  ASSERT_TRUE(A.Produced);   // made while it is sent
  const std::string& Page = *A.Produced;
  EXPECT_NE(Page.find("<base href=\"/\">"), std::string::npos) << Page;
  EXPECT_NE(Page.find("href=\"a.htm\""), std::string::npos);
  EXPECT_NE(Page.find("href=\"sub/\""), std::string::npos);
  EXPECT_NE(Page.find("href=\"404.html\""), std::string::npos);
  EXPECT_EQ(Page.find("../"), std::string::npos);  // nothing above the root
  // with an index present the index wins
  Root.Write("index.html", "idx");
  EXPECT_EQ(Run("GET", "/").Stream, "idx");
}

// --- Mapping and confinement ----------------------------------------------------------------

struct PathCase {
  const char* Document;
  std::optional<std::string> Served;  // nullopt: 404
};

class HandlerPaths : public HandlerTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(HandlerPaths, MapsBelowTheRootOnly) {
  for (bool Listing : {false, true}) {
    State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = Listing; });
    SCOPED_TRACE(Listing ? "listing on" : "listing off");
    Answer A = Run("GET", GetParam().Document);
    if (GetParam().Served) {
      EXPECT_EQ(A.Status, 200);
      EXPECT_EQ(A.Stream, GetParam().Served);
    } else {
      ExpectNotFound(A);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HandlerPaths, ::testing::Values(
  PathCase{"/a.htm", "A page"},
  PathCase{"//a.htm", "A page"},
  PathCase{"/./sub/./b.css", "body{}"},
  PathCase{"/sub/../a.htm", "A page"},
  PathCase{"/sub/deeper/../../a.htm", "A page"},
  PathCase{"/sub/deeper/d.png", "\x89PNG"},
  PathCase{"/A.HTM", std::nullopt},             // letter case as sent
  PathCase{"/Sub/b.css", std::nullopt},
  PathCase{"/missing.htm", std::nullopt},
  PathCase{"/a.htm/", std::nullopt},
  PathCase{"/../secret.htm", std::nullopt},
  PathCase{"/sub/../../secret.htm", std::nullopt},
  PathCase{"/../../../../../../etc/passwd", std::nullopt},
  PathCase{"/%2e%2e/secret.htm", std::nullopt},  // arrives decoded once; still-encoded dots are a name
  PathCase{"/..%2fsecret.htm", std::nullopt},
  PathCase{"/..\\secret.htm", std::nullopt},     // "\" is no separator here
  PathCase{"/INDEX.HTM", std::nullopt}));

TEST_F(HandlerTest, TheSiblingFolderOfTheRootWithTheSamePrefixIsOutside) {
  Root.Write("www/in.htm", "in");
  Root.Write("www2/out.htm", "out");
  State.SetRootFolder((Root.Path() / "www").string() + "/");
  EXPECT_EQ(Run("GET", "/in.htm").Stream, "in");
  ExpectNotFound(Run("GET", "/../www2/out.htm"));
  State.SetRootFolder((Root.Path() / "www" / "." ).string());
  EXPECT_EQ(Run("GET", "/in.htm").Stream, "in");
}

TEST_F(HandlerTest, FoldersAreMissingFilesWhenListingIsOffAndNoIndexIsLookedFor) {
  Root.Write("sub/index.htm", "sub index");
  for (auto Doc : {"/sub", "/sub/", "/sub/deeper"}) ExpectNotFound(Run("GET", Doc));
}

TEST_F(HandlerTest, ANulInTheDocumentIsAMissingFile) {
  ExpectNotFound(Run("GET", std::string("/a.htm\0.png", 11)));
  ExpectNotFound(Run("GET", std::string("/\0", 2)));
}

TEST_F(HandlerTest, LinksInsideTheRootAreFollowedButDotDotNeverClimbsOut) {
  std::filesystem::create_symlink(Root.Path() / "sub", Root.Path() / "link");
  EXPECT_EQ(Run("GET", "/link/b.css").Stream, "body{}");
  // "link/.." is resolved on the text: it stays in the root, whatever the link points to
  std::filesystem::create_symlink(Outside.Path(), Root.Path() / "away");
  EXPECT_EQ(Run("GET", "/away/../a.htm").Stream, "A page");
  ExpectNotFound(Run("GET", "/away/../../secret.htm"));
}

TEST(MapDocumentRule, LexicallyNormalBelowTheRoot) {
  EXPECT_EQ(MapDocument("/srv/www", "/a/../b.htm"), "/srv/www/b.htm");
  EXPECT_EQ(MapDocument("/srv/www/", "/x//y"), "/srv/www/x/y");
  EXPECT_EQ(MapDocument("/srv/www", "/.."), "");
  EXPECT_EQ(MapDocument("/srv/www", "/../www2/a"), "");
  EXPECT_EQ(MapDocument("/srv/www", std::string("/a\0b", 4)), "");
  EXPECT_EQ(MapDocument("", "/a"), "");
  EXPECT_EQ(MapDocument("/", "/../etc/x"), "/etc/x");  // a root of "/" has nothing above it
}

// --- Content types ------------------------------------------------------------------

TEST_F(HandlerTest, ContentTypeFollowsTheExtensionAndUnknownIsOctetStreamNeverSniffed) {
  const std::pair<const char*, const char*> Rows[] = {
    {"s.css", "text/css; charset=utf-8"}, {"m.js", "text/javascript; charset=utf-8"},
    {"m.mjs", "text/javascript; charset=utf-8"},
    {"i.png", "image/png"}, {"i.JPG", "image/jpeg"}, {"i.jpeg", "image/jpeg"}, {"i.gif", "image/gif"},
    {"i.svg", "image/svg+xml"}, {"favicon.ico", "image/x-icon"}, {"t.txt", "text/plain; charset=utf-8"},
    {"d.json", "application/json"}, {"d.pdf", "application/pdf"}, {"a.zip", "application/zip"},
    {"v.mp4", "video/mp4"}, {"v.webm", "video/webm"}, {"w.wasm", "application/wasm"},
    {"f.woff", "font/woff"}, {"f.woff2", "font/woff2"}, {"x.xml", "application/xml"}, {"s.mp3", "audio/mpeg"},
    {"p.htm", "text/html"}, {"p.HTML", "text/html"}, {"archive.tar.gz", "application/gzip"},
    {"t.csv", "text/csv; charset=utf-8"}, {"t.md", "text/markdown; charset=utf-8"},
    // What a phone plays in place of downloading, and what cameras and office programs write.
    {"v.mkv", "video/x-matroska"}, {"a.mka", "audio/x-matroska"}, {"s.m4a", "audio/mp4"},
    {"s.opus", "audio/ogg"}, {"s.flac", "audio/flac"}, {"s.aac", "audio/aac"}, {"s.weba", "audio/webm"},
    {"v.3gp", "video/3gpp"}, {"v.MTS", "video/mp2t"}, {"v.m2ts", "video/mp2t"}, {"v.MOV", "video/quicktime"},
    {"i.HEIC", "image/heic"}, {"i.heif", "image/heif"}, {"i.jxl", "image/jxl"}, {"i.dng", "image/x-adobe-dng"},
    {"d.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"d.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"d.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"d.doc", "application/msword"}, {"d.xls", "application/vnd.ms-excel"},
    {"d.ppt", "application/vnd.ms-powerpoint"}, {"d.odt", "application/vnd.oasis.opendocument.text"},
    {"d.ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"d.odp", "application/vnd.oasis.opendocument.presentation"},
    // A planted file of no known type must never run as a page of this origin.
    {"p.unknownext", "application/octet-stream"}, {"noext", "application/octet-stream"},
    {".hidden", "application/octet-stream"}, {"notes.log", "application/octet-stream"},
    {"disk.iso", "application/octet-stream"}, {"trailingdot.", "application/octet-stream"},
  };
  // ".hidden" is served only where hidden files are.
  State.ChangeServing([](TServingOptions& O) { O.ServeHidden = true; });
  for (const auto& [Name, Type] : Rows) {
    Root.Write(std::string("types/") + Name, "<script>x()</script>");
    Answer A = Run("GET", std::string("/types/") + Name);
    EXPECT_EQ(A.Status, 200) << Name;
    EXPECT_EQ(A.ContentType, Type) << Name;
    EXPECT_EQ(A.NoSniff, "nosniff") << Name;
  }
  EXPECT_EQ(ContentTypeFor("dir.css/file"), "application/octet-stream");
  // Every file answer, the 404.html page included; the engine's own pages keep text/html.
  Root.Write("404.html", "mine");
  ::unlink((Root.Path() / "index.htm").c_str());
  ::unlink((Root.Path() / "index.html").c_str());
  Answer Fallback = Run("GET", "/");
  EXPECT_EQ(Fallback.Status, 404);
  EXPECT_EQ(Fallback.NoSniff, "nosniff");
  Answer Missing = Run("GET", "/missing.htm");
  EXPECT_EQ(Missing.NoSniff, "");
}

TEST_F(HandlerTest, TextFilesSayUtf8WhenTheirFirstBlockIsUtf8) {
  const std::string Block(4096, 'a');
  struct TRow {
    const char* Name;
    std::string Content;
    const char* Type;
  } const Rows[] = {
    {"azafran.txt", "azafr\xc3\xa1n, jam\xc3\xb3n", "text/plain; charset=utf-8"},
    {"datos.csv", "ciudad;a\xc3\xb1o\nLe\xc3\xb3n;2026\n", "text/csv; charset=utf-8"},
    {"leeme.md", "# \xe2\x82\xac y \xf0\x9f\x98\x80", "text/markdown; charset=utf-8"},
    {"vacio.txt", "", "text/plain; charset=utf-8"},
    {"latin1.txt", "azafr\xe1n", "text/plain"},
    {"latin1.css", "/* \xe1 */", "text/css"},
    {"overlong.txt", "a\xc0\xaf", "text/plain"},             // "/" in two bytes
    {"surrogate.txt", "\xed\xa0\x80", "text/plain"},         // U+D800
    {"toolarge.txt", "\xf4\x90\x80\x80", "text/plain"},      // past U+10FFFF
    {"stray.txt", "a\x80z", "text/plain"},
    {"endscut.txt", "fin \xc3", "text/plain"},               // the file itself ends mid-character
    // A character cut by the block's end is whole in the file; only the first block counts.
    {"cutblock.txt", Block.substr(0, 4095) + "\xc3\xb1 resto", "text/plain; charset=utf-8"},
    {"late.txt", Block + "\xe1", "text/plain; charset=utf-8"},
    {"early.txt", Block.substr(0, 4000) + "\xe1" + Block, "text/plain"},
    // HTML keeps what it had: its own meta decides; other types carry no charset.
    {"p.html", "<p>a\xc3\xb1o</p>", "text/html"},
    {"d.json", "{\"a\xc3\xb1o\":1}", "application/json"},
    {"d.xml", "<a>\xc3\xb1</a>", "application/xml"},
  };
  for (const TRow& R : Rows) {
    Root.Write(std::string("texts/") + R.Name, R.Content);
    Answer A = Run("GET", std::string("/texts/") + R.Name);
    EXPECT_EQ(A.Status, 200) << R.Name;
    EXPECT_EQ(A.ContentType, R.Type) << R.Name;
    // The block is read beside the send position: the body is still the whole file.
    EXPECT_TRUE(A.Stream == R.Content) << R.Name;
  }
}

TEST(Utf8Block, WellFormedOnlyAndACharacterCutAtTheEndCountsOnlyWhenTheFileGoesOn) {
  struct TRow {
    std::string Block;
    bool Whole, Cut;   // the answer when the file ends with the block, and when it goes on
  } const Rows[] = {
    {"", true, true},                        {"plain", true, true},
    {"\xc3\xb1", true, true},                {"\xe2\x82\xac", true, true},
    {"\xf0\x9f\x98\x80", true, true},        {"\xf4\x8f\xbf\xbf", true, true},   // U+10FFFF
    {"\xed\x9f\xbf", true, true},            {"\xee\x80\x80", true, true},       // around the surrogates
    {"a\xc3", false, true},                  {"a\xe2\x82", false, true},
    {"a\xf0\x9f\x98", false, true},          {"a\xf0", false, true},
    {"\xc0\x80", false, false},              {"\xc1\xbf", false, false},         // overlong
    {"\xe0\x9f\xbf", false, false},          {"\xf0\x8f\xbf\xbf", false, false}, // overlong
    {"\xe0\x9f", false, false},              {"\xed\xa0", false, false},         // wrong already at the 2nd byte
    {"\xed\xbf\xbf", false, false},          {"\xf4\x90\x80\x80", false, false},
    {"\xf5\x80\x80\x80", false, false},      {"\xff", false, false},
    {"\x80", false, false},                  {"\xc3\x28", false, false},
    {"\xe2\x82\x28", false, false},          {"\xf0\x9f\x98\x28", false, false},
  };
  for (const TRow& R : Rows) {
    EXPECT_EQ(BeginsAsUtf8(R.Block, false), R.Whole) << testing::PrintToString(R.Block);
    EXPECT_EQ(BeginsAsUtf8(R.Block, true), R.Cut) << testing::PrintToString(R.Block);
  }
}

// --- Folder listing -------------------------------------------------------------------

TEST_F(HandlerTest, ListingEscapesNamesEncodesLinksAndStaysBelowTheRoot) {
  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = true; });
  Root.Write("sub/x y.txt", "1");
  Root.Write("sub/a<b>&\"q\".txt", "2");
  Root.Write("sub/caf\xc3\xa9.htm", "3");
  Answer A = Run("GET", "/sub/deeper/../");
  EXPECT_EQ(A.Status, 200);
  EXPECT_EQ(A.ContentType, "text/html; charset=utf-8");
  const std::string Page = A.Body();
  // Links are relative to the folder, which the page names as its base whatever way the
  // request put it; each row is the link, then the name as shown inside it.
  EXPECT_NE(Page.find("<base href=\"/sub/\">"), std::string::npos) << Page;
  auto Row = [&Page](const std::string& Href, const std::string& Shown) {
    size_t At = Page.find("href=\"" + Href + "\"><span>" + Shown + "</span>");
    return At != std::string::npos && Page.rfind("<li>", At) != std::string::npos;
  };
  EXPECT_TRUE(Row("../", "../")) << Page;
  EXPECT_TRUE(Row("deeper/", "deeper/"));
  EXPECT_TRUE(Row("x%20y.txt", "x y.txt"));
  EXPECT_TRUE(Row("a%3Cb%3E%26%22q%22.txt", "a&lt;b&gt;&amp;&quot;q&quot;.txt"));
  EXPECT_TRUE(Row("caf%C3%A9.htm", "caf\xc3\xa9.htm"));
  EXPECT_EQ(Page.find("<b>"), std::string::npos);
  EXPECT_LT(Page.find("deeper/"), Page.find("b.css"));  // folders first

  const std::string Deep = Run("GET", "/sub/deeper").Body();
  EXPECT_NE(Deep.find("<base href=\"/sub/deeper/\">"), std::string::npos) << Deep;
  EXPECT_NE(Deep.find("<li><a class=\"d\" href=\"../\"><span>../</span>"), std::string::npos);
  EXPECT_NE(Deep.find("href=\"d.png\""), std::string::npos);

  ExpectNotFound(Run("GET", "/.."));
  ExpectNotFound(Run("GET", "/sub/../.."));
  ExpectNotFound(Run("GET", "/nofolder/"));
}

TEST(FolderListingText, EscapingHelpers) {
  EXPECT_EQ(HtmlEscape("<a href='x'>&</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(PercentEncodePath("/a b/%/?#~_.-"), "/a%20b/%25/%3F%23~_.-");
}

// --- Access --------------------------------------------------------------------------

TEST_F(HandlerTest, RestrictedAccessChallengesAndMatchesNamesWithoutCaseOfAToZ) {
  State.RestrictUsers = true;
  Users.Append("ana", TUserTable::HashPassword("Clave"));
  Users.Append("jos\xc3\xa9", "legacy");
  Users.Append("dup", TUserTable::HashPassword("uno"));
  Users.Append("dup", TUserTable::HashPassword("dos"));
  struct Case { std::string User, Password; bool Admitted; };
  const Case Cases[] = {
    {"", "", false},
    {"ana", "Clave", true},
    {"ANA", "Clave", true},
    {"ana", "clave", false},
    {"bob", "Clave", false},
    {"JOS\xc3\xa9", "legacy", true},
    {"JOS\xc3\x89", "legacy", false},  // accented capital
    {"dup", "uno", true},
    {"dup", "dos", true},
    {"dup", "tres", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.User + ":" + C.Password);
    Answer A = Run("GET", "/a.htm", C.User, C.Password);
    if (C.Admitted) {
      EXPECT_EQ(A.Realm, "");
      EXPECT_EQ(A.Stream, "A page");
    } else {
      EXPECT_EQ(A.Realm, "Tarvelo by Brannick");
      EXPECT_EQ(A.Status, 200);  // the writer turns the realm into the 401 challenge
      EXPECT_FALSE(A.Stream);
      EXPECT_EQ(A.Text, "");
    }
  }
  State.RestrictUsers = false;
  EXPECT_EQ(Run("GET", "/a.htm").Stream, "A page");
}

TEST_F(HandlerTest, AnEmptyTableRefusesEveryRequest) {
  State.RestrictUsers = true;
  for (auto Method : {"GET", "HEAD", "POST"}) EXPECT_EQ(Run(Method, "/a.htm", "x", "y").Realm, "Tarvelo by Brannick");
}

// --- History lines ------------------------------------------------------------------

TEST_F(HandlerTest, ThreeHistoryLinesPerRequestWhileTheSwitchIsOn) {
  Run("GET", "/a.htm", "Ana", "pw");
  State.RestrictUsers = true;
  Run("HEAD", "/x");  // refused, still logged
  State.HistoryOn = false;
  Run("GET", "/a.htm");
  EXPECT_EQ(History.Lines(), (std::vector<std::string>{
    "Cmd : GET Doc : /a.htm", "User : Ana IP : 127.0.0.1", Separator,
    "Cmd : HEAD Doc : /x", "User :  IP : 127.0.0.1", Separator}));
}

TEST_F(HandlerTest, ControlCharactersOfTheRequestAreEscapedInHistoryLines) {
  std::vector<std::string> Sunk;
  State.HistorySink = [&Sunk](const std::string& L) { Sunk.push_back(L); };
  Run("GET", "/a\r\nCmd : GET Doc : /forged", "ev\x1b[2Jil");
  Run(std::string("GE\x7fT"), std::string("/n\0ul", 5));
  std::vector<std::string> Expected{
    "Cmd : GET Doc : /a%0D%0ACmd : GET Doc : /forged", "User : ev%1B[2Jil IP : 127.0.0.1", Separator,
    "Cmd : GE%7FT Doc : /n%00ul", "User :  IP : 127.0.0.1", Separator};
  EXPECT_EQ(History.Lines(), Expected);
  EXPECT_EQ(Sunk, Expected);
}

// --- Methods -------------------------------------------------------------------------

TEST_F(HandlerTest, PostIsLoggedAndCheckedThenRefusedWith405) {
  Answer A = Run("POST", "/a.htm");
  EXPECT_EQ(A.Status, 405);
  EXPECT_EQ(A.Reason, "Method not allowed");
  EXPECT_EQ(A.Allow, "GET, HEAD, OPTIONS, PROPFIND");
  EXPECT_FALSE(A.Stream);
  EXPECT_EQ(A.Text, "");
  EXPECT_EQ(History.Lines().size(), 3u);
  State.RestrictUsers = true;
  Answer Refused = Run("POST", "/a.htm");
  EXPECT_EQ(Refused.Realm, "Tarvelo by Brannick");
  EXPECT_EQ(Refused.Status, 200);
  EXPECT_EQ(Refused.Allow, "");
}

TEST_F(HandlerTest, OtherMethodsGet405Or501WithoutHistoryOrAccessCheck) {
  State.RestrictUsers = true;
  const std::pair<const char*, int> Rows[] = {{"PUT", 405}, {"TRACE", 405}, {"BREW", 501}, {"PATCH", 501}};
  for (const auto& [Method, Status] : Rows) {
    Answer A = Run(Method, "/a.htm", "", "", /*Other=*/true);
    EXPECT_EQ(A.Status, Status) << Method;
    EXPECT_EQ(A.Reason, Status == 405 ? "Method not allowed" : "Not Implemented") << Method;
    EXPECT_EQ(A.Allow, Status == 405 ? "GET, HEAD, OPTIONS, PROPFIND" : "") << Method;
    EXPECT_EQ(A.Realm, "") << Method;
    EXPECT_EQ(A.ContentLength, 0) << Method;
    EXPECT_EQ(A.Body(), "") << Method;
  }
  EXPECT_TRUE(History.Lines().empty());
}

TEST_F(HandlerTest, FileManagerMethodsAreLoggedAndCheckedAndWritesNeedWritesOn) {
  State.RestrictUsers = true;
  for (auto Method : {"OPTIONS", "PROPFIND", "DELETE", "MKCOL", "MOVE", "COPY", "LOCK", "UNLOCK", "PROPPATCH"}) {
    Answer Refused = Run(Method, "/a.htm", "", "", /*Other=*/true);
    EXPECT_EQ(Refused.Realm, "Tarvelo by Brannick") << Method;
  }
  EXPECT_EQ(History.Lines().size(), 27u);
  State.RestrictUsers = false;
  Answer Options = Run("OPTIONS", "/", "", "", true);
  EXPECT_EQ(Options.Status, 200);
  EXPECT_EQ(Options.Allow, "GET, HEAD, OPTIONS, PROPFIND");
  for (auto Method : {"DELETE", "MKCOL", "MOVE", "COPY", "LOCK", "UNLOCK", "PROPPATCH"}) {
    Answer A = Run(Method, "/a.htm", "", "", true);
    EXPECT_EQ(A.Status, 405) << Method;
    EXPECT_EQ(A.Allow, "GET, HEAD, OPTIONS, PROPFIND") << Method;
  }
  EXPECT_TRUE(std::filesystem::exists(Root.Path() / "a.htm"));
}

TEST_F(HandlerTest, AllowSaysWhatIsOnNow) {
  State.ChangeServing([&](TServingOptions& O) { O.AllowUploads = true; });
  EXPECT_EQ(Run("POST", "/a.htm").Allow, "GET, HEAD, OPTIONS, PROPFIND, PUT");
  for (auto Method : {"DELETE", "TRACE"})
    EXPECT_EQ(Run(Method, "/a.htm", "", "", true).Allow, "GET, HEAD, OPTIONS, PROPFIND, PUT") << Method;
  State.ChangeServing([&](TServingOptions& O) { O.AllowUploads = false; });
  EXPECT_EQ(Run("POST", "/a.htm").Allow, "GET, HEAD, OPTIONS, PROPFIND");
  EXPECT_EQ(Run("PUT", "/a.htm", "", "", true).Allow, "GET, HEAD, OPTIONS, PROPFIND");
  State.ChangeServing([&](TServingOptions& O) { O.AllowWrites = true; });
  EXPECT_EQ(Run("POST", "/a.htm").Allow,
            "GET, HEAD, OPTIONS, PROPFIND, PUT, PROPPATCH, MKCOL, DELETE, COPY, MOVE, LOCK, UNLOCK");
}

TEST_F(HandlerTest, HeadIsAnsweredExactlyLikeGet) {
  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = true; });
  for (auto Doc : {"/", "/a.htm", "/sub/b.css", "/missing", "/sub/", "/../secret.htm"}) {
    SCOPED_TRACE(Doc);
    Answer G = Run("GET", Doc), H = Run("HEAD", Doc);
    EXPECT_EQ(H.Status, G.Status);
    EXPECT_EQ(H.Reason, G.Reason);
    EXPECT_EQ(H.ContentType, G.ContentType);
    EXPECT_EQ(H.Body().size(), G.Body().size());  // the writer's Content-Length; it drops the body
  }
}

// --- Through the real server on loopback ------------------------------------------------

namespace {

class HandlerOnTheWire : public HandlerTest {
protected:
  void SetUp() override {
    Port = ServeHandlerOnLoopback(Srv, State);
    ASSERT_NE(Port, 0);
  }
  void TearDown() override { Srv.SetActive(false); }

  std::string Ask(const std::string& Method, const std::string& Target, const std::string& Extra = "",
                  const std::string& Content = "") {
    return testsupport::RawRequest(Port, Method + " " + Target + " HTTP/1.1\r\nHost: x\r\n" + Extra + "\r\n" + Content);
  }
  static std::string Head(const std::string& Answer) { return Answer.substr(0, Answer.find("\r\n\r\n") + 4); }
  static std::string Body(const std::string& Answer) { return Answer.substr(Answer.find("\r\n\r\n") + 4); }

  TIdHTTPServer Srv;
  uint16_t Port = 0;
};

} // namespace

TEST_F(HandlerOnTheWire, FilesGoOutWithTheirTypeAndHeadGetsTheSameHeadersWithoutABody) {
  std::string Get = Ask("GET", "/sub/b.css");
  EXPECT_TRUE(Get.starts_with("HTTP/1.1 200 OK\r\n")) << Get;
  EXPECT_NE(Get.find("\r\nContent-Type: text/css; charset=utf-8\r\n"), std::string::npos) << Get;
  EXPECT_NE(Get.find("\r\nContent-Length: 6\r\n"), std::string::npos) << Get;
  EXPECT_EQ(Body(Get), "body{}");
  std::string HeadAnswer = Ask("HEAD", "/sub/b.css");
  EXPECT_EQ(HeadAnswer, Head(Get));
}

TEST_F(HandlerOnTheWire, ListingsAndArchivesAreMadeWhileSentAndHeadGetsTheirHeaderBlockAlone) {
  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = true; });
  // A listing's length is known only at its end, which the close marks.
  std::string Get = Ask("GET", "/sub/");
  EXPECT_TRUE(Get.starts_with("HTTP/1.1 200 OK\r\nConnection: close\r\n")) << Get;
  EXPECT_EQ(Head(Get).find("Content-Length"), std::string::npos) << Head(Get);
  EXPECT_TRUE(Body(Get).ends_with("</html>\n")) << Body(Get).substr(0, 100);
  EXPECT_EQ(Ask("HEAD", "/sub/"), Head(Get));

  // An archive's is known before its first byte, and announced; the connection's end is
  // then decided as for any answer.
  const std::string Zip = Ask("GET", "/sub/?zip");
  std::smatch M;
  const std::string ZipHead = Head(Zip);
  ASSERT_TRUE(std::regex_search(ZipHead, M, std::regex("\r\nContent-Length: ([0-9]+)\r\n"))) << ZipHead;
  EXPECT_TRUE(ZipHead.starts_with("HTTP/1.1 200 OK\r\nConnection: close\r\n")) << ZipHead;
  EXPECT_EQ(Body(Zip).size(), std::stoul(M[1]));
  EXPECT_TRUE(Body(Zip).starts_with("PK\x03\x04")) << Body(Zip).substr(0, 100);
  EXPECT_TRUE(Body(Zip).substr(Body(Zip).size() - 22).starts_with("PK\x05\x06"));
  EXPECT_EQ(Ask("HEAD", "/sub/?zip"), ZipHead);
}

TEST_F(HandlerOnTheWire, MissingFilesAndEncodedDotDotAre404) {
  for (auto Target : {"/missing.htm", "/%2e%2e/secret.htm", "/sub/%2E%2E/%2e%2e/secret.htm", "/sub", "/a.htm%00.png"}) {
    SCOPED_TRACE(Target);
    std::string Get = Ask("GET", Target);
    EXPECT_TRUE(Get.starts_with("HTTP/1.1 404 Not Found\r\n")) << Get;
    EXPECT_NE(Get.find("\r\nContent-Length: 76\r\n"), std::string::npos) << Get;
    EXPECT_EQ(Body(Get), NotFoundPage);
    EXPECT_EQ(Ask("HEAD", Target), Head(Get));
  }
  EXPECT_EQ(Body(Ask("GET", "/sub/%2e%2e/a.htm")), "A page");
}

TEST_F(HandlerOnTheWire, RestrictedAccessAsksForBasicCredentials) {
  State.RestrictUsers = true;
  Users.Append("ana", TUserTable::HashPassword("Clave"));
  std::string Refused = Ask("GET", "/a.htm");
  EXPECT_TRUE(Refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << Refused;
  EXPECT_NE(Refused.find("\r\nWWW-Authenticate: Basic realm=\"Tarvelo by Brannick\"\r\n"), std::string::npos);
  // "ANA:Clave" and "ana:clave"
  EXPECT_EQ(Body(Ask("GET", "/a.htm", "Authorization: Basic QU5BOkNsYXZl\r\n")), "A page");
  EXPECT_TRUE(Ask("GET", "/a.htm", "Authorization: Basic YW5hOmNsYXZl\r\n").starts_with("HTTP/1.1 401 "));
  std::string HeadRefused = Ask("HEAD", "/a.htm");
  EXPECT_TRUE(HeadRefused.starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_EQ(Body(HeadRefused), "");
}

TEST_F(HandlerOnTheWire, MethodsThatDoNothingAreRefused) {
  State.RestrictUsers = true;  // no effect on methods outside the file-manager ones
  for (auto Method : {"PUT", "TRACE"}) {
    std::string A = Ask(Method, "/a.htm");
    EXPECT_TRUE(A.starts_with("HTTP/1.1 405 Method not allowed\r\n")) << A;
    EXPECT_NE(A.find("\r\nAllow: GET, HEAD, OPTIONS, PROPFIND\r\n"), std::string::npos) << A;
  }
  EXPECT_TRUE(Ask("BREW", "/a.htm").starts_with("HTTP/1.1 501 Not Implemented\r\n"));
  EXPECT_TRUE(History.Lines().empty());
  State.RestrictUsers = false;
  std::string Post = Ask("POST", "/a.htm", "Content-Length: 3\r\n", "abc");
  EXPECT_TRUE(Post.starts_with("HTTP/1.1 405 Method not allowed\r\n")) << Post;
  EXPECT_NE(Post.find("\r\nAllow: GET, HEAD, OPTIONS, PROPFIND\r\n"), std::string::npos);
  EXPECT_EQ(History.Lines(), (std::vector<std::string>{"Cmd : POST Doc : /a.htm", "User :  IP : 127.0.0.1", Separator}));
}

TEST_F(HandlerOnTheWire, AllowFollowsTheUploadSwitch) {
  State.ChangeServing([&](TServingOptions& O) { O.AllowUploads = true; });
  std::string Delete = Ask("DELETE", "/a.htm");
  EXPECT_TRUE(Delete.starts_with("HTTP/1.1 405 Method not allowed\r\n")) << Delete;
  EXPECT_NE(Delete.find("\r\nAllow: GET, HEAD, OPTIONS, PROPFIND, PUT\r\n"), std::string::npos) << Delete;
  std::string Post = Ask("POST", "/a.htm", "Content-Length: 3\r\n", "abc");
  EXPECT_NE(Post.find("\r\nAllow: GET, HEAD, OPTIONS, PROPFIND, PUT\r\n"), std::string::npos) << Post;
}

// --- Opening: never waits, reports the open's own reason ----------------------------------

TEST_F(HandlerTest, AFifoIsAMissingFileAndNeverMakesTheRequestWait) {
  ASSERT_EQ(::mkfifo((Root.Path() / "pipe.htm").c_str(), 0644), 0);
  // A blocking open of a FIFO without a writer would never return; the answer comes at once.
  ExpectNotFound(Run("GET", "/pipe.htm"));
  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = true; });
  ExpectNotFound(Run("GET", "/pipe.htm"));
}

TEST_F(HandlerTest, AFileThatCannotBeOpenedRaisesTheOpensOwnReason) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own to report; without any it reports
  // nonsense. The normal and thread-sanitizer builds run this test.
  GTEST_SKIP() << "no descriptors left for the sanitizer runtime";
#endif
  // Too many open files: the file exists, so the failure is reported, not taken for absence.
  // The document as asked for, made safe for the page; never where the file lies on disk.
  EXPECT_EQ(FailuresWithoutDescriptors({{"GET", "/a.htm"}, {"GET", "/x<y>&.htm"}, {"GET", "/"}}),
            "Cannot open file \"/a.htm\". Too many open files\n"
            "Cannot open file \"/x&lt;y&gt;&amp;.htm\". Too many open files\n"
            "Cannot open file \"/index.htm\". Too many open files\n");
}

TEST_F(HandlerTest, AFolderThatCannotBeOpenedFailsBeforeAnyAnswerForHeadAsForGet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no descriptors left for the sanitizer runtime";
#endif
  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = true; });
  Root.Write("x<y>/z.txt", "z");
  // The cycle answers the failure with 500: the folder is opened before any body is promised.
  EXPECT_EQ(FailuresWithoutDescriptors({{"GET", "/sub/"}, {"HEAD", "/sub/"}, {"GET", "/x<y>"}, {"HEAD", "/x<y>"}}),
            "Cannot open file \"/sub/\". Too many open files\n"
            "Cannot open file \"/sub/\". Too many open files\n"
            "Cannot open file \"/x&lt;y&gt;\". Too many open files\n"
            "Cannot open file \"/x&lt;y&gt;\". Too many open files\n");
}

TEST_F(HandlerTest, AFolderAnswerHoldsItsAddressesPlaceUntilItsBodyIsOut) {
  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = true; });
  for (const std::string Query : {"", "zip"}) {
    SCOPED_TRACE(Query.empty() ? "listing" : "archive");
    // Four answers whose bodies are not sent yet, as a slow reader's are.
    std::vector<std::unique_ptr<TIdHTTPResponseInfo>> Unsent;
    for (int I = 0; I < 4; ++I) {
      Unsent.push_back(Serve("GET", "/sub/", "", "", false, Query));
      ASSERT_EQ(Unsent.back()->ResponseNo, 200);
      ASSERT_TRUE(Unsent.back()->ContentProducer);
    }
    Answer Busy = Collect(*Serve("GET", "/sub/", "", "", false, Query));
    EXPECT_EQ(Busy.Status, 503);
    EXPECT_TRUE(Busy.Close);
    // Another address has places of its own.
    Answer Other = Collect(*Serve("GET", "/sub/", "", "", false, Query, "127.0.0.2"));
    EXPECT_EQ(Other.Status, 200);
    EXPECT_TRUE(Other.Produced);
    // Once one body is out and its record gone, the place is free again.
    Answer First = Collect(*Unsent.front());
    EXPECT_NE(First.Produced.value_or(""), "");
    Unsent.erase(Unsent.begin());
    Answer Next = Collect(*Serve("GET", "/sub/", "", "", false, Query));
    EXPECT_EQ(Next.Status, 200);
    EXPECT_TRUE(Next.Produced);
  }
}

TEST_F(HandlerTest, FilesAreServedFoldersListedOnlyWhenAskedAndMissingPaths404) {
  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = false; });
  EXPECT_EQ(Run("GET", "/a.htm").Body(), "A page");
  ExpectNotFound(Run("GET", "/sub"));
  ExpectNotFound(Run("GET", "/a.htm/x"));   // a file used as a folder
  ExpectNotFound(Run("GET", "/" + std::string(5000, 'n')));
  std::filesystem::create_symlink("loop", Root.Path() / "loop");
  ExpectNotFound(Run("GET", "/loop"));
  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = true; });
  Answer Listing = Run("GET", "/sub");
  EXPECT_EQ(Listing.Status, 200);
  EXPECT_NE(Listing.Body().find("c.txt"), std::string::npos);
}

// --- The program's own files are never served ----------------------------------------------

TEST_F(HandlerTest, TheProgramsOwnFilesAreMissingFilesWhereverTheyLie) {
  // The settings folder below the root, the made key outside it reached through a link, and
  // the chosen key as the root's index.
  auto Settings = Root.Write("cfg/Tarvelo.ini", "[httpservercfg]\r\npass1=$argon2id$...\r\n");
  auto Key = Outside.Write("tarvelo-key.pem", "-----BEGIN PRIVATE KEY-----");
  auto Cert = Root.Write("cfg/tarvelo-cert.pem", "-----BEGIN CERTIFICATE-----");
  Root.Write("cfg/other.txt", "fine");
  ASSERT_EQ(::symlink(Key.c_str(), (Root.Path() / "k.pem").c_str()), 0);
  ASSERT_EQ(::symlink(Key.c_str(), (Root.Path() / "cfg/k2.txt").c_str()), 0);
  State.SetProtectedFiles({Settings.string(), Key.string(), Cert.string(), (Root.Path() / "index.htm").string()});

  for (bool Listing : {false, true}) {
    State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = Listing; });
    for (const char* Document : {"/cfg/Tarvelo.ini", "/cfg/tarvelo-cert.pem", "/k.pem", "/cfg/k2.txt",
                                 "/cfg/../cfg/TARVELO.INI/..//Tarvelo.ini", "/index.htm"}) {
      SCOPED_TRACE(Document);
      ExpectNotFound(Run("GET", Document));
      ExpectNotFound(Run("HEAD", Document));
    }
  }
  EXPECT_EQ(Run("GET", "/cfg/other.txt").Body(), "fine");
  // The root's index passes over the protected index.htm to index.html.
  EXPECT_EQ(Run("GET", "/").Body(), "<p>html</p>");
  // A save replaces the settings file by a new one: still protected. (Through the saver: a
  // file written anew by hand could take the old inode number or not, as the disk pleases.)
  TSettingsFile(Settings.string()).WriteString("httpservercfg", "nrousers", "0");
  ExpectNotFound(Run("GET", "/cfg/Tarvelo.ini"));
}

TEST_F(HandlerTest, SearchAndChosenArchiveNeverShowTheProgramsOwnFiles) {
  auto Settings = Root.Write("cfg/Tarvelo.ini", "[httpservercfg]\r\npass1=$argon2id$...\r\n");
  Root.Write("cfg/tarvelo notas.txt", "fine");
  State.SetProtectedFiles({Settings.string()});
  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = true; });

  Answer Found = Collect(*Serve("GET", "/", "", "", false, "buscar=TARVELO"));
  EXPECT_EQ(Found.Status, 200);
  EXPECT_NE(Found.Body().find("href=\"cfg/tarvelo%20notas.txt\""), std::string::npos) << Found.Body();
  EXPECT_EQ(Found.Body().find("Tarvelo.ini"), std::string::npos);

  Answer Zip = Collect(*Serve("GET", "/cfg/", "", "", false, "zip&sel=Tarvelo.ini&sel=tarvelo+notas.txt"));
  EXPECT_EQ(Zip.Status, 200);
  EXPECT_EQ(Zip.ContentType, "application/zip");
  ASSERT_TRUE(Zip.Produced);
  EXPECT_EQ(Zip.ContentLength, int64_t(Zip.Produced->size()));
  EXPECT_NE(Zip.Produced->find("tarvelo notas.txt"), std::string::npos);
  EXPECT_EQ(Zip.Produced->find("Tarvelo.ini"), std::string::npos);
  EXPECT_EQ(Zip.Produced->find("argon2id"), std::string::npos);
}

TEST_F(HandlerTest, OwnFilesAreKnownByTheIdentityTakenAtStartAndAgainAfterEachSave) {
  auto Settings = Root.Write("cfg/Tarvelo.ini", "[httpservercfg]\r\nnrousers=0\r\n");
  State.SetProtectedFiles({Settings.string()});
  // Known by the identity taken when they were set, not looked up again per request: the same
  // file under another name is still the settings file.
  const auto Moved = Root.Path() / "cfg/copia.ini";
  std::filesystem::rename(Settings, Moved);
  ExpectNotFound(Run("GET", "/cfg/copia.ini"));
  std::filesystem::rename(Moved, Settings);

  // A save puts a new file in its place; the saver has the identities taken again.
  struct stat Before {}, After {};
  ASSERT_EQ(::stat(Settings.c_str(), &Before), 0);
  TSettingsFile(Settings.string()).WriteString("httpservercfg", "historial", "1");
  ASSERT_EQ(::stat(Settings.c_str(), &After), 0);
  ASSERT_NE(Before.st_ino, After.st_ino);
  ExpectNotFound(Run("GET", "/cfg/Tarvelo.ini"));
  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = true; });
  const std::string Listing = Run("GET", "/cfg/").Body();
  EXPECT_NE(Listing.find("<base href=\"/cfg/\">"), std::string::npos) << Listing;
  EXPECT_EQ(Listing.find("Tarvelo.ini"), std::string::npos);
}

// --- Password checks under load ---------------------------------------------------------------

TEST_F(HandlerTest, ACheckGivenUpForAStopEndsTheConnectionWithoutAnAnswer) {
  State.RestrictUsers = true;
  Users.Append("ana", TUserTable::HashPassword("Clave"));
  Users.RefuseQueuedChecks(true);
  EXPECT_THROW(Run("GET", "/a.htm", "ana", "Clave"), EIdClosedSocket);
  Users.RefuseQueuedChecks(false);
  EXPECT_EQ(Run("GET", "/a.htm", "ana", "Clave").Body(), "A page");
}

TEST_F(HandlerOnTheWire, FailuresAreThrottledWith429AndAStopAnswersNothing) {
  State.RestrictUsers = true;
  Users.Append("ana", TUserTable::HashPassword("Clave"));
  const std::string Wrong = "Authorization: Basic YW5hOm1hbGE=\r\n", Right = "Authorization: Basic YW5hOkNsYXZl\r\n";
  Users.RefuseQueuedChecks(true);
  EXPECT_EQ(Ask("GET", "/a.htm", Wrong), "") << "no answer while the server stops";
  Users.RefuseQueuedChecks(false);
  // Requests without credentials are no failures.
  for (int I = 0; I < 2 * TUserTable::MaxFailuresPerWindow; ++I)
    ASSERT_TRUE(Ask("GET", "/a.htm").starts_with("HTTP/1.1 401 ")) << I;
  for (int I = 0; I < TUserTable::MaxFailuresPerWindow; ++I)
    ASSERT_TRUE(Ask("GET", "/a.htm", Wrong).starts_with("HTTP/1.1 401 ")) << I;
  for (const std::string& Credentials : {Wrong, Right}) {
    std::string A = Ask("GET", "/a.htm", Credentials);
    EXPECT_TRUE(A.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << A;
    EXPECT_TRUE(std::regex_search(A, std::regex("\r\nRetry-After: ([1-9]|[1-5][0-9]|60)\r\n"))) << A;
    EXPECT_EQ(A.find("WWW-Authenticate"), std::string::npos) << A;
    EXPECT_EQ(Body(A), "<HTML><BODY><B>429 Too Many Requests</B></BODY></HTML>");
  }
}
