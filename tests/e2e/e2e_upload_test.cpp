// Uploads into the shared folder against the real binary run with --upload: curl -T, the
// refusals that leave nothing behind, a client that leaves mid-way, uploads off, and a phone's
// browser sending several files through the listing's file input.
#include "AbuseSupport.h"
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sys/statvfs.h>

using namespace e2e;
using testsupport::ReadFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Here the script is run with "upload", the page's URL and the local files to choose in its file
// input.
const std::string PageDriver = std::string(TARVELO_SOURCE_DIR) + "/tests/e2e/cdp_page.py";
// Big enough to take many pieces of the engine's reads; small under the sanitizers.
const size_t FileSize = abuse::SanitizedBuild ? 200 * 1024 : 8 * 1024 * 1024 + 123;

// The files to send live in Local, apart from the shared folder in S.Root, so a listing of the
// root shows what the server wrote and nothing the test prepared for sending.
class Upload : public ::testing::Test {
protected:
  void SetUp() override {
    S.WriteSettings({{"listardir", "1"}});
    // This file is there to be clashed with. Its short content "old" tells at once whether an
    // upload replaced it.
    S.Root.Write("sub/informe.pdf", "old");
  }
  void TearDown() override {
    if (S.Child->Running()) {
      int Status = S.Stop();
      EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    }
  }
  /// curl -T of a local file to a URL; the answer with its header block.
  THttpAnswer Put(const fs::path& Local, const std::string& Url, std::vector<std::string> Extra = {}) {
    // With a URL that ends in a slash, curl adds the local file's name, so informe.pdf sent to
    // "/sub/" becomes PUT /sub/informe.pdf. The parameter Local hides the fixture's folder of that
    // name.
    Extra.insert(Extra.end(), {"-T", Local.string(), Url});
    return Curl(S, Extra);
  }
  THeadless S;
  testsupport::TempDir Local;
};

} // namespace

TEST_F(Upload, CurlSendsAFileWholeAndAClashGetsTheNextFreeName) {
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::string Bytes = e2e::RandomBytes(FileSize, 1);
  const fs::path File = Local.Write("informe.pdf", Bytes);

  struct TRow {
    std::string Target, Final, Location;
  } Rows[] = {
    {"/", "informe.pdf", "/informe.pdf"},
    {"/", "informe (1).pdf", "/informe%20%281%29.pdf"},
    {"/sub/", "informe (1).pdf", "/sub/informe%20%281%29.pdf"},   // sub/informe.pdf was there
    {"/sub/", "informe (2).pdf", "/sub/informe%20%282%29.pdf"},
    {"/sub/nuevo%20%C3%B1.pdf", "nuevo \xc3\xb1.pdf", "/sub/nuevo%20%C3%B1.pdf"},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Target);
    THttpAnswer A = Put(File, S.Url(R.Target));
    EXPECT_EQ(A.Status, 201) << A.Body;
    EXPECT_EQ(A.Body, R.Final + "\n");
    EXPECT_EQ(A.Header("location"), R.Location);
    const fs::path Landed = S.Root.Path() / R.Location.substr(1, R.Location.rfind('/')) / R.Final;
    EXPECT_TRUE(ReadFile(Landed) == Bytes) << Landed << " differs from what was sent";
  }
  EXPECT_EQ(ReadFile(S.Root.Path() / "sub/informe.pdf"), "old");   // never replaced
  // Only the named files: no temporary file is left anywhere.
  EXPECT_EQ(e2e::JoinedNames(e2e::TreeBelow(S.Root.Path())), "informe (1).pdf|informe.pdf|sub|sub/informe (1).pdf|sub/informe (2).pdf|"
                                         "sub/informe.pdf|sub/nuevo \xc3\xb1.pdf|");
  // The listing shows what arrived, and the file comes back as sent.
  EXPECT_NE(Curl(S, {S.Url("/sub/")}).Body.find("nuevo \xc3\xb1.pdf"), std::string::npos);
  EXPECT_TRUE(Curl(S, {S.Url("/informe%20%281%29.pdf")}).Body == Bytes);
}

