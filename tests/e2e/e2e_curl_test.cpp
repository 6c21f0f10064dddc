// The headless server end to end with curl and raw loopback clients: ranges, conditional
// requests, the access check, HEAD, missing files, history lines on standard output, the
// settings file's choices and their overrides, and clean stops.
#include "E2ESupport.h"

#include <regex>
#include <sstream>
#include <sys/stat.h>

using namespace e2e;

namespace {

/// 1000 bytes that differ from their neighbours, so a shifted range shows.
std::string Pattern(size_t Size) {
  // The I / 256 term keeps bytes 256 apart from being equal, since I * 7 alone repeats every 256
  // positions: byte 0 is 3, byte 1 is 10 and byte 256 is 4 rather than 3 again.
  std::string S(Size, '\0');
  for (size_t I = 0; I < Size; ++I) S[I] = char((I * 7 + I / 256 + 3) & 0xFF);
  return S;
}

/// 2020-01-02 03:04:05 UTC.
constexpr time_t FixedTime = 1577934245;
// The same instant as FixedTime written as an HTTP date, so the two constants have to change
// together.
const char* const FixedDate = "Thu, 02 Jan 2020 03:04:05 GMT";

// Sets access and modification time alike, with zero nanoseconds, so the file's time falls exactly
// on a second as HTTP dates do. A failed ASSERT returns from this helper only, but when called
// from SetUp it still keeps the test body from running.
void SetModified(const std::filesystem::path& Path, time_t When) {
  timespec Times[2] = {{When, 0}, {When, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0);
}

/// Each test runs twice: over plain HTTP and over TLS with a pair of its own.
enum class TTransport { Plain, Tls };

// SetUp prepares files and, for TLS, the certificate pair, but leaves the server stopped. Each
// test calls Start itself, after writing the settings or choosing the options it needs.
class HeadlessCurl : public ::testing::TestWithParam<TTransport> {
protected:
  void SetUp() override {
    if (GetParam() == TTransport::Tls) {
      ASSERT_TRUE(S.ServeOverTls());
    }
    Data = Pattern(1000);
    S.Root.Write("data.bin", Data);
    S.Root.Write("index.html", "<p>start page</p>\n");
    S.Root.Write("sub/page.htm", "<p>below</p>\n");
    // Has to follow the write above, which would otherwise set the time back to now.
    SetModified(S.Root.Path() / "data.bin", FixedTime);
  }
  void TearDown() override {
    // Tests that already stopped the server have checked its exit status themselves, so only a
    // server still running is stopped here.
    if (S.Child->Running()) {
      EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
    }
  }
  THeadless S;
  std::string Data;
};

TEST_P(HeadlessCurl, SingleRangesGiveExactlyTheirBytes) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  struct Case {
    const char* Range;
    int Status;
    const char* ContentRange;
    // Count doubles as the expected Content-Length. The 416 rows use 0, 0, which makes substr give
    // an empty body.
    size_t First, Count;  // expected body: Data.substr(First, Count)
  };
  // The last byte of the file is 999. A suffix of 5 starts at 1000 - 5 = 995, an end of 5000 is
  // cut to 999, and a suffix longer than the file covers all of it but stays a 206. A start of
  // 1000 or more is a 416, while several ranges or a unit other than bytes are ignored and give
  // the whole file with 200.
  const Case Cases[] = {
    {"bytes=0-9", 206, "bytes 0-9/1000", 0, 10},
    {"bytes=500-500", 206, "bytes 500-500/1000", 500, 1},
    {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
    {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
    {"bytes=995-5000", 206, "bytes 995-999/1000", 995, 5},
    {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
    {"bytes=1000-", 416, "bytes */1000", 0, 0},
    {"bytes=4000-5000", 416, "bytes */1000", 0, 0},
    {"bytes=0-1,5-9", 200, nullptr, 0, 1000},
    {"items=0-9", 200, nullptr, 0, 1000},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Range);
    THttpAnswer A = Curl(S, {"-H", std::string("Range: ") + C.Range, S.Url("/data.bin")});
    EXPECT_EQ(A.Status, C.Status);
    // A null ContentRange means the header has to be absent, not merely empty.
    if (C.ContentRange) {
      EXPECT_EQ(A.Header("content-range"), C.ContentRange);
    } else {
      EXPECT_FALSE(A.Has("content-range"));
    }
    EXPECT_EQ(A.Body, Data.substr(C.First, C.Count));
    EXPECT_EQ(A.Header("content-length"), std::to_string(C.Count));
    if (C.Status != 416) {
      EXPECT_EQ(A.Header("accept-ranges"), "bytes");
    }
  }
}

TEST_P(HeadlessCurl, IfModifiedSinceAnswers304WithoutBody) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  THttpAnswer Plain = Curl(S, {S.Url("/data.bin")});
  EXPECT_EQ(Plain.Status, 200);
  EXPECT_EQ(Plain.Header("last-modified"), FixedDate);
  EXPECT_EQ(Plain.Header("cache-control"), "no-cache");

  struct Case {
    const char* Since;
    int Status;
  };
  // Equality counts as not modified, so the boundary lies between 03:04:04 and 03:04:05. A date
  // that cannot be parsed is treated as if the header had not been sent.
  const Case Cases[] = {
    {FixedDate, 304},                          // the file's own time
    {"Fri, 03 Jan 2020 00:00:00 GMT", 304},    // later
    {"Thu, 02 Jan 2020 03:04:04 GMT", 200},    // one second older than the file
    {"not a date", 200},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Since);
    THttpAnswer A = Curl(S, {"-H", std::string("If-Modified-Since: ") + C.Since, S.Url("/data.bin")});
    EXPECT_EQ(A.Status, C.Status);
    EXPECT_EQ(A.Body, C.Status == 304 ? std::string() : Data);
  }
  // Raw bytes: nothing follows the header block of a 304.
  std::string Raw = S.Raw(std::string("GET /data.bin HTTP/1.1\r\nHost: localhost\r\nIf-Modified-Since: ") +
                                           FixedDate + "\r\n\r\n");
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(Raw.rfind("HTTP/1.1 304", 0), 0u) << Raw;
  // The first blank line has to be the last four bytes received. Without any blank line, npos + 4
  // wraps to 3, which cannot equal the size of an answer that begins with the status line.
  EXPECT_EQ(Raw.size(), Raw.find("\r\n\r\n") + 4) << Raw;
}

TEST_P(HeadlessCurl, HeadGivesTheHeadersOfGetAndNoBody) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  // The missing file is included because error answers carry a body of their own, which HEAD has
  // to leave out as well.
  for (const char* Path : {"/data.bin", "/missing.txt"}) {
    SCOPED_TRACE(Path);
    THttpAnswer Get = Curl(S, {S.Url(Path)});
    THttpAnswer Head = Curl(S, {"--head", S.Url(Path)});
    EXPECT_EQ(Head.Status, Get.Status);
    EXPECT_EQ(Head.Header("content-length"), Get.Header("content-length"));
    EXPECT_EQ(Head.Header("content-type"), Get.Header("content-type"));
    // Curl does not read a body after a HEAD answer, so stray bytes would only show on a raw
    // connection.
    std::string Raw = S.Raw(std::string("HEAD ") + Path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(Raw.size(), Raw.find("\r\n\r\n") + 4) << "a body followed the HEAD answer:\n" << Raw;
  }
  // The loop only compares HEAD with GET and would pass if both gave the same wrong length; this
  // pins the real one.
  EXPECT_EQ(Curl(S, {"--head", S.Url("/data.bin")}).Header("content-length"), "1000");
}

TEST_P(HeadlessCurl, MissingFileIs404) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  for (const char* Path : {"/missing.txt", "/sub/none/", "/../../etc/passwd"}) {
    SCOPED_TRACE(Path);
    // Without --path-as-is curl would resolve the /../ parts itself and the server would never see
    // them.
    THttpAnswer A = Curl(S, {"--path-as-is", S.Url(Path)});
    EXPECT_EQ(A.Status, 404);
    EXPECT_NE(A.Body.find("Error 404"), std::string::npos);
  }
  THttpAnswer Index = Curl(S, {S.Url("/")});
  EXPECT_EQ(Index.Status, 200);
  EXPECT_EQ(Index.Body, "<p>start page</p>\n");
}

