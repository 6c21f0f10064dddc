// The engine's HTTP server over TLS, against real clients on loopback: curl and openssl
// verify the made certificate; only TLS 1.2 and 1.3 with ECDHE and AEAD are agreed, in the
// server's order; sessions resume; renegotiation is refused; a plain HTTP request is told
// to use https; everything above the I/O handler works as over plain TCP; the stop wakes
// connections in the middle of a handshake.
#include "TlsTestSupport.h"

#include <filesystem>
#include <future>
#include <openssl/ssl.h>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::LoopbackClient;
using testsupport::TempDir;
using testsupport::WaitUntil;
using tlstest::RunCommand;
using tlstest::TlsClient;

namespace {

std::string Body(const std::string& AAnswer) {
  auto At = AAnswer.find("\r\n\r\n");
  return At == std::string::npos ? std::string() : AAnswer.substr(At + 4);
}

class TlsServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Content.resize(300 * 1024 + 7);
    std::mt19937 Random(7);
    for (char& C : Content) C = char(Random());
    FilePath = Dir.Write("datos.bin", Content).string();
    Srv.Server.OnCommandGet = [this](TIdContext& AContext, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      auto* Tls = dynamic_cast<TTlsIOHandler*>(AContext.Connection().IOHandler());
      if (Rq.Document == "/hola") {
        Rs.ContentText = "hola desde TLS";
      } else if (Rq.Document == "/datos.bin") {
        Rs.ContentStream = std::make_unique<TFileStream>(FilePath, TFileStream::fmOpenRead);
      } else if (Rq.Document == "/lento") {
        std::this_thread::sleep_for(300ms);   // the client has left by the time this answers
        Rs.ContentText = "tarde";
      } else if (Rq.Document == "/sesion" && Tls) {
        Rs.ContentText = Tls->Protocol() + " " + Tls->Cipher() + (Tls->SessionReused() ? " reused" : " new");
      } else {
        Rs.AssignStatus(404);
        Rs.ContentText = "no";
      }
    };
    Srv.Start();
    ASSERT_NE(Srv.Port(), 0);
  }

  TlsClient::TOptions Verified() const {
    TlsClient::TOptions O;
    O.CaFile = Pair.CertFile;
    return O;
  }
  std::string Url(const std::string& AHost, const std::string& APath) const {
    return "https://" + AHost + ":" + std::to_string(Srv.Port()) + APath;
  }

  void TearDown() override { Srv.Stop(); }

  TempDir Dir;
  tlstest::TPair Pair = tlstest::MakePair(Dir);
  std::string Content;
  std::string FilePath;
  tlstest::TlsHttpServer Srv{Pair.Made};   // stopped before what its handler reads is gone
};

} // namespace

// ---------------------------------------------------------------------------
// Real clients verify the made certificate

TEST_F(TlsServerTest, CurlVerifiesTheMadeCertificateAtEveryNameItCarries) {
  for (const std::string Host : {"127.0.0.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(Host);
    auto R = RunCommand("curl -sS --cacert " + Pair.CertFile + " " + Url(Host, "/hola"));
    EXPECT_EQ(R.Status, 0) << R.Output;
    EXPECT_EQ(R.Output, "hola desde TLS");
  }
  // A whole file, compared byte for byte.
  const std::string Copy = Dir.Str() + "/copia.bin";
  auto R = RunCommand("curl -sS --cacert " + Pair.CertFile + " -o " + Copy + " " + Url("127.0.0.1", "/datos.bin") +
                      " && cmp " + Copy + " " + FilePath);
  EXPECT_EQ(R.Status, 0) << R.Output;
}

TEST_F(TlsServerTest, CurlRefusesAnotherCertificateAndAnotherName) {
  auto Other = tlstest::MakePair(Dir, "otro");
  auto R = RunCommand("curl -sS --cacert " + Other.CertFile + " " + Url("127.0.0.1", "/hola"));
  EXPECT_EQ(R.Status, 60) << R.Output;   // the peer could not be verified
  R = RunCommand("curl -sS --cacert " + Pair.CertFile + " --resolve otro.example:" + std::to_string(Srv.Port()) +
                 ":127.0.0.1 " + Url("otro.example", "/hola"));
  EXPECT_EQ(R.Status, 60) << R.Output;
  EXPECT_THAT(R.Output, HasSubstr("otro.example"));
  // The server is none the worse.
  EXPECT_EQ(Body(TlsClient(Srv.Port(), Verified()).Get("/hola")), "hola desde TLS");
}

TEST_F(TlsServerTest, OpensslClientIsServedAndVerifies) {
  auto R = RunCommand("printf \"GET /hola HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n\" | "
                      "openssl s_client -connect 127.0.0.1:" + std::to_string(Srv.Port()) + " -CAfile " +
                      Pair.CertFile + " -verify_return_error -verify_ip 127.0.0.1 -quiet");
  EXPECT_EQ(R.Status, 0) << R.Output;
  EXPECT_THAT(R.Output, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(R.Output, HasSubstr("hola desde TLS"));
}

// ---------------------------------------------------------------------------
// Protocol versions and ciphers

TEST_F(TlsServerTest, OnlyTls12And13AreAgreed) {
  struct TCase {
    std::string Flag;
    bool Agreed;
    std::string Protocol;
  };
  const TCase Cases[] = {{"-tls1_3", true, "TLSv1.3"},
                         {"-tls1_2", true, "TLSv1.2"},
                         {"-tls1_1", false, ""},
                         {"-tls1", false, ""}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Flag);
    // The client's own floor is lowered, so a refusal can only be the server's.
    auto R = RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(Srv.Port()) + " " + C.Flag +
                        " -cipher DEFAULT@SECLEVEL=0 -CAfile " + Pair.CertFile + " -verify_return_error </dev/null");
    if (C.Agreed) {
      EXPECT_EQ(R.Status, 0) << R.Output;
      EXPECT_THAT(R.Output, HasSubstr("New, " + C.Protocol + ", Cipher is "));
    } else {
      EXPECT_NE(R.Status, 0) << R.Output;
      EXPECT_THAT(R.Output, HasSubstr("alert protocol version")) << "refused by the server, not by the client";
    }
  }
  EXPECT_EQ(Body(TlsClient(Srv.Port(), Verified()).Get("/hola")), "hola desde TLS");
}