TEST_F(Upload, RefusalsWriteNothing) {
  S.WriteSettings({{"listardir", "1"}, {"usarusers", "1"}});
  TRunResult Added = RunTarvelo({"--settings", S.Settings(), "--add-user", "ana"}, "clave\n");
  ASSERT_TRUE(Added.Exited(0)) << Added.Describe();
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::string Auth = abuse::BasicAuth("ana", "clave");
  struct statvfs Fs {};
  ASSERT_EQ(::statvfs(S.Root.Str().c_str(), &Fs), 0);
  const std::string PastFree = std::to_string(int64_t(Fs.f_bavail) * int64_t(Fs.f_frsize) + (1LL << 30));
  const std::vector<std::string> Before = e2e::TreeBelow(S.Root.Path());

  struct TRow {
    const char* What;
    std::string Request;
    int Status;
  } Rows[] = {
    {"no credentials", "PUT /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", 401},
    {"wrong password", "PUT /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n" +
                           abuse::BasicAuth("ana", "otra") + "\r\nhello", 401},
    {"a name with ..", "PUT /sub/a..txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n" + Auth + "\r\nhello", 400},
    {"climbing out", "PUT /sub/%2e%2e/%2e%2e/a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n" + Auth + "\r\nhello", 400},
    {"an encoded slash", "PUT /sub%2f..%2fa.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n" + Auth + "\r\nhello", 400},
    {"a NUL", "PUT /a%00.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n" + Auth + "\r\nhello", 400},
    {"no such folder", "PUT /nada/a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n" + Auth + "\r\nhello", 404},
    {"neither Content-Length nor chunks", "PUT /a.txt HTTP/1.1\r\nHost: localhost\r\n" + Auth + "\r\nhello", 411},
    {"another transfer coding", "PUT /a.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n" + Auth +
                                    "\r\nhello", 501},
    {"chunks and a length", "PUT /a.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                            "Content-Length: 5\r\n" + Auth + "\r\n5\r\nhello\r\n0\r\n\r\n", 400},
    {"malformed chunks", "PUT /a.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n" + Auth +
                             "\r\n5\r\nhelloXY\r\n0\r\n\r\n", 400},
    {"more than the free space", "PUT /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + PastFree + "\r\n" + Auth +
                                     "\r\nhello", 413},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.What);
    std::string Raw;
    THttpAnswer A = abuse::Ask(S.Port, R.Request, &Raw);
    EXPECT_EQ(A.Status, R.Status) << Raw;
    EXPECT_EQ(e2e::JoinedNames(e2e::TreeBelow(S.Root.Path())), e2e::JoinedNames(Before));
  }
  // The same user, asked properly, gets in.
  THttpAnswer In = abuse::Ask(S.Port, "PUT /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n" + Auth + "\r\nhello");
  EXPECT_EQ(In.Status, 201);
  EXPECT_EQ(ReadFile(S.Root.Path() / "a.txt"), "hello");
}

TEST_F(Upload, AClientThatLeavesMidWayLeavesNothingBehind) {
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const pid_t Pid = S.Proc().Pid();
  const std::vector<std::string> Before = e2e::TreeBelow(S.Root.Path());
  const std::string Listing = Curl(S, {S.Url("/sub/")}).Body;
  const int BaseFds = testsupport::OpenFdCount(Pid);
  for (bool Reset : {false, true}) {
    SCOPED_TRACE(Reset ? "reset" : "closed");
    int Sock = abuse::Connect(S.Port);
    ASSERT_GE(Sock, 0);
    const std::string Head = "PUT /sub/grande.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                             std::to_string(4 * FileSize) + "\r\n\r\n";
    const std::string Part = Head + e2e::RandomBytes(FileSize, 2);
    ASSERT_EQ(::send(Sock, Part.data(), Part.size(), MSG_NOSIGNAL), ssize_t(Part.size()));
    // The connection, the folder and the file that takes the body are open on the server's side.
    EXPECT_TRUE(abuse::WaitForDescriptors(Pid, BaseFds + 3, 10s)) << testsupport::OpenFdCount(Pid) << " open";
    Reset ? abuse::ResetClose(Sock) : (void)::close(Sock);
    bool Ended = testsupport::WaitUntil([&] { return testsupport::OpenFdCount(Pid) <= BaseFds; }, 30s);
    EXPECT_TRUE(Ended) << testsupport::OpenFdCount(Pid) << " descriptors, " << BaseFds << " before";
    EXPECT_EQ(e2e::JoinedNames(e2e::TreeBelow(S.Root.Path())), e2e::JoinedNames(Before));
    EXPECT_EQ(Curl(S, {S.Url("/sub/")}).Body, Listing);
  }
}

TEST_F(Upload, OffByDefaultPutIsNotAllowedAndWritesNothing) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  const fs::path File = Local.Write("a.txt", "hello");
  THttpAnswer A = Put(File, S.Url("/"));
  EXPECT_EQ(A.Status, 405);
  EXPECT_EQ(A.Header("allow"), "GET, HEAD, OPTIONS, PROPFIND");
  EXPECT_EQ(e2e::JoinedNames(e2e::TreeBelow(S.Root.Path())), "sub|sub/informe.pdf|");
  EXPECT_EQ(Curl(S, {S.Url("/")}).Body.find("type=\"file\""), std::string::npos);
}

