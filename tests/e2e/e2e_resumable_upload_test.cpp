// Uploads that resume, against the real binary run with --upload: bodies cut twice and
// resumed, nothing in the share before the last byte, the refusals, another user's append,
// expiry, a restart, termination and a full disk; then tus-js-client and the listing's own
// script in headless Chromium through a proxy that cuts the connection mid-way.
#include "AbuseSupport.h"
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

using namespace e2e;
using testsupport::ReadFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string PageDriver = std::string(TARVELO_SOURCE_DIR) + "/tests/e2e/cdp_page.py";
const std::string CutProxy = std::string(TARVELO_SOURCE_DIR) + "/tests/e2e/cut_proxy.py";

/// The folder the server keeps its partial uploads in, for the data folder in use.
fs::path StoreFolder(const std::string& DataHome = TestDataFolder) { return fs::path(DataHome) / "tarvelo/uploads"; }

/// Sends `Head` and the first `Sent` bytes of `Body`, then leaves as a dropped network
/// would; returns what the server answered before closing (nothing, for a cut body).
std::string SendCut(uint16_t Port, const std::string& Head, const std::string& Body, size_t Sent,
                    const std::string& From = "127.0.0.1") {
  int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Me{}, To{};
  Me.sin_family = To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval Limit{30, 0};
  ::setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
  std::string Answer;
  ::inet_pton(AF_INET, From.c_str(), &Me.sin_addr);
  if (::bind(S, reinterpret_cast<sockaddr*>(&Me), sizeof Me) == 0 &&
      ::connect(S, reinterpret_cast<sockaddr*>(&To), sizeof To) == 0) {
    const std::string Out = Head + Body.substr(0, Sent);
    for (size_t Done = 0; Done < Out.size();) {
      const ssize_t N = ::send(S, Out.data() + Done, Out.size() - Done, MSG_NOSIGNAL);
      if (N <= 0) break;
      Done += size_t(N);
    }
    ::shutdown(S, SHUT_WR);
    char Buf[4096];
    for (ssize_t N; (N = ::recv(S, Buf, sizeof Buf, 0)) > 0;) Answer.append(Buf, size_t(N));
  }
  ::close(S);
  return Answer;
}

std::string PercentEncoded(const std::string& Name) {
  std::string Out;
  for (char C : Name) Out += C == ' ' ? std::string("%20") : std::string(1, C);
  return Out;
}

class Resumable : public ::testing::Test {
protected:
  void SetUp() override {
    // Tests in one process share its data folder: each begins with no upload waiting.
    fs::remove_all(StoreFolder());
    S.WriteSettings({{"listardir", "1"}});
    S.Root.Write("sub/video.mp4", "old");
  }
  void TearDown() override {
    if (S.Child->Running()) {
      int Status = S.Stop();
      EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    }
  }