TEST_P(HeadlessCurl, RestrictedAccessChallengesAndLetsAUserIn) {
  S.WriteSettings({{"usarusers", "1"}});
  // The user goes into the same settings file the server is then started with; the password is
  // read from standard input.
  TRunResult Added = RunTarvelo({"--add-user", "Ana", "--settings", S.Settings()}, "secreto\n");
  ASSERT_TRUE(Added.Exited(0)) << Added.Describe();
  ASSERT_TRUE(S.Start()) << S.Proc().Err();

  THttpAnswer Refused = Curl(S, {S.Url("/index.html")});
  EXPECT_EQ(Refused.Status, 401);
  EXPECT_EQ(Refused.Header("www-authenticate"), "Basic realm=\"Tarvelo by Brannick\"");
  EXPECT_EQ(Refused.Body.find("start page"), std::string::npos);

  struct Case {
    const char* Credentials;
    int Status;
  };
  // User names match whatever their case, passwords only exactly, and an unknown user gets the
  // same 401 as a wrong password.
  const Case Cases[] = {{"ana:secreto", 200}, {"ANA:secreto", 200}, {"ana:Secreto", 401}, {"bob:secreto", 401}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Credentials);
    THttpAnswer A = Curl(S, {"--user", C.Credentials, S.Url("/index.html")});
    EXPECT_EQ(A.Status, C.Status);
    EXPECT_EQ(A.Body.find("start page") != std::string::npos, C.Status == 200);
  }
}

