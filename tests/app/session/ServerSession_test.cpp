// The serving session both front ends drive: starts that fail keep their cause, the root
// folder made normal, the address list, restricted access end to end through the request
// handler, a stop that never waits for queued password checks, and serving over TLS. Real
// sockets on loopback.
#include "AppTexts.h"
#include "IdCustomHTTPServer.h"
#include "ServerAddresses.h"
#include "ServerSession.h"
#include "SettingsFile.h"
#include "SlowHash.h"
#include "TestSupport.h"
#include "TlsTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <latch>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

using testsupport::TempDir;

namespace {

// Gives a whole header line with its CRLF, so a request can splice it between the request line and
// the closing blank line, or leave it out by adding an empty string.
std::string Basic(const std::string& UserColonPassword) {
  return "Authorization: Basic " + testsupport::Base64(UserColonPassword) + "\r\n";
}

// When an answer has no CRLF, find gives npos and the whole text comes back, so a cut or empty
// answer fails a comparison with its own text shown.
std::string StatusLine(const std::string& Answer) { return Answer.substr(0, Answer.find("\r\n")); }

using testsupport::RequestFrom;

// Members are destroyed in reverse order, so the session goes before the folder it serves.
// TearDown stops it earlier still, also after an ASSERT has left a test halfway. Stop therefore
// has to accept a session that did not start and one the test has already stopped.
class ServerSessionTest : public ::testing::Test {
protected:
  void TearDown() override { Session.Stop(); }
  TempDir Dir;
  TServerSession Session;
};

} // namespace

TEST_F(ServerSessionTest, AWrongRootFolderIsRefusedAndKeptAsTried) {
  Dir.Write("plain.txt", "x");
  // Three ways to be wrong: no path at all, a path that does not exist, and a path that exists but
  // is a plain file.
  for (const std::string& Root : {std::string(), Dir.Str() + "/none", Dir.Str() + "/plain.txt"}) {
    SCOPED_TRACE(Root);
    TStartResult R = Session.Start(Root, 0);
    EXPECT_FALSE(R);
    EXPECT_EQ(R.Kind, TStartResult::RootWrong);
    EXPECT_EQ(R.Text(), "La ruta donde se encuentran los archivos HTML, No es correcta.");
    // The failed path stays in the state exactly as given, so each turn of the loop must replace
    // the one kept by the turn before.
    EXPECT_EQ(Session.State().RootFolder(), Root);
    EXPECT_FALSE(Session.Active());
  }
}

// The holder keeps its port bound until the test ends, so both tries meet the same refusal. The
// second try shows that the first left the session able to try again and report the same cause.
TEST_F(ServerSessionTest, ABusyPortKeepsItsErrnoAndLeavesNothingBound) {
  testsupport::PortHolder Held;
  ASSERT_TRUE(Held.Ok);
  for (int Try = 0; Try < 2; ++Try) {
    TStartResult R = Session.Start(Dir.Str(), Held.Port);
    EXPECT_EQ(R.Kind, TStartResult::PortBusy);
    EXPECT_EQ(R.Errno, EADDRINUSE);
    EXPECT_EQ(R.Text(), "ERROR: Ocurrio algun error, pueda ser que el puerto que \rusted esta usando este siendo ocupado.");
    EXPECT_FALSE(Session.Active());
    EXPECT_TRUE(Session.Urls().empty());
  }
  // Port 0 lets the system pick a free port. The same session object must start after two
  // failures, and since the held port is still taken, the picked one has to differ.
  ASSERT_TRUE(Session.Start(Dir.Str(), 0));
  EXPECT_TRUE(Session.Active());
  EXPECT_NE(Session.Port(), Held.Port);
}