  /// One request of the protocol; `Extra` header lines end with CRLF.
  THttpAnswer Ask(const std::string& Method, const std::string& Path, const std::string& Extra = {},
                  const std::string& Body = {}, const std::string& From = "127.0.0.1") {
    std::string Request = Method + " " + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + Extra;
    if (Extra.find("Tus-Resumable:") == std::string::npos) Request += "Tus-Resumable: 1.0.0\r\n";
    if (Method != "HEAD" && Method != "DELETE") Request += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
    return ParseAnswer(testsupport::RequestFrom(From, S.Port, Request + "\r\n" + Body));
  }
  /// A new upload of `Name` into `Folder`; its address, empty when refused (`Answer` says why).
  std::string Create(const std::string& Folder, const std::string& Name, size_t Length, const std::string& Auth = {},
                     THttpAnswer* Answer = nullptr) {
    THttpAnswer A = Ask("POST", Folder,
                        Auth + "Upload-Length: " + std::to_string(Length) + "\r\nUpload-Metadata: filetype dmlkZW8=,filename " +
                            testsupport::Base64(Name) + "\r\n");
    if (Answer) *Answer = A;
    return A.Status == 201 ? A.Header("location") : std::string();
  }
  std::string PatchHead(const std::string& At, size_t Offset, size_t Length, const std::string& Auth = {}) {
    return "PATCH " + At + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n" + Auth +
           "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " + std::to_string(Offset) +
           "\r\nContent-Length: " + std::to_string(Length) + "\r\n\r\n";
  }
  THttpAnswer Patch(const std::string& At, size_t Offset, const std::string& Bytes, const std::string& Auth = {},
                    const std::string& From = "127.0.0.1") {
    return ParseAnswer(SendCut(S.Port, PatchHead(At, Offset, Bytes.size(), Auth), Bytes, Bytes.size(), From));
  }
  /// The offset HEAD gives, -1 when it gives none.
  long Offset(const std::string& At, const std::string& Auth = {}) {
    THttpAnswer A = Ask("HEAD", At, Auth);
    return A.Status == 200 ? std::stol(A.Header("upload-offset")) : -1;
  }
  /// Cuts a PATCH of the rest after `Sent` bytes and waits until the server has taken them.
  void CutAfter(const std::string& At, const std::string& Source, size_t From, size_t Sent) {
    const std::string Rest = Source.substr(From);
    EXPECT_EQ(SendCut(S.Port, PatchHead(At, From, Rest.size()), Rest, Sent), "");
    long Seen = -1;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return (Seen = Offset(At)) == long(From + Sent); }, 30s))
        << "offset " << Seen << ", sent up to " << From + Sent;
  }
  /// The upload is nowhere in the share: not on disk, not listed, not served, not in the .zip.
  void ExpectUnseen(const std::string& Name) {
    EXPECT_EQ(e2e::JoinedNames(e2e::TreeBelow(S.Root.Path())), "sub|sub/video.mp4|");
    EXPECT_EQ(Curl(S, {S.Url("/sub/")}).Body.find(Name), std::string::npos);
    EXPECT_EQ(Curl(S, {S.Url("/sub/" + PercentEncoded(Name))}).Status, 404);
    EXPECT_EQ(Curl(S, {S.Url("/sub/?zip")}).Body.find(Name), std::string::npos);
  }

  THeadless S;
};

} // namespace

TEST_F(Resumable, CutTwiceAndResumedArrivesWholeAndUnseenUntilItsLastByte) {
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const size_t Size = abuse::SanitizedBuild ? 300 * 1024 : 3 * 1024 * 1024 + 77;
  const std::string Source = e2e::RandomBytes(Size, 7);
  const std::string At = Create("/sub/", "video.mp4", Size);
  ASSERT_TRUE(At.starts_with("/.subidas/")) << At;
  EXPECT_EQ(At.size(), std::string("/.subidas/").size() + 32);   // 128 bits
  EXPECT_EQ(Offset(At), 0);

  CutAfter(At, Source, 0, Size / 3 + 11);
  ExpectUnseen("video (1).mp4");
  CutAfter(At, Source, Size / 3 + 11, Size / 3);
  ExpectUnseen("video (1).mp4");

  const size_t From = size_t(Offset(At));
  THttpAnswer Last = Patch(At, From, Source.substr(From));
  EXPECT_EQ(Last.Status, 204) << Last.HeaderBlock << Last.Body;
  EXPECT_EQ(Last.Header("upload-offset"), std::to_string(Size));
  // The name was taken: the new file got the next free one, and the old stays.
  EXPECT_EQ(Last.Header("location"), "/sub/video%20%281%29.mp4");
  EXPECT_TRUE(ReadFile(S.Root.Path() / "sub/video (1).mp4") == Source);
  EXPECT_EQ(ReadFile(S.Root.Path() / "sub/video.mp4"), "old");
  EXPECT_EQ(Curl(S, {S.Url("/sub/video%20%281%29.mp4")}).Status, 200);
  // Asked again after a lost answer, it says it is whole, and where the file went.
  THttpAnswer After = Ask("HEAD", At);
  EXPECT_EQ(After.Header("upload-offset"), std::to_string(Size));
  EXPECT_EQ(After.Header("location"), "/sub/video%20%281%29.mp4");
  for (auto& E : fs::directory_iterator(StoreFolder())) EXPECT_NE(E.path().extension(), ".part") << E.path();
}