TEST_F(TlsServerTest, Tls12TakesOnlyEcdheWithAeadInTheServersOrder) {
  struct TCase {
    std::string Offered;
    std::string Agreed;   // empty: refused
  };
  const TCase Cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      // The client's first choice loses to the server's.
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-AES128-SHA", ""},
      {"ECDHE-ECDSA-AES256-SHA384", ""},
      {"AES128-GCM-SHA256", ""},
      {"DHE-RSA-AES128-GCM-SHA256", ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Offered);
    TlsClient::TOptions O = Verified();
    O.MaxVersion = TLS1_2_VERSION;
    O.Ciphers = C.Offered + ":@SECLEVEL=0";
    TlsClient Client;
    const bool Agreed = Client.Connect(Srv.Port(), O);
    EXPECT_EQ(Agreed, !C.Agreed.empty()) << Client.Error;
    if (Agreed) {
      EXPECT_EQ(Client.CipherName(), C.Agreed);
      EXPECT_EQ(Body(Client.Get("/sesion")), "TLSv1.2 " + C.Agreed + " new");
    }
  }
}

TEST_F(TlsServerTest, SessionsResumeWithBothVersions) {
  for (const int Version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(Version);
    TlsClient::TOptions O = Verified();
    O.MinVersion = O.MaxVersion = Version;
    SSL_SESSION* Session = nullptr;
    {
      TlsClient First(Srv.Port(), O);
      EXPECT_THAT(Body(First.Get("/sesion")), testing::EndsWith(" new"));   // TLS 1.3 tickets come after the handshake
      Session = First.TakeSession();
    }
    ASSERT_NE(Session, nullptr);
    O.Resume = Session;
    TlsClient Second(Srv.Port(), O);
    EXPECT_TRUE(Second.Reused());
    EXPECT_THAT(Body(Second.Get("/sesion")), testing::EndsWith(" reused"));
    SSL_SESSION_free(Session);
  }
}

TEST_F(TlsServerTest, RenegotiationIsRefused) {
  TlsClient::TOptions O = Verified();
  O.MaxVersion = TLS1_2_VERSION;
  TlsClient Client(Srv.Port(), O);
  SSL* Ssl = Client.Handle();
  ASSERT_EQ(SSL_renegotiate(Ssl), 1);
  EXPECT_NE(SSL_do_handshake(Ssl), 1) << "the server took part in a renegotiation";
  ERR_clear_error();
  EXPECT_EQ(Body(TlsClient(Srv.Port(), Verified()).Get("/hola")), "hola desde TLS");
}

// ---------------------------------------------------------------------------
// Everything above the I/O handler, unchanged