TEST(CheckRootFolder, MakesTheFolderNormal) {
  TempDir Dir;
  std::filesystem::create_directories(Dir.Path() / "a" / "b");
  // Traced: "." is dropped, "b/.." cancels out, the second "b" stays and the trailing slash goes,
  // which leaves /a/b.
  EXPECT_EQ(CheckRootFolder(Dir.Str() + "/a/./b/../b/"), Dir.Str() + "/a/b");
  EXPECT_EQ(CheckRootFolder(Dir.Str() + "//a//"), Dir.Str() + "/a");
  // The slash of "/" is the whole path, so it is kept where other trailing slashes are cut.
  EXPECT_EQ(CheckRootFolder("/"), "/");
  EXPECT_EQ(CheckRootFolder(""), "");
  // An empty result is how a folder that cannot be used is reported, so a caller must test for it
  // before using the path.
  EXPECT_EQ(CheckRootFolder(Dir.Str() + "/zz"), "");
}

TEST_F(ServerSessionTest, ServesTheNormalRootAndListsItsAddressesLoopbackLast) {
  Dir.Write("www/a.txt", "hola");
  ASSERT_TRUE(Session.Start(Dir.Str() + "/www/", 0));
  // The root was given with a trailing slash; after a start that works the state holds the normal
  // form, unlike a refused start, which keeps the text as tried.
  EXPECT_EQ(Session.State().RootFolder(), Dir.Str() + "/www");
  const int Port = Session.Port();
  ASSERT_GT(Port, 0);
  auto Urls = Session.Urls();
  ASSERT_FALSE(Urls.empty());
  EXPECT_EQ(Urls.back(), "http://127.0.0.1:" + std::to_string(Port) + "/");
  bool IPv6Bound = false;
  // Whether IPv6 was bound is read from the live bindings, because the filter below takes it as an
  // input and the expected list has to fit the machine the test runs on.
  for (auto& B : *Session.Servidor().ListeningBindings()) IPv6Bound = IPv6Bound || B->IPVersion() == Id_IPv6;
  // The addresses the machine has, as the shown-address filter keeps them, then loopback.
  std::vector<std::string> Expected;
  for (const std::string& A : AddressesToShow(InterfaceAddresses(), IPv6Bound)) Expected.push_back(AddressUrl(A, Port));
  Expected.push_back("http://127.0.0.1:" + std::to_string(Port) + "/");
  EXPECT_EQ(Urls, Expected);
  std::string Answer = testsupport::RawRequest(uint16_t(Port), "GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(Answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(Answer.ends_with("hola"));
  Session.Stop();
  EXPECT_FALSE(Session.Active());
  EXPECT_TRUE(Session.Urls().empty());
}

TEST_F(ServerSessionTest, ADamagedUserTableSavedAndReloadedNeverOpensRestrictedAccess) {
  // nrousers counts an entry that is not there: it loads with an empty name and value.
  Dir.Write("Tarvelo.ini", "[httpservercfg]\r\nnrousers=2\r\nuser1=ana\r\npass1=Clave\r\n");
  Dir.Write("www/a.txt", "secreto");
  TSettingsFile Settings((Dir.Path() / "Tarvelo.ini").string());
  TUserTable& Users = Session.Users();
  Users.LoadUsers(Settings);
  // The table now holds ana, the empty entry and bob. Saving and loading again makes the requests
  // below run against what the file gives back, not against what Add left in memory.
  ASSERT_EQ(Users.Add("bob", "pb"), TUserTable::TAddResult::Added);
  Users.SaveUsers(Settings);
  Users.LoadUsers(Settings);
  Session.State().RestrictUsers = true;
  ASSERT_TRUE(Session.Start(Dir.Str() + "/www", 0));
  const uint16_t Port = uint16_t(Session.Port());

  struct Case {
    const char* What;
    std::string Headers;
    const char* Status;
  };
  // The ":" case decodes to an empty name and password, just what the missing second entry loads
  // as, so a plain comparison would let it in. "ANA" against the stored "ana" shows that letter
  // case in names does not count.
  const Case Cases[] = {
    {"no credentials", "", "HTTP/1.1 401 Unauthorized"},
    {"empty name and password", Basic(":"), "HTTP/1.1 401 Unauthorized"},
    {"a name with an empty password", Basic("ana:"), "HTTP/1.1 401 Unauthorized"},
    {"a wrong password", Basic("bob:pa"), "HTTP/1.1 401 Unauthorized"},
    {"the added user", Basic("bob:pb"), "HTTP/1.1 200 OK"},
    {"the user of the older file", Basic("ANA:Clave"), "HTTP/1.1 200 OK"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    std::string Answer = testsupport::RawRequest(Port, "GET /a.txt HTTP/1.0\r\n" + C.Headers + "\r\n");
    EXPECT_EQ(StatusLine(Answer), C.Status);
    // Compares two booleans: the file's text must be in the answer when the status is 200 and
    // absent when it is 401, so a refusal that still carried the body would fail.
    EXPECT_EQ(Answer.find("secreto") != std::string::npos, std::string(C.Status).ends_with("OK"));
  }
}

TEST_F(ServerSessionTest, AStopDuringAFloodOfWrongPasswordsRunsNoQueuedCheck) {
  Dir.Write("www/a.txt", "x");
  TUserTable& Users = Session.Users();
  // The account is ana with the password "buena"; the flood sends "mala0" to "mala23", and the
  // last request of the test logs in with the right one.
  testsupport::QueueChecksBehindSlowestHash(Users, "ana", "buena");
  Session.State().RestrictUsers = true;
  ASSERT_TRUE(Session.Start(Dir.Str() + "/www", 0));
  const uint16_t Port = uint16_t(Session.Port());

  constexpr int Clients = 24;
  // The latch count must equal the number of threads, since arrive_and_wait releases them only
  // when all 24 have arrived; with fewer threads they would wait for good.
  std::latch Go(Clients);
  std::atomic<int> Admitted{0}, Ended{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < Clients; ++T)
    Threads.emplace_back([&, T] {
      Go.arrive_and_wait();
      // The stop can cut a connection in the middle of a request, and an exception leaving a
      // thread function would end the whole test program.
      try {
        // Each from an address of its own: one address alone is throttled long before.
        std::string Answer = RequestFrom("127.0.1." + std::to_string(T + 1), Port,
                                         "GET /a.txt HTTP/1.0\r\n" + Basic("ana:mala" + std::to_string(T)) + "\r\n");
        if (Answer.starts_with("HTTP/1.1 200")) ++Admitted;
      } catch (...) {
      }
      // Counted outside the try block, so a client whose connection was cut is counted as well and
      // the total must reach 24.
      ++Ended;
    });
  // Waits until 12 of the 24 checks are queued. The outcome is only stored here: an ASSERT would
  // return while the threads are still joinable, and destroying a joinable std::thread calls
  // std::terminate.
  const bool Queued = testsupport::WaitUntil([&] { return Users.QueuedChecks() >= Clients / 2; }, std::chrono::seconds(60));
  // The counter is read right before and right after the stop, so the difference is the hashing
  // that was still finished around it.
  const uint64_t Before = Users.HashChecks();
  Session.Stop();
  const uint64_t After = Users.HashChecks();
  // Joined before the checks below, so that Ended and Admitted have their final values when they
  // are read.
  for (auto& T : Threads) T.join();
  EXPECT_TRUE(Queued) << "the queue never held half the checks";
  EXPECT_EQ(Ended, Clients);
  EXPECT_EQ(Admitted, 0);
  EXPECT_EQ(Users.QueuedChecks(), 0);
  // At most the checks that held a slot as the stop began hashed after it; the queue did not.
  EXPECT_LE(After - Before, uint64_t(TUserTable::MaxConcurrentChecks));
  // Each client sends one password, so a total below 24 means that at least one request ended
  // without its password being hashed.
  EXPECT_LT(After, uint64_t(Clients));
  // The next start checks passwords again.
  ASSERT_TRUE(Session.Start(Dir.Str() + "/www", 0));
  // A stop turns away the waiting checks, and that refusal must not outlast it: the right password
  // has to work on the next start.
  std::string Answer = testsupport::RawRequest(uint16_t(Session.Port()), "GET /a.txt HTTP/1.0\r\n" + Basic("ana:buena") + "\r\n");
  EXPECT_EQ(StatusLine(Answer), "HTTP/1.1 200 OK");
}

TEST_F(ServerSessionTest, ServesOverTlsWithAContextAndPlainAgainWithout) {
  Dir.Write("www/a.txt", "hola");
  tlstest::TPair Pair = tlstest::MakePair(Dir);
  // Shared ownership lets the test keep the context through a stop and hand the same object to a
  // later start.
  auto Context = std::make_shared<TTlsContext>(Pair.Made);
  ASSERT_TRUE(Session.Start(Dir.Str() + "/www", 0, Context));
  EXPECT_TRUE(Session.Secure());
  EXPECT_EQ(Session.TlsContext(), Context);
  const int Port = Session.Port();
  auto Urls = Session.Urls();
  ASSERT_FALSE(Urls.empty());
  EXPECT_EQ(Urls.back(), "https://127.0.0.1:" + std::to_string(Port) + "/");
  for (const auto& Url : Urls) EXPECT_TRUE(Url.starts_with("https://")) << Url;

  tlstest::TlsClient::TOptions Verifying;
  // The client verifies the server against the pair's own certificate, so the handshake succeeds
  // only if the session really presents that pair.
  Verifying.CaFile = Pair.CertFile;
  tlstest::TlsClient Client(uint16_t(Port), Verifying);
  std::string Answer = Client.Get("/a.txt");
  EXPECT_EQ(StatusLine(Answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(Answer.ends_with("hola"));
  Client.Close();
  // A plain request on the TLS port is never answered as HTTP.
  EXPECT_FALSE(testsupport::RawRequest(uint16_t(Port), "GET /a.txt HTTP/1.0\r\n\r\n").ends_with("hola"));

  Session.Stop();
  // The stop also lets go of the context; the next start is given none and must serve plain HTTP
  // instead of reusing the old one.
  EXPECT_FALSE(Session.Secure());
  EXPECT_EQ(Session.TlsContext(), nullptr);
  ASSERT_TRUE(Session.Start(Dir.Str() + "/www", 0));
  EXPECT_FALSE(Session.Secure());
  EXPECT_TRUE(Session.Urls().back().starts_with("http://127.0.0.1:"));
  Answer = testsupport::RawRequest(uint16_t(Session.Port()), "GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(Answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(Answer.ends_with("hola"));

  // And over TLS once more, with the handler made for the first start.
  Session.Stop();
  ASSERT_TRUE(Session.Start(Dir.Str() + "/www", 0, Context));
  tlstest::TlsClient Again(uint16_t(Session.Port()), Verifying);
  EXPECT_EQ(StatusLine(Again.Get("/a.txt")), "HTTP/1.1 200 OK");
}

TEST_F(ServerSessionTest, ABusyPortOverTlsKeepsItsCause) {
  tlstest::TPair Pair = tlstest::MakePair(Dir);
  testsupport::PortHolder Held;
  ASSERT_TRUE(Held.Ok);
  // The context is usable, so the port is the only thing wrong. The result must carry the socket's
  // errno as in the plain case, and having been given a context must not make the session report
  // itself secure.
  TStartResult R = Session.Start(Dir.Str(), Held.Port, std::make_shared<TTlsContext>(Pair.Made));
  EXPECT_EQ(R.Kind, TStartResult::PortBusy);
  EXPECT_EQ(R.Errno, EADDRINUSE);
  EXPECT_FALSE(Session.Active());
  EXPECT_FALSE(Session.Secure());
  EXPECT_TRUE(Session.Urls().empty());
}

TEST_F(ServerSessionTest, TheSettingsFileItsMadePairAndTheChosenPairAreNeverServed) {
  // The settings folder inside the root, the chosen pair elsewhere inside it too.
  Dir.Write("www/cfg/tarvelo-cert.pem", "made cert");
  Dir.Write("www/cfg/tarvelo-key.pem", "made key");
  Dir.Write("www/mine/key.pem", "chosen key");
  Dir.Write("www/mine/cert.pem", "chosen cert");
  Dir.Write("www/cfg/other.txt", "fine");
  const std::string Ini = Dir.Str() + "/www/cfg/Tarvelo.ini";
  // The certificate path is relative to the settings file's folder: from www/cfg,
  // "../mine/cert.pem" is www/mine/cert.pem. The key is given as an absolute path, so both
  // spellings have to lead to a file that is held back.
  Dir.Write("www/cfg/Tarvelo.ini", "[httpservercfg]\r\nnrousers=0\r\n[tarvelo]\r\ntlscert=../mine/cert.pem\r\n"
                                   "tlskey=" + Dir.Str() + "/www/mine/key.pem\r\n");
  TSettingsFile Settings(Ini);
  // Here this is the only call that hands the session the settings file, and so the only way it
  // can learn which files to hold back. It comes before the start.
  Session.Users().LoadUsers(Settings);
  ASSERT_TRUE(Session.Start(Dir.Str() + "/www", 0));
  const uint16_t Port = uint16_t(Session.Port());
  for (const char* Target : {"/cfg/Tarvelo.ini", "/cfg/tarvelo-cert.pem", "/cfg/tarvelo-key.pem", "/mine/key.pem",
                             "/mine/cert.pem"}) {
    SCOPED_TRACE(Target);
    EXPECT_EQ(StatusLine(testsupport::RawRequest(Port, std::string("GET ") + Target + " HTTP/1.0\r\n\r\n")),
              "HTTP/1.1 404 Not Found");
  }
  // A neighbour in the same folder is still served, so the files are held back one by one and not
  // by closing their folder.
  EXPECT_EQ(StatusLine(testsupport::RawRequest(Port, "GET /cfg/other.txt HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(ServerSessionTest, AForeignHostIsRefusedBeforeAnythingElseForEveryMethod) {
  Dir.Write("www/a.txt", "hola");
  TServerSettings Values;
  Values.RootFolder = Dir.Str() + "/www";
  Values.RestrictUsers = true;   // a request that reached the access check would get 401
  Values.AllowUploads = true;
  // Written with capitals and a final dot, yet the request for "fotos.lan:8080" below must match
  // it: letter case, the final dot and the port play no part in the comparison.
  Values.AllowedHosts = {"Fotos.Lan."};
  Session.Apply(Values);
  ASSERT_TRUE(Session.Start(Values.RootFolder, 0));
  const auto Port = uint16_t(Session.Port());

  struct TCase {
    const char* Request;
    const char* Status;
  };
  // The foreign hosts include one with a port, one that merely begins with our address, and one
  // with an unclosed bracket, which must count as foreign instead of being let through.
  const TCase Cases[] = {
      {"GET /a.txt HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"HEAD /a.txt HTTP/1.1\r\nHost: evil.example:80\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"POST /a.txt HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 421 Misdirected Request"},
      {"PUT /nuevo.txt HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 421 Misdirected Request"},
      {"DELETE /a.txt HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"GET /a.txt HTTP/1.1\r\nHost: [::1\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
      // Ours, and none at all: on to the access check.
      {"GET /a.txt HTTP/1.1\r\nHost: fotos.lan:8080\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"GET /a.txt HTTP/1.0\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Request);
    // Two requests on one connection: a refused one ends it, so the second is never answered.
    const std::string Answer = testsupport::RawRequest(Port, std::string(C.Request) + "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(StatusLine(Answer), C.Status);
    if (std::string_view(C.Status).find("421") != std::string_view::npos) {
      EXPECT_NE(Answer.find("Connection: close"), std::string::npos) << Answer;
      // The search starts at position 1 to pass over the answer's own status line at position 0,
      // so a hit would be a second answer on the same connection.
      EXPECT_EQ(Answer.find("HTTP/1.1", 1), std::string::npos) << Answer;
    }
  }
  // The status alone would not show that the refused PUT and DELETE were stopped before touching
  // the disk.
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "www/nuevo.txt"));
  EXPECT_TRUE(std::filesystem::exists(Dir.Path() / "www/a.txt"));
}

TEST_F(ServerSessionTest, TheCertificatesNamesAreAnsweredWhileItServes) {
  Dir.Write("www/a.txt", "hola");
  tlstest::TPair Pair = tlstest::MakePair(Dir, "server", {"nas.casa.example", "127.0.0.1"});
  ASSERT_TRUE(Session.Start(Dir.Str() + "/www", 0, std::make_shared<TTlsContext>(Pair.Made)));
  tlstest::TlsClient::TOptions Verifying;
  Verifying.CaFile = Pair.CertFile;
  // Opens a new TLS connection for each name and asks for it to be closed, so that reading to the
  // end finishes after one answer.
  const auto Ask = [&](const std::string& Host) {
    tlstest::TlsClient Client(uint16_t(Session.Port()), Verifying);
    Client.Send("GET /a.txt HTTP/1.1\r\nHost: " + Host + "\r\nConnection: close\r\n\r\n");
    return StatusLine(Client.ReceiveAll());
  };
  // The certificate names "nas.casa.example"; capitals and an added port still match. The next
  // name shares the domain but is not in the certificate, so it is refused.
  EXPECT_EQ(Ask("NAS.casa.example:443"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Ask("otro.casa.example"), "HTTP/1.1 421 Misdirected Request");

  // Served plain again, the certificate's name is no name of this server any more.
  Session.Stop();
  ASSERT_TRUE(Session.Start(Dir.Str() + "/www", 0));
  EXPECT_EQ(StatusLine(testsupport::RawRequest(uint16_t(Session.Port()),
                                               "GET /a.txt HTTP/1.1\r\nHost: nas.casa.example\r\n\r\n")),
            "HTTP/1.1 421 Misdirected Request");
}

TEST_F(ServerSessionTest, APairForOneRunAndAFilePutInPlaceByAnotherWriterAreNeverServed) {
  Dir.Write("www/site.key", "one-run key");
  Dir.Write("www/site.crt", "one-run cert");
  const std::string Ini = Dir.Str() + "/www/cfg/Tarvelo.ini";
  Dir.Write("www/cfg/Tarvelo.ini", "[httpservercfg]\r\nnrousers=0\r\n");
  TSettingsFile Settings(Ini);
  Session.Users().LoadUsers(Settings);
  TServerSettings Run;
  // The certificate comes first, then the key. The pair reaches the session only through Apply and
  // is not in the settings file, so reading that file would not be enough to know what to hold
  // back.
  Run.ChosenPair = {Dir.Str() + "/www/site.crt", Dir.Str() + "/www/site.key"};
  Session.Apply(Run);
  ASSERT_TRUE(Session.Start(Dir.Str() + "/www", 0));
  const uint16_t Port = uint16_t(Session.Port());
  auto Status = [Port](const std::string& Target) {
    return StatusLine(testsupport::RawRequest(Port, "GET " + Target + " HTTP/1.0\r\n\r\n"));
  };
  EXPECT_EQ(Status("/site.key"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Status("/site.crt"), "HTTP/1.1 404 Not Found");

  // Another program renames a new settings file into place: known as soon as it is seen.
  Dir.Write("www/cfg/nuevo.tmp", "[httpservercfg]\r\nnrousers=1\r\nuser1=ana\r\npass1=$argon2id$\r\n");
  // A rename puts a different file at the same path, so anything remembered about the identity of
  // the old file no longer fits the new one.
  std::filesystem::rename(Dir.Path() / "www/cfg/nuevo.tmp", Ini);
  std::string Last;
  // Asks again for up to ten seconds because the change may take a moment to be seen. The return
  // value is not needed: Last keeps the latest status, and the check after it prints that on
  // failure.
  testsupport::WaitUntil([&] { return (Last = Status("/cfg/Tarvelo.ini")) == "HTTP/1.1 404 Not Found"; },
                         std::chrono::seconds(10));
  EXPECT_EQ(Last, "HTTP/1.1 404 Not Found");
}

TEST_F(ServerSessionTest, OptionsSaysTheClassAndWhatIsOnAndOnlyOurOwnPagesMayWrite) {
  Dir.Write("www/a.txt", "hola");
  TServerSettings Values;
  Values.RootFolder = Dir.Str() + "/www";
  Values.AllowWrites = true;
  Session.Apply(Values);
  ASSERT_TRUE(Session.Start(Values.RootFolder, 0));
  const auto Port = uint16_t(Session.Port());
  const std::string Host = "127.0.0.1:" + std::to_string(Port);
  // Content-Length is sent even for an empty body, as 0, and Host is the same in each request, so
  // the cases differ only in method, target, body and the extra headers.
  auto Ask = [&](const std::string& Method, const std::string& Target, const std::string& Extra,
                 const std::string& Body = "") {
    return testsupport::RawRequest(Port, Method + " " + Target + " HTTP/1.1\r\nHost: " + Host + "\r\n" + Extra +
                                             "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body);
  };

  const std::string Options = Ask("OPTIONS", "/", "");
  EXPECT_EQ(StatusLine(Options), "HTTP/1.1 200 OK");
  // The CRLF on both sides makes the whole header line match; a longer value such as "1, 2, 3"
  // would not pass.
  EXPECT_NE(Options.find("\r\nDAV: 1, 2\r\n"), std::string::npos) << Options;
  EXPECT_NE(Options.find("\r\nMS-Author-Via: DAV\r\n"), std::string::npos) << Options;
  EXPECT_NE(Options.find("\r\nAllow: GET, HEAD, OPTIONS, PROPFIND, PUT, PROPPATCH, MKCOL, DELETE, COPY, MOVE, LOCK, "
                         "UNLOCK\r\n"),
            std::string::npos)
      << Options;

  struct TCase {
    const char* Method;
    const char* Target;
    // A std::string, unlike its neighbours, because some origins are built from the port the
    // system picked for this run.
    std::string Origin;
    const char* Status;
  };
  const TCase Cases[] = {
      // Another site's page, a sandboxed one, an IP the server would answer but the page was
      // not sent to, and our name on another scheme or port: none may write.
      {"MKCOL", "/nueva", "http://evil.example", "HTTP/1.1 403 Forbidden"},
      {"PUT", "/nuevo.txt", "http://evil.example", "HTTP/1.1 403 Forbidden"},
      {"DELETE", "/a.txt", "null", "HTTP/1.1 403 Forbidden"},
      {"MKCOL", "/nueva", "http://10.9.8.7:" + std::to_string(Port), "HTTP/1.1 403 Forbidden"},
      {"PUT", "/nuevo.txt", "http://127.0.0.1:1", "HTTP/1.1 403 Forbidden"},
      {"PUT", "/nuevo.txt", "ftp://" + Host, "HTTP/1.1 403 Forbidden"},
      // Reading is not a change.
      {"PROPFIND", "/a.txt", "http://evil.example", "HTTP/1.1 207 Multi-Status"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Method) + " " + C.Origin);
    const std::string Body = std::string(C.Method) == "PUT" ? "abcd" : "";
    EXPECT_EQ(StatusLine(Ask(C.Method, C.Target, "Origin: " + C.Origin + "\r\nDepth: 0\r\n", Body)), C.Status);
  }
  // Must come before the allowed writes below, which create www/nueva and delete a.txt themselves.
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "www/nueva"));
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "www/nuevo.txt"));
  EXPECT_TRUE(std::filesystem::exists(Dir.Path() / "www/a.txt"));

  // The page this server sent, and a client that is no browser page at all.
  EXPECT_EQ(StatusLine(Ask("MKCOL", "/nueva", "Origin: HTTP://" + Host + "\r\n")), "HTTP/1.1 201 Created");
  EXPECT_EQ(StatusLine(Ask("PUT", "/nueva/nuevo.txt", "Origin: http://" + Host + "\r\n", "abcd")), "HTTP/1.1 201 Created");
  // Sends no Origin header at all, and that is accepted: only an origin that is present and does
  // not match blocks a change.
  EXPECT_EQ(StatusLine(Ask("DELETE", "/a.txt", "")), "HTTP/1.1 204 No Content");
  EXPECT_TRUE(std::filesystem::exists(Dir.Path() / "www/nueva/nuevo.txt"));
}