TEST_F(Resumable, RefusalsAreToldAndLeaveTheUploadAsItWas) {
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::string At = Create("/sub/", "informe.pdf", 10);
  ASSERT_FALSE(At.empty());
  ASSERT_EQ(Patch(At, 0, "abcd").Status, 204);
  const std::string Data = "Content-Type: application/offset+octet-stream\r\n";
  struct TCase {
    const char* What;
    std::string Method, Path, Extra, Body;
    int Status;
  } Cases[] = {
      {"wrong offset", "PATCH", At, Data + "Upload-Offset: 2\r\n", "cd", 409},
      {"offset ahead", "PATCH", At, Data + "Upload-Offset: 6\r\n", "gh", 409},
      {"not the protocol's type", "PATCH", At, "Content-Type: text/plain\r\nUpload-Offset: 4\r\n", "ef", 415},
      {"past its length", "PATCH", At, Data + "Upload-Offset: 4\r\n", "efghijklmn", 400},
      {"another version", "PATCH", At, "Tus-Resumable: 0.2.2\r\n" + Data + "Upload-Offset: 4\r\n", "ef", 412},
      {"no such upload", "PATCH", "/.subidas/0123456789abcdef0123456789abcdef", Data + "Upload-Offset: 0\r\n", "x", 404},
      {"no such upload asked", "HEAD", "/.subidas/0123456789abcdef0123456789abcdef", "", "", 404},
      {"no length", "POST", "/sub/", "Upload-Metadata: filename " + testsupport::Base64("a.txt") + "\r\n", "", 400},
      {"no name", "POST", "/sub/", "Upload-Length: 5\r\n", "", 400},
      {"a hidden name", "POST", "/sub/", "Upload-Length: 5\r\nUpload-Metadata: filename " + testsupport::Base64(".x") + "\r\n", "", 400},
      {"a name with a slash", "POST", "/sub/",
       "Upload-Length: 5\r\nUpload-Metadata: filename " + testsupport::Base64("../a.txt") + "\r\n", "", 400},
      {"a hidden folder", "POST", "/.config/", "Upload-Length: 5\r\nUpload-Metadata: filename " + testsupport::Base64("a.txt") + "\r\n", "", 400},
      {"no such folder", "POST", "/nada/", "Upload-Length: 5\r\nUpload-Metadata: filename " + testsupport::Base64("a.txt") + "\r\n", "", 404},
      {"bytes with the creation", "POST", "/sub/",
       "Upload-Length: 5\r\nUpload-Metadata: filename " + testsupport::Base64("a.txt") + "\r\n", "hola!", 400},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    THttpAnswer A = Ask(C.Method, C.Path, C.Extra, C.Body);
    EXPECT_EQ(A.Status, C.Status) << A.HeaderBlock << A.Body;
    EXPECT_EQ(A.Header("tus-resumable"), "1.0.0");
    if (C.Status == 409) { EXPECT_EQ(A.Header("upload-offset"), "4"); }
    if (C.Status == 412) { EXPECT_EQ(A.Header("tus-version"), "1.0.0"); }
    if (C.Method != "HEAD") { EXPECT_FALSE(A.Body.empty()) << "a reason in words"; }
  }
  EXPECT_EQ(Offset(At), 4);
  EXPECT_EQ(e2e::JoinedNames(e2e::TreeBelow(S.Root.Path())), "sub|sub/video.mp4|");
  // The upload goes on as if nothing had happened.
  EXPECT_EQ(Patch(At, 4, "efghij").Status, 204);
  EXPECT_EQ(ReadFile(S.Root.Path() / "sub/informe.pdf"), "abcdefghij");

  // OPTIONS tells what of the protocol is served.
  THttpAnswer Options = Ask("OPTIONS", "/sub/", "Tus-Resumable: 1.0.0\r\n");
  EXPECT_EQ(Options.Header("tus-version"), "1.0.0");
  EXPECT_EQ(Options.Header("tus-extension"), "creation,termination");
}