TEST_F(TlsServerTest, KeptAliveConnectionCarriesSeveralRequestsAndBodies) {
  Srv.Server.KeepAlive = true;
  TlsClient Client(Srv.Port(), Verified());
  for (int I = 0; I < 3; ++I) {
    SCOPED_TRACE(I);
    Client.Send("GET /datos.bin HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
    const std::string Head = Client.ReceiveUntil("\r\n\r\n");
    ASSERT_THAT(Head, StartsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_THAT(Head, HasSubstr("Content-Length: " + std::to_string(Content.size()) + "\r\n"));
    std::string Got(Content.size(), '\0');
    size_t Done = 0;
    while (Done < Got.size()) {
      size_t N = Client.Read(Got.data() + Done, Got.size() - Done);
      ASSERT_GT(N, 0u) << Client.Error;
      Done += N;
    }
    EXPECT_TRUE(Got == Content);
  }
  // A request split into single bytes, each its own record.
  const std::string Request = "GET /hola HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  for (char C : Request) Client.Send(std::string(1, C));
  EXPECT_EQ(Body(Client.ReceiveAll()), "hola desde TLS");
}

TEST_F(TlsServerTest, HeaderAndSmallBodyLeaveInOneRecord) {
  // A small answer is one TLS record, not one for the header block and one for the body.
  TlsClient Client(Srv.Port(), Verified());
  Client.Send("GET /hola HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  char Buf[16384];
  const size_t N = Client.Read(Buf, sizeof Buf);
  const std::string First(Buf, N);
  EXPECT_THAT(First, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(First, testing::EndsWith("\r\n\r\nhola desde TLS"));
}

/// Threads of this process with a SIGPIPE waiting (blocked on connection threads, so a
/// pending one would stay with a pooled thread).
int ThreadsWithSigPipePending() {
  int Count = 0;
  for (const auto& Task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string Status = testsupport::ReadFile(Task.path() / "status");
    const auto At = Status.find("\nSigPnd:");
    if (At == std::string::npos) continue;
    const unsigned long long Pending = std::stoull(Status.substr(At + 8), nullptr, 16);
    if (Pending & (1ull << (SIGPIPE - 1))) ++Count;
  }
  return Count;
}

TEST_F(TlsServerTest, AClientThatResetsLeavesNoSigPipeWaitingOnAThread) {
  // A reset read by the server makes its close_notify meet a closed pipe (or the answer meet
  // the reset): the signal that raises must be taken on the connection's own thread, not left
  // pending for the next connection it serves.
  Srv.Server.KeepAlive = true;
  auto Reset = [](TlsClient& AClient) {
    const linger Abort{1, 0};
    ::setsockopt(AClient.Fd(), SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
    AClient.Close();
  };
  for (int I = 0; I < 5; ++I) {
    SCOPED_TRACE(I);
    // Gone before the answer.
    TlsClient Early(Srv.Port(), Verified());
    Early.Send("GET /lento HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    Reset(Early);
    // Gone after the answer, while the server waits for the next request.
    TlsClient Late(Srv.Port(), Verified());
    Late.Send("GET /hola HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_THAT(Late.ReceiveUntil("hola desde TLS"), HasSubstr("hola desde TLS"));
    Reset(Late);
  }
  ASSERT_TRUE(WaitUntil([&] { return Srv.LiveConnections() == 0; }, 10s));
  EXPECT_EQ(ThreadsWithSigPipePending(), 0);
  EXPECT_EQ(Body(TlsClient(Srv.Port(), Verified()).Get("/hola")), "hola desde TLS");
}

// ---------------------------------------------------------------------------
// Plain HTTP on the TLS port

TEST_F(TlsServerTest, PlainHttpIsToldToUseHttpsAndClosedWithinASecond) {
  const std::string Inputs[] = {"GET /hola HTTP/1.1\r\nHost: localhost\r\n\r\n", "HEAD / HTTP/1.0\r\n\r\n",
                                "\r\n", std::string("\x80\x01\x03", 3)};
  for (const auto& Input : Inputs) {
    SCOPED_TRACE(testing::PrintToString(Input));
    LoopbackClient C(Srv.Port());
    C.TimeoutMs = 1000;
    C.Send(Input);
    const std::string Answer = C.ReceiveUntil("https://");
    EXPECT_THAT(Answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(Answer, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(Body(Answer), "Este servidor usa HTTPS: abra la dirección con https://");
    EXPECT_TRUE(C.PeerClosed()) << "closed within a second of the answer";
  }
  // curl speaking plain HTTP gets the same answer.
  auto R = RunCommand("curl -sS -i http://127.0.0.1:" + std::to_string(Srv.Port()) + "/hola");
  EXPECT_THAT(R.Output, StartsWith("HTTP/1.1 400 Bad Request"));
  EXPECT_EQ(Body(TlsClient(Srv.Port(), Verified()).Get("/hola")), "hola desde TLS");
  EXPECT_TRUE(WaitUntil([&] { return Srv.LiveConnections() == 0; }));
}

// ---------------------------------------------------------------------------
// The stop

TEST_F(TlsServerTest, StopWakesConnectionsWaitingInAndAfterTheHandshake) {
  Srv.Stop();
  Srv.IOHandler.HandshakeTimeoutMs = 0;   // no deadline: only the stop can end these
  Srv.Start();
  const std::string Hello = tlstest::ClientHelloBytes();
  std::vector<LoopbackClient> Stalled;
  for (int I = 0; I < 20; ++I) Stalled.emplace_back(Srv.Port());                // nothing sent
  for (int I = 0; I < 10; ++I) Stalled.emplace_back(Srv.Port()).Send(Hello.substr(0, 40));   // half a hello
  std::vector<std::unique_ptr<TlsClient>> Idle;                                // handshake done, no request
  for (int I = 0; I < 5; ++I) Idle.push_back(std::make_unique<TlsClient>(Srv.Port(), Verified()));
  ASSERT_TRUE(WaitUntil([&] { return Srv.LiveConnections() == 35; })) << Srv.LiveConnections();

  auto Stopped = std::async(std::launch::async, [&] { Srv.Stop(); });
  if (Stopped.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not return: a connection thread was not woken";
    std::abort();
  }
  EXPECT_EQ(Srv.LiveConnections(), 0u);
  for (auto& C : Stalled) EXPECT_TRUE(C.PeerClosed());
}
