// The Host names the real binary answers: a page that points a name of its own at this
// machine gets 421 and nothing of the share, for reading and for uploads alike; IP
// literals, localhost, this machine's names, the certificate's names and the owner's
// allowed names are served, and so is a client that sends no Host at all.
#include "E2ESupport.h"

#include <cctype>
#include <climits>
#include <gmock/gmock.h>

using namespace e2e;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string Secret = "contenido-secreto-del-archivo";
const std::string Misdirected = "HTTP/1.1 421 Misdirected Request";

std::string StatusLine(const std::string& Answer) { return Answer.substr(0, Answer.find("\r\n")); }

std::string Get(const std::string& Target, const std::string& Host) {
  return "GET " + Target + " HTTP/1.1\r\nHost: " + Host + "\r\nConnection: close\r\n\r\n";
}

std::string MachineName() {
  char Buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(Buffer, sizeof Buffer - 1) != 0) return {};
  return Buffer;
}

class HostCheck : public ::testing::Test {
protected:
  void SetUp() override {
    WriteFile(S.Root.Path() / "a.txt", Secret);
    WriteFile(S.Root.Path() / "carpeta/b.txt", Secret);
  }
  THeadless S;
};

} // namespace

TEST_F(HostCheck, AForeignHostGetsNoFileNoListingAndNoUpload) {
  ASSERT_TRUE(S.Start({"--upload", "-l"})) << S.Proc().Err();
  const std::string Port = std::to_string(S.Port);
  const std::vector<std::string> Foreign{"evil.example", "evil.example:" + Port, "127.0.0.1.evil.example",
                                        "localhost.evil.example", "[::1"};
  for (const std::string& Host : Foreign) {
    SCOPED_TRACE(Host);
    for (const char* Target : {"/a.txt", "/", "/carpeta/", "/?zip"}) {
      SCOPED_TRACE(Target);
      const std::string Answer = S.Raw(Get(Target, Host));
      EXPECT_EQ(StatusLine(Answer), Misdirected) << Answer;
      EXPECT_THAT(Answer, Not(HasSubstr(Secret)));
      EXPECT_THAT(Answer, Not(HasSubstr("b.txt")));
      EXPECT_THAT(Answer, HasSubstr("Connection: close"));
    }
    const std::string Put = S.Raw("PUT /subido.txt HTTP/1.1\r\nHost: " + Host +
                                  "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhola\n");
    EXPECT_EQ(StatusLine(Put), Misdirected) << Put;
  }
  // The page says what is answered and how to add a name, in the visitor's own language.
  const std::string Page = S.Raw(Get("/a.txt", "evil.example"));
  EXPECT_THAT(Page, HasSubstr("Content-Type: text/html; charset=utf-8"));
  EXPECT_THAT(Page, HasSubstr("--allow-host NOMBRE"));
  EXPECT_THAT(Page, HasSubstr("hostspermitidos"));
  if (std::string Name = MachineName(); !Name.empty()) {
    for (char& C : Name) C = char(std::tolower(static_cast<unsigned char>(C)));
    EXPECT_THAT(Page, HasSubstr(Name));
  }

  EXPECT_FALSE(std::filesystem::exists(S.Root.Path() / "subido.txt"));
  std::vector<std::string> Names;
  for (const auto& E : std::filesystem::recursive_directory_iterator(S.Root.Path()))
    Names.push_back(E.path().filename().string());
  EXPECT_THAT(Names, testing::UnorderedElementsAre("a.txt", "carpeta", "b.txt")) << "nothing was written";
  // The server is still there for its own names.
  EXPECT_EQ(StatusLine(S.Raw(Get("/a.txt", "localhost"))), "HTTP/1.1 200 OK");
  EXPECT_TRUE(S.Proc().Running());
}