TEST_F(Resumable, OneAppendAtATimeAndABoundOnWaitingUploads) {
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::string At = Create("/sub/", "a.bin", 1000);
  ASSERT_FALSE(At.empty());
  // An append still arriving holds the upload: a second one is told to wait.
  int Held = abuse::Connect(S.Port);
  const std::string Head = PatchHead(At, 0, 1000) + std::string(100, 'a');
  ASSERT_EQ(::send(Held, Head.data(), Head.size(), MSG_NOSIGNAL), ssize_t(Head.size()));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Offset(At) == 100; }, 30s));
  THttpAnswer Second = Patch(At, 100, std::string(900, 'b'));
  EXPECT_EQ(Second.Status, 423) << Second.HeaderBlock << Second.Body;
  EXPECT_EQ(Ask("DELETE", At).Status, 423);
  ::close(Held);
  // Once the cut append has let go, the rest goes on from where it stopped.
  int Status = 0;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return (Status = Patch(At, 100, std::string(900, 'b')).Status) != 423; }, 30s));
  EXPECT_EQ(Status, 204);
  EXPECT_EQ(ReadFile(S.Root.Path() / "sub/a.bin"), std::string(100, 'a') + std::string(900, 'b'));

  // Partial uploads waiting at once are bounded; a finished one no longer counts.
  int Made = 1;   // a.bin, finished
  for (; Made <= 64; ++Made) ASSERT_FALSE(Create("/sub/", "n" + std::to_string(Made) + ".bin", 5).empty()) << Made;
  THttpAnswer Over;
  EXPECT_EQ(Create("/sub/", "demasiado.bin", 5, {}, &Over), "");
  EXPECT_EQ(Over.Status, 503) << Over.HeaderBlock << Over.Body;
  EXPECT_FALSE(Over.Header("retry-after").empty());
}

TEST_F(Resumable, WithWritingOnTheFinishedFileStillNeverReplacesOne) {
  ASSERT_TRUE(S.Start({"--write"})) << S.Proc().Err();
  THttpAnswer Made;
  const std::string At = Create("/sub/", "video.mp4", 3, {}, &Made);
  ASSERT_FALSE(At.empty()) << Made.HeaderBlock << Made.Body;
  // The upload's own address is not a file of the share, whatever the file-manager methods say.
  EXPECT_EQ(Patch(At, 0, "new").Status, 204);
  EXPECT_EQ(ReadFile(S.Root.Path() / "sub/video.mp4"), "old");
  EXPECT_EQ(ReadFile(S.Root.Path() / "sub/video (1).mp4"), "new");
  EXPECT_EQ(Ask("DELETE", At).Status, 204);
  EXPECT_TRUE(fs::exists(S.Root.Path() / "sub/video (1).mp4"));
}

TEST_F(Resumable, WithUploadsOffNothingIsMadeAndPutStillWorksWhenOn) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  THttpAnswer A;
  EXPECT_EQ(Create("/sub/", "a.txt", 3, {}, &A), "");
  EXPECT_EQ(A.Status, 405);
  EXPECT_EQ(Ask("OPTIONS", "/", "Tus-Resumable: 1.0.0\r\n").Header("tus-version"), "");
  ASSERT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();

  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const fs::path File = S.Config.Write("plano.txt", "por PUT\n");
  EXPECT_EQ(Curl(S, {"-T", File.string(), S.Url("/sub/")}).Status, 201);
  EXPECT_EQ(ReadFile(S.Root.Path() / "sub/plano.txt"), "por PUT\n");
}