TEST_P(HeadlessCurl, HistoryLinesGoToStandardOutputEscaped) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  EXPECT_EQ(Curl(S, {S.Url("/index.html")}).Status, 200);
  // Decoded, %0A would break the history line in two and %1B would begin a terminal escape
  // sequence, so the path has to be logged still encoded. The name sent is logged even though no
  // access check is on here.
  EXPECT_EQ(Curl(S, {"--user", "pepe:x", S.Url("/a%0Ab%1B[31m")}).Status, 404);
  const std::string Expected =
      "Cmd : GET Doc : /index.html\nUser :  IP : 127.0.0.1\n-----------------------------------------\n"
      "Cmd : GET Doc : /a%0Ab%1B[31m\nUser : pepe IP : 127.0.0.1\n-----------------------------------------\n";
  // The history reaches the test through a different channel than the answer and may arrive later,
  // hence the wait.
  EXPECT_TRUE(S.Proc().WaitForOut(Expected)) << S.Proc().Out();
  // The lines come after the start lines, which name the root and the addresses.
  std::string Out = S.Proc().Out();
  EXPECT_LT(Out.find(S.LoopbackLine()), Out.find(Expected));
  EXPECT_NE(Out.find("Tarvelo v1.2 sirviendo " + S.Root.Str() + " en el puerto " + std::to_string(S.Port)),
            std::string::npos) << Out;
  ASSERT_TRUE(ExitedCleanly(S.Stop()));
  // The farewell is 19 characters with its newline, and nothing may be printed after it.
  EXPECT_EQ(S.Proc().Out().substr(S.Proc().Out().size() - 19), "Servidor detenido.\n");
}

TEST_P(HeadlessCurl, StartLinesNameTheAddressesToOpen) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  std::string Out = S.Proc().Out();
  size_t From = Out.find("Abra en el navegador:\n"), To = Out.find("Ctrl+C detiene el servidor.\n");
  ASSERT_NE(From, std::string::npos) << Out;
  ASSERT_NE(To, std::string::npos) << Out;
  std::istringstream Lines(Out.substr(From, To - From));
  std::string Line, Last;
  // Skips the heading, so the loop below starts at the first address.
  std::getline(Lines, Line);
  const std::string Port = std::to_string(S.Port);
  const std::string Scheme = S.Https ? "https" : "http";
  const std::regex Url("  " + Scheme + "://(\\d+\\.\\d+\\.\\d+\\.\\d+|\\[[0-9a-f:]+\\]):" + Port + "/");
  // The loop reads a line before testing its indent, so the line that ends it stays in Line and is
  // checked as the next heading.
  int Count = 0;
  // The addresses are the indented lines; over TLS the certificate's lines follow them.
  while (std::getline(Lines, Line) && Line.starts_with("  ")) {
    SCOPED_TRACE(Line);
    EXPECT_TRUE(std::regex_match(Line, Url));
    EXPECT_EQ(Line.find("[fe80:"), std::string::npos) << "a link-local address cannot be opened";
    Last = Line;
    ++Count;
  }
  EXPECT_GE(Count, 1);
  EXPECT_EQ(Last, "  " + Scheme + "://127.0.0.1:" + Port + "/");
  // The first occurrence and the last one before the file manager heading have to be the same
  // position.
  EXPECT_EQ(Out.find("//127.0.0.1"), Out.rfind("//127.0.0.1", Out.find("En el gestor de archivos"))) << "loopback listed twice";
  // Then the same addresses for a file manager, in the same order.
  ASSERT_EQ(Line, "En el gestor de archivos (WebDAV):") << Out;
  const std::regex DavUrl("  " + std::string(S.Https ? "davs" : "dav") + "://(\\d+\\.\\d+\\.\\d+\\.\\d+|\\[[0-9a-f:]+\\]):" + Port + "/");
  int DavCount = 0;
  while (std::getline(Lines, Line) && Line.starts_with("  ")) {
    SCOPED_TRACE(Line);
    EXPECT_TRUE(std::regex_match(Line, DavUrl));
    Last = Line;
    ++DavCount;
  }
  EXPECT_EQ(DavCount, Count);
  EXPECT_EQ(Last, "  " + std::string(S.Https ? "davs" : "dav") + "://127.0.0.1:" + Port + "/");
}