TEST_F(HostCheck, OurOwnNamesAndNoHostAtAllAreServed) {
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::string Port = std::to_string(S.Port);
  std::vector<std::string> Hosts{"127.0.0.1:" + Port, "127.0.0.2", "[::1]:" + Port, "localhost:" + Port,
                                 "LOCALHOST.", "fotos.localhost"};
  if (const std::string Name = MachineName(); !Name.empty()) {
    const std::string First = Name.substr(0, Name.find('.'));
    Hosts.insert(Hosts.end(), {Name, Name + ":" + Port, First + ".local", First + ".LOCAL.:" + Port});
  }
  for (const std::string& Host : Hosts) {
    const std::string Answer = S.Raw(Get("/a.txt", Host));
    EXPECT_EQ(StatusLine(Answer), "HTTP/1.1 200 OK") << Host;
    EXPECT_TRUE(Answer.ends_with(Secret)) << Host;
  }
  // HTTP/1.0 without Host, for reading and for an upload.
  const std::string Old = S.Raw("GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(Old), "HTTP/1.1 200 OK") << Old;
  EXPECT_TRUE(Old.ends_with(Secret));
  const std::string Put = S.Raw("PUT /subido.txt HTTP/1.0\r\nContent-Length: 5\r\n\r\nhola\n");
  EXPECT_EQ(StatusLine(Put), "HTTP/1.1 201 Created") << Put;
  EXPECT_EQ(ReadFile(S.Root.Path() / "subido.txt"), "hola\n");
}

TEST_F(HostCheck, NamesAllowedOnTheCommandLineAndInTheSettingsFileAreServed) {
  WriteFile(S.Settings(), SettingsText({}) + "[tarvelo]\r\nhostspermitidos=nas.casa, Tele.Casa.\r\n");
  ASSERT_TRUE(S.Start({"--upload", "--allow-host", "fotos.lan", "--allow-host=Otro.Lan."})) << S.Proc().Err();
  for (const char* Host : {"fotos.lan", "FOTOS.LAN:8080", "otro.lan", "nas.casa", "tele.casa."})
    EXPECT_EQ(StatusLine(S.Raw(Get("/a.txt", Host))), "HTTP/1.1 200 OK") << Host;
  for (const char* Host : {"fotos.lan.evil.example", "lan", "casa"})
    EXPECT_EQ(StatusLine(S.Raw(Get("/a.txt", Host))), Misdirected) << Host;
  const std::string Put = S.Raw("PUT /de-fotos.txt HTTP/1.1\r\nHost: fotos.lan\r\nContent-Length: 5\r\n"
                                "Connection: close\r\n\r\nhola\n");
  EXPECT_EQ(StatusLine(Put), "HTTP/1.1 201 Created") << Put;
  // Nothing of the run was stored.
  EXPECT_THAT(ReadFile(S.Settings()), Not(HasSubstr("fotos.lan")));
}

TEST_F(HostCheck, ABadAllowedNameIsRefusedBeforeServing) {
  for (const char* Bad : {"fotos.lan:8080", "mal nombre", "a,b", ""}) {
    TRunResult R = RunTarvelo({"--headless", S.Root.Str(), "--settings", S.Settings(), "--allow-host", Bad});
    EXPECT_TRUE(R.Exited(2)) << Bad << ": " << R.Describe();
    EXPECT_THAT(R.Err, HasSubstr("--allow-host")) << Bad;
  }
  TRunResult Window = RunTarvelo({"--add-user", "ana", "--allow-host", "fotos.lan"});
  EXPECT_TRUE(Window.Exited(2)) << Window.Describe();
  EXPECT_THAT(Window.Err, HasSubstr("--allow-host solo vale con --headless"));
}

TEST_F(HostCheck, TheCertificatesNameIsServedOverHttps) {
  testsupport::TempDir Keys;
  const std::string Cert = Keys.Str() + "/nas.crt", Key = Keys.Str() + "/nas.key";
  ASSERT_TRUE(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 2 -subj /CN=nas.casa.example"
                    " -addext subjectAltName=DNS:nas.casa.example,DNS:*.fotos.example,IP:127.0.0.1 -keyout " +
                    Quote(Key) + " -out " + Quote(Cert))
                  .Ok);
  S.Https = true;
  S.CaFile = Cert;
  ASSERT_TRUE(S.Start({"--tls-cert", Cert, "--tls-key", Key})) << S.Proc().Err();
  const std::string Port = std::to_string(S.Port);
  // curl reaches the name on loopback and checks the certificate against it.
  for (const std::string Name : {"nas.casa.example", "album.fotos.example"}) {
    THttpAnswer A = Curl(S, {"--resolve", Name + ":" + Port + ":127.0.0.1", "https://" + Name + ":" + Port + "/a.txt"});
    EXPECT_EQ(A.Status, 200) << Name;
    EXPECT_EQ(A.Body, Secret) << Name;
  }
  // A name the certificate does not hold, sent over a connection it verified by address.
  const std::string Answer = S.Raw(Get("/a.txt", "otro.casa.example"));
  EXPECT_EQ(StatusLine(Answer), Misdirected) << Answer;
  EXPECT_THAT(Answer, Not(HasSubstr(Secret)));
  EXPECT_THAT(Answer, HasSubstr("nas.casa.example"));
}

TEST_F(HostCheck, ABrowserThatReachesUsByAForeignNameSeesOnlyTheRefusal) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  ASSERT_TRUE(S.Start({"-l"})) << S.Proc().Err();
  // The name resolves to this machine, as after a rebinding.
  const std::vector<std::string> Rebound{"--host-resolver-rules=MAP evil.example 127.0.0.1"};
  const std::string Port = std::to_string(S.Port);
  TRunResult Foreign = ChromiumDumpDom("http://evil.example:" + Port + "/", Rebound);
  ASSERT_TRUE(Foreign.Exited(0)) << Foreign.Describe();
  EXPECT_THAT(Foreign.Out, HasSubstr("Nombre no atendido"));
  EXPECT_THAT(Foreign.Out, HasSubstr("inícielo con"));
  EXPECT_THAT(Foreign.Out, Not(HasSubstr("a.txt")));
  TRunResult File = ChromiumDumpDom("http://evil.example:" + Port + "/a.txt", Rebound);
  EXPECT_THAT(File.Out, Not(HasSubstr(Secret))) << File.Describe();
  // The same browser by address gets the listing.
  TRunResult Ours = ChromiumDumpDom(S.Url("/"));
  EXPECT_THAT(Ours.Out, HasSubstr("a.txt")) << Ours.Describe();
}