TEST_F(Resumable, AnotherUsersAppendIsRefusedWhileTheOwnerResumesFromAnotherAddress) {
  S.WriteSettings({{"listardir", "1"}, {"usarusers", "1"}});
  for (const char* User : {"Ana", "Bea"})
    ASSERT_TRUE(RunTarvelo({"--add-user", User, "--settings", S.Settings()}, "secreto\n").Exited(0));
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::string Ana = testsupport::BasicAuth("ana", "secreto");
  const std::string Bea = testsupport::BasicAuth("bea", "secreto");
  EXPECT_EQ(Create("/sub/", "a.txt", 6), "");   // no credentials: the challenge
  THttpAnswer Made;
  const std::string At = Create("/sub/", "a.txt", 6, Ana, &Made);
  ASSERT_FALSE(At.empty()) << Made.HeaderBlock << Made.Body;
  ASSERT_EQ(Patch(At, 0, "abc", Ana).Status, 204);

  EXPECT_EQ(Patch(At, 3, "xyz", Bea).Status, 403);
  EXPECT_EQ(Ask("HEAD", At, Bea).Status, 403);
  EXPECT_EQ(Ask("DELETE", At, Bea).Status, 403);
  EXPECT_EQ(Patch(At, 3, "xyz").Status, 401);
  // The owner's name with a wrong password is nobody.
  EXPECT_EQ(Patch(At, 3, "xyz", testsupport::BasicAuth("ana", "otra")).Status, 401);
  EXPECT_EQ(Ask("DELETE", At, testsupport::BasicAuth("ana", "otra")).Status, 401);
  EXPECT_EQ(Offset(At, Ana), 3);
  // The same user on a phone whose address changed on the way, typed in another case.
  const std::string AnaAgain = testsupport::BasicAuth("ANA", "secreto");
  THttpAnswer Done = Patch(At, 3, "def", AnaAgain, "127.0.0.2");
  EXPECT_EQ(Done.Status, 204) << Done.HeaderBlock << Done.Body;
  EXPECT_EQ(ReadFile(S.Root.Path() / "sub/a.txt"), "abcdef");
}

// A user's folder rule decides where that user's resumable uploads may go, with the switches
// off, as it does for PUT: inside the folder they arrive, elsewhere they are refused.
TEST_F(Resumable, AUsersFolderRuleDecidesWhereItsUploadsGo) {
  S.WriteSettings({{"listardir", "1"}, {"usarusers", "1"}});
  S.Root.Write("trabajo/notas.txt", "");
  ASSERT_TRUE(RunTarvelo({"--add-user", "Ana", "--rights", "subir", "--folder", "/trabajo", "--settings", S.Settings()},
                         "secreto\n")
                  .Exited(0));
  ASSERT_TRUE(RunTarvelo({"--add-user", "Bea", "--settings", S.Settings()}, "secreto\n").Exited(0));
  ASSERT_TRUE(S.Start({})) << S.Proc().Err();
  const std::string Ana = testsupport::BasicAuth("ana", "secreto");
  const std::string Bea = testsupport::BasicAuth("bea", "secreto");
  THttpAnswer Made;
  const std::string At = Create("/trabajo/", "a.txt", 3, Ana, &Made);
  ASSERT_FALSE(At.empty()) << Made.HeaderBlock << Made.Body;
  EXPECT_EQ(Patch(At, 0, "abc", Ana).Status, 204);
  EXPECT_EQ(ReadFile(S.Root.Path() / "trabajo/a.txt"), "abc");
  THttpAnswer Refused;
  EXPECT_EQ(Create("/sub/", "b.txt", 3, Ana, &Refused), "");
  EXPECT_EQ(Refused.Status, 403) << Refused.HeaderBlock;
  EXPECT_EQ(Create("/trabajo/", "c.txt", 3, Bea, &Refused), "");   // no rule: the switches, off
  EXPECT_EQ(Refused.Status, 405) << Refused.HeaderBlock;
  EXPECT_FALSE(fs::exists(S.Root.Path() / "sub/b.txt"));
  EXPECT_FALSE(fs::exists(S.Root.Path() / "trabajo/c.txt"));
}