TEST_P(HeadlessCurl, SettingsFileChoicesApplyAndOverridesAreNotStored) {
  testsupport::TempDir Stored;
  Stored.Write("only-in-stored.txt", "stored root\n");
  Stored.Write("folder/one.txt", "1");
  S.WriteSettings({{"rootpath", Stored.Str()}, {"listardir", "1"}, {"historial", "0"}});
  // Taken before the first start, so the comparison at the end covers both runs.
  const std::string Before = ReadFile(S.Settings());

  // The stored root folder, listing on, history off.
  S.GiveRoot = false;
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  THttpAnswer Stored1 = Curl(S, {S.Url("/only-in-stored.txt")});
  EXPECT_EQ(Stored1.Status, 200);
  EXPECT_EQ(Stored1.Body, "stored root\n");
  THttpAnswer Folder = Curl(S, {S.Url("/folder/")});
  EXPECT_EQ(Folder.Status, 200);
  EXPECT_NE(Folder.Body.find(">one.txt<"), std::string::npos) << Folder.Body;
  ASSERT_TRUE(ExitedCleanly(S.Stop()));
  // Checked after the stop, when no more output can come, so a late history line cannot slip past.
  EXPECT_EQ(S.Proc().Out().find("Cmd :"), std::string::npos) << "history switched off, yet:\n" << S.Proc().Out();

  // --root and --port override for one run.
  S.GiveRoot = true;
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  // The stored root is out of use for this run, yet the listing of /sub/ below still works: the
  // override replaces the root and leaves the other stored choices in force.
  EXPECT_EQ(Curl(S, {S.Url("/only-in-stored.txt")}).Status, 404);
  EXPECT_EQ(Curl(S, {S.Url("/index.html")}).Status, 200);
  THttpAnswer Listing = Curl(S, {S.Url("/sub/")});
  EXPECT_EQ(Listing.Status, 200);
  EXPECT_NE(Listing.Body.find(">page.htm<"), std::string::npos) << Listing.Body;
  ASSERT_TRUE(ExitedCleanly(S.Stop()));
  EXPECT_EQ(ReadFile(S.Settings()), Before);
}

TEST_P(HeadlessCurl, SigtermAndSigintStopCleanly) {
  // The same fixture is started again for the second signal, with its settings and files kept.
  for (int Sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(Sig);
    ASSERT_TRUE(S.Start()) << S.Proc().Err();
    // A connection left open without a request must not hold up the stop.
    testsupport::LoopbackClient Idle(S.Port);
    EXPECT_EQ(Curl(S, {S.Url("/data.bin")}).Status, 200);
    int Status = S.Stop(Sig);
    EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    // The stop has to close the idle connection too, and the port has to be free of any listener
    // afterwards.
    EXPECT_TRUE(Idle.PeerClosed());
    EXPECT_FALSE(PortAccepts(S.Port));
    EXPECT_NE(S.Proc().Out().find("Servidor detenido."), std::string::npos);
  }
}

TEST_P(HeadlessCurl, StalledOrClosedOutputNeverStopsServing) {
  struct Case {
    const char* Name;
    TSpawnOptions Options;
  };
  // In the first case the pipe fills up and a blocking write would hang. In the second, writing to
  // a pipe without a reader raises SIGPIPE, which ends a process that does not handle it.
  TSpawnOptions Stalled, Closed;
  Stalled.ReadStdout = false;
  Closed.CloseStdout = true;
  for (const Case& C : {Case{"nobody reads", Stalled}, Case{"reader gone", Closed}}) {
    SCOPED_TRACE(C.Name);
    ASSERT_TRUE(S.Start({}, C.Options)) << S.Proc().Err();
    // About 70 bytes of history per request: far more than a pipe holds.
    int Answered = 0;
    // Even at 70 bytes each, 1500 requests give 105000 bytes, above the 65536 a Linux pipe holds
    // by default.
    for (int I = 0; I < 1500; ++I) {
      std::string Raw = S.Raw("GET /index.html?n=" + std::to_string(I) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      if (Raw.rfind("HTTP/1.1 200 OK", 0) != 0) break;  // a stalled server fails at the first
      ++Answered;
    }
    EXPECT_EQ(Answered, 1500);
    // The stop has to work as well while standard output is still stuck or gone.
    EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, HeadlessCurl, ::testing::Values(TTransport::Plain, TTransport::Tls),
                         [](const ::testing::TestParamInfo<TTransport>& Info) {
                           // Gives the test names a readable ending, Http or Https, in place of
                           // the parameter's index.
                           return Info.param == TTransport::Plain ? "Http" : "Https";
                         });

} // namespace