TEST_F(Upload, APhoneBrowserSendsSeveralFilesThroughTheFileInput) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::string A = e2e::RandomBytes(FileSize, 3), B = "segundo\n", C = e2e::RandomBytes(3000, 4);
  const fs::path Files[] = {Local.Write("foto 1.jpg", A), Local.Write("notas \xc3\xb1.txt", B),
                            Local.Write("informe.pdf", C)};
  // The folder asked for without its final slash, as a typed address may: the files still
  // go into it.
  std::vector<std::string> Argv{"python3", PageDriver, "upload", S.Url("/sub")};
  for (auto& F : Files) Argv.push_back(F.string());
  TRunResult R = e2e::Run(Argv, {}, 180s);
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  // Each row says how its file ended; informe.pdf was there already.
  for (auto Shown : {"Subido: foto 1.jpg", "Subido: notas \\u00f1.txt", "Subido: informe (1).pdf"})
    EXPECT_NE(R.Out.find(Shown), std::string::npos) << Shown << " in " << R.Out;
  EXPECT_TRUE(ReadFile(S.Root.Path() / "sub/foto 1.jpg") == A);
  EXPECT_EQ(ReadFile(S.Root.Path() / "sub/notas \xc3\xb1.txt"), B);
  EXPECT_TRUE(ReadFile(S.Root.Path() / "sub/informe (1).pdf") == C);
  EXPECT_EQ(ReadFile(S.Root.Path() / "sub/informe.pdf"), "old");
  EXPECT_EQ(e2e::TreeBelow(S.Root.Path()).size(), 5u) << e2e::JoinedNames(e2e::TreeBelow(S.Root.Path()));
  // The list is the folder's now, the arrivals marked under the names they got, and the
  // rows that said how each ended are still there.
  EXPECT_NE(R.Out.find("\"kept\": true"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("\"shown\": 3"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("\"marked\": [\"foto 1.jpg\", \"informe (1).pdf\", \"notas \\u00f1.txt\"]"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("se guard\\u00f3 como \\u00abinforme (1).pdf\\u00bb"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("\"counts\": \"4 archivos\""), std::string::npos) << R.Out;
}

TEST_F(Upload, ARefusedFileShowsRedWithItsReasonAndStaysWhileTheOthersArrive) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const fs::path Files[] = {Local.Write(".secreto", "s"), Local.Write("bueno.txt", "b")};
  for (const char* Size : {"412x915", "1280x800"}) {
    SCOPED_TRACE(Size);
    std::vector<std::string> Argv{"python3", PageDriver, "upload", Size, S.Url("/sub/")};
    for (auto& F : Files) Argv.push_back(F.string());
    TRunResult R = e2e::Run(Argv, {}, 180s);
    ASSERT_TRUE(R.Exited(0)) << R.Describe();
    const std::string& J = R.Out;
    // The refusal: its own row, red, with the reason; nothing written.
    EXPECT_NE(J.find("{\"text\": \".secreto: no se subi\\u00f3 (error 400)\", \"reason\": \"Nombre de archivo no v\\u00e1lido.\", "
                     "\"end\": \"no\""),
              std::string::npos)
        << J;
    EXPECT_NE(J.find("\"bar\": \"rgb(179, 38, 30)\""), std::string::npos) << J;   // the page's red, not its blue
    EXPECT_NE(J.find("\"color\": \"rgb(179, 38, 30)\""), std::string::npos) << J;
    EXPECT_NE(J.find("\"end\": \"ok\""), std::string::npos) << J;
    // Still on screen after the other file arrived: the page did not reload.
    EXPECT_NE(J.find("\"kept\": true"), std::string::npos) << J;
    EXPECT_NE(J.find("\"shown\": 2"), std::string::npos) << J;
    EXPECT_NE(J.find("\"scrollWidth\": " + std::string(Size).substr(0, std::string(Size).find('x'))), std::string::npos) << J;
    EXPECT_FALSE(fs::exists(S.Root.Path() / "sub/.secreto"));
  }
  EXPECT_EQ(ReadFile(S.Root.Path() / "sub/bueno.txt"), "b");
  EXPECT_TRUE(fs::exists(S.Root.Path() / "sub/bueno (1).txt"));   // the second round's, renamed
}