TEST_F(Resumable, AnUploadExpiresADayAfterItsLastByteAndATerminatedOneLeavesNothing) {
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::string Old = Create("/sub/", "viejo.txt", 6), Recent = Create("/sub/", "reciente.txt", 6),
                    Forgotten = Create("/sub/", "olvidado.txt", 6);
  ASSERT_FALSE(Old.empty() || Recent.empty() || Forgotten.empty());
  for (const std::string& At : {Old, Recent, Forgotten}) ASSERT_EQ(Patch(At, 0, "abc").Status, 204);
  auto Age = [](const std::string& At, std::chrono::hours By) {
    const std::string Id = At.substr(At.rfind('/') + 1);
    for (const char* Kind : {".info", ".part"}) {
      const fs::path P = StoreFolder() / (Id + Kind);
      fs::last_write_time(P, fs::file_time_type::clock::now() - By);
    }
  };
  Age(Old, 25h);
  Age(Recent, 23h);
  Age(Forgotten, 25h);
  EXPECT_EQ(Ask("HEAD", Old).Status, 404);
  EXPECT_EQ(Patch(Old, 3, "def").Status, 404);
  EXPECT_FALSE(fs::exists(StoreFolder() / (Old.substr(Old.rfind('/') + 1) + ".part")));
  EXPECT_EQ(Offset(Recent), 3);
  // A new upload sweeps away the expired ones nobody asked for.
  const fs::path ForgottenPart = StoreFolder() / (Forgotten.substr(Forgotten.rfind('/') + 1) + ".part");
  ASSERT_TRUE(fs::exists(ForgottenPart));
  const std::string Next = Create("/sub/", "nuevo.txt", 1);
  EXPECT_FALSE(fs::exists(ForgottenPart));

  // Termination: gone at once, its bytes too, the share untouched.
  EXPECT_EQ(Ask("DELETE", Recent).Status, 204);
  EXPECT_EQ(Ask("HEAD", Recent).Status, 404);
  EXPECT_EQ(Patch(Recent, 3, "def").Status, 404);
  EXPECT_FALSE(fs::exists(StoreFolder() / (Recent.substr(Recent.rfind('/') + 1) + ".part")));
  EXPECT_EQ(e2e::JoinedNames(e2e::TreeBelow(S.Root.Path())), "sub|sub/video.mp4|");
}

TEST_F(Resumable, APartialUploadSurvivesARestart) {
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::string Source = e2e::RandomBytes(200 * 1024, 9);
  const std::string At = Create("/", "copia.bin", Source.size());
  ASSERT_FALSE(At.empty());
  CutAfter(At, Source, 0, 120 * 1024);
  // Another whose every byte arrived as the server stopped, before the file got its name.
  const std::string Whole = Create("/", "entera.txt", 5);
  ASSERT_FALSE(Whole.empty());
  ASSERT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
  WriteFile(StoreFolder() / (Whole.substr(Whole.rfind('/') + 1) + ".part"), "hola!");

  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  ASSERT_EQ(Offset(At), 120 * 1024);
  EXPECT_EQ(Patch(At, 120 * 1024, Source.substr(120 * 1024)).Status, 204);
  EXPECT_TRUE(ReadFile(S.Root.Path() / "copia.bin") == Source);
  // Told to send its last byte again, which names it; never whole without a file.
  EXPECT_EQ(Offset(Whole), 4);
  EXPECT_EQ(Patch(Whole, 4, "!").Status, 204);
  EXPECT_EQ(ReadFile(S.Root.Path() / "entera.txt"), "hola!");
}

TEST_F(Resumable, AFullDiskIsToldAndWhatArrivedIsKept) {
  // A data folder on a tiny file system of the test's own, in a mount namespace of its own so
  // nothing of it outlives the test.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for a full disk needs root";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  testsupport::TempDir Small;
  ASSERT_EQ(::mount("tarvelo-test", Small.Str().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  const std::string Saved = TestDataFolder;
  ::setenv("XDG_DATA_HOME", Small.Str().c_str(), 1);
  const bool Started = S.Start({"--upload"});
  ::setenv("XDG_DATA_HOME", Saved.c_str(), 1);
  ASSERT_TRUE(Started) << S.Proc().Err();

  THttpAnswer Refused;
  EXPECT_EQ(Create("/", "grande.bin", 2 * 1024 * 1024, {}, &Refused), "");
  EXPECT_EQ(Refused.Status, 507) << Refused.HeaderBlock << Refused.Body;
  EXPECT_FALSE(Refused.Body.empty());

  const std::string Source = e2e::RandomBytes(600 * 1024, 5);
  const std::string At = Create("/", "medio.bin", Source.size());
  ASSERT_FALSE(At.empty());
  // Something else fills the disk while the bytes come.
  const fs::path Filler = Small.Path() / "relleno";
  WriteFile(Filler, std::string(500 * 1024, 'x'));
  THttpAnswer Full = Patch(At, 0, Source);
  EXPECT_EQ(Full.Status, 507) << Full.HeaderBlock << Full.Body;
  const long Kept = std::stol(Full.Header("upload-offset").empty() ? "-1" : Full.Header("upload-offset"));
  EXPECT_GT(Kept, 0);
  EXPECT_LT(Kept, long(Source.size()));
  EXPECT_EQ(Offset(At), Kept);
  EXPECT_EQ(e2e::JoinedNames(e2e::TreeBelow(S.Root.Path())), "sub|sub/video.mp4|");

  fs::remove(Filler);
  EXPECT_EQ(Patch(At, size_t(Kept), Source.substr(size_t(Kept))).Status, 204);
  EXPECT_TRUE(ReadFile(S.Root.Path() / "medio.bin") == Source);
  ASSERT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
  ::umount2(Small.Str().c_str(), MNT_DETACH);
}

namespace {

/// The bytes the browser tests send, made alike in the page's script and here.
std::string Pattern(size_t N) {
  std::string Out(N, '\0');
  for (size_t I = 0; I < N; ++I) Out[I] = char((I * 7 + (I >> 11)) & 255);
  return Out;
}

/// tus-js-client's browser build, installed once with npm into the build folder at the
/// version tests/e2e/npm names; empty with `Why` set when it cannot be had.
fs::path TusClientScript(std::string& Why) {
  const fs::path Dir = fs::path(TARVELO_BINARY_DIR) / "npm-browser-clients";
  const fs::path Script = Dir / "node_modules/tus-js-client/dist/tus.min.js";
  if (fs::exists(Script)) return Script;
  fs::create_directories(Dir);
  fs::copy_file(fs::path(TARVELO_SOURCE_DIR) / "tests/e2e/npm/package.json", Dir / "package.json",
                fs::copy_options::overwrite_existing);
  TRunResult R = Run({"npm", "install", "--no-audit", "--no-fund", "--prefix", Dir.string()}, {}, 300s);
  if (!R.Exited(0) || !fs::exists(Script)) {
    Why = "npm could not install tus-js-client: " + R.Describe();
    return {};
  }
  return Script;
}

/// The proxy of the test's own in front of the server: it cuts the connection that carries
/// the client past each of `Cuts` bytes; with a `Rate`, the client's bytes pass no faster.
class TCutProxy {
public:
  bool Start(uint16_t Target, const std::vector<size_t>& Cuts, size_t Rate = 0) {
    std::vector<std::string> Argv{"python3", CutProxy, std::to_string(Target)};
    if (Rate) Argv.insert(Argv.end(), {"--rate", std::to_string(Rate)});
    for (size_t C : Cuts) Argv.push_back(std::to_string(C));
    if (!Child.Start(Argv)) return false;
    std::smatch M;
    testsupport::WaitUntil([&] { return !Child.Running() || Child.Out().find('\n') != std::string::npos; }, 30s);
    const std::string Out = Child.Out();
    if (!std::regex_search(Out, M, std::regex("port (\\d+)\n"))) return false;
    Port = uint16_t(std::stoi(M[1]));
    return true;
  }
  ~TCutProxy() {
    Child.Signal(SIGTERM);
    Child.Wait(10s);
  }
  size_t CutsMade() const {
    const std::string Out = Child.Out();
    size_t N = 0;
    for (size_t At = 0; (At = Out.find("cut ", At)) != std::string::npos; ++At) ++N;
    return N;
  }
  std::string Url(const std::string& Path) const { return "http://127.0.0.1:" + std::to_string(Port) + Path; }
  TChild Child;
  uint16_t Port = 0;
};

} // namespace

TEST_F(Resumable, TusJsClientInChromiumResumesThroughACutConnection) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  std::string Why;
  const fs::path Client = TusClientScript(Why);
  if (Client.empty()) GTEST_SKIP() << Why;
  const size_t Size = 3 * 1024 * 1024 + 5;
  S.Root.Write("tus.min.js", ReadFile(Client));
  S.Root.Write("prueba.html", "<!doctype html><meta charset=utf-8><script src=\"tus.min.js\"></script>"
                              "<p id=\"result\">esperando</p><script>\n"
                              "var n=" + std::to_string(Size) + ",a=new Uint8Array(n);\n"
                              "for(var i=0;i<n;i++)a[i]=(i*7+(i>>11))&255;\n"
                              "function say(t){document.getElementById('result').textContent=t;}\n"
                              "new tus.Upload(new Blob([a]),{endpoint:location.origin+'/sub/',\n"
                              " retryDelays:[0,300,1000,2000,4000],metadata:{filename:'de tus.bin'},\n"
                              " onError:function(e){say('error: '+e);},onSuccess:function(){say('ok');}}).start();\n"
                              "</script>\n");
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  TCutProxy Proxy;
  ASSERT_TRUE(Proxy.Start(S.Port, {1024 * 1024, 2 * 1024 * 1024})) << Proxy.Child.Err();

  TRunResult R = e2e::Run({"python3", PageDriver, "result", Proxy.Url("/prueba.html")}, {}, 300s);
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_NE(R.Out.find("\"result\": \"ok\""), std::string::npos) << R.Out;
  EXPECT_EQ(Proxy.CutsMade(), 2u) << Proxy.Child.Out();
  EXPECT_TRUE(ReadFile(S.Root.Path() / "sub/de tus.bin") == Pattern(Size));
}

TEST_F(Resumable, TheListingsOwnUploadResumesThroughACutConnection) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  // Past one slice, so both a slice and the rest are cut.
  const std::string Source = e2e::RandomBytes(10 * 1024 * 1024 + 3, 11);
  const fs::path File = S.Config.Write("grande.bin", Source);
  TCutProxy Proxy;
  ASSERT_TRUE(Proxy.Start(S.Port, {3 * 1024 * 1024, 9 * 1024 * 1024})) << Proxy.Child.Err();

  TRunResult R = e2e::Run({"python3", PageDriver, "upload", Proxy.Url("/sub/"), File.string()}, {}, 300s);
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_NE(R.Out.find("Subido: grande.bin"), std::string::npos) << R.Out;
  EXPECT_EQ(Proxy.CutsMade(), 2u) << Proxy.Child.Out();
  EXPECT_TRUE(ReadFile(S.Root.Path() / "sub/grande.bin") == Source);
}

TEST_F(Resumable, TheListingsOwnUploadGoesOnAfterAReload) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::string Source = e2e::RandomBytes(6 * 1024 * 1024, 13);
  const fs::path File = S.Config.Write("largo.bin", Source);
  TCutProxy Proxy;   // cuts nothing: a slow network that counts what the browser sent
  ASSERT_TRUE(Proxy.Start(S.Port, {}, 4 * 1024 * 1024)) << Proxy.Child.Err();

  TRunResult R = e2e::Run({"python3", PageDriver, "reload-upload", Proxy.Url("/sub/"), File.string()}, {}, 300s);
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_NE(R.Out.find("\"text\": \"Subido: largo.bin\""), std::string::npos) << R.Out;
  EXPECT_TRUE(ReadFile(S.Root.Path() / "sub/largo.bin") == Source);
  // Half was sent before the reload: starting again from nothing would send it twice.
  size_t Sent = 0;
  testsupport::WaitUntil([&] {
    static const std::regex Line("sent (\\d+)");
    const std::string Out = Proxy.Child.Out();
    for (auto It = std::sregex_iterator(Out.begin(), Out.end(), Line); It != std::sregex_iterator(); ++It)
      Sent = std::max(Sent, size_t(std::stoull((*It)[1])));
    return Sent >= Source.size();
  }, 30s);
  EXPECT_GE(Sent, Source.size());
  EXPECT_LT(Sent, Source.size() * 13 / 10) << "bytes sent by the browser";
}
