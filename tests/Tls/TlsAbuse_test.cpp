// Clients that misbehave during the handshake cost the TLS server nothing lasting: hundreds
// that stall are served around and freed at the handshake deadline; resets at every stage
// of the handshake leave no connection, descriptor or thread behind, and the server serves on.
#include "TlsTestSupport.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::LoopbackClient;
using testsupport::OpenFdCount;
using testsupport::TempDir;
using testsupport::ThreadCount;
using testsupport::WaitUntil;
using tlstest::TlsClient;

namespace {

// Short, so the clients that stop without resetting are let go soon.
constexpr int DeadlineMs = 2000;

class TlsAbuseTest : public ::testing::Test {
protected:
  void SetUp() override {
    Srv.IOHandler.HandshakeTimeoutMs = DeadlineMs;
    Srv.Server.OnConnect = [this](TIdContext&) { ++Taken; };
    Srv.Server.OnCommandGet = [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Rs) { Rs.ContentText = "sigo aqui"; };
    Srv.Start();
    ASSERT_NE(Srv.Port(), 0);
    // The pool's threads and the library's own state exist before anything is counted.
    ASSERT_TRUE(Served());
    ASSERT_TRUE(WaitUntil([&] { return Srv.LiveConnections() == 0; }));
    FdsBefore = OpenFdCount();
    ThreadsBefore = ThreadCount();
  }

  void TearDown() override { Srv.Stop(); }

  /// A verified client gets its answer.
  bool Served() {
    TlsClient::TOptions O;
    O.CaFile = Pair.CertFile;
    TlsClient Client;
    if (!Client.Connect(Srv.Port(), O)) return false;
    return Client.Get("/").find("\r\n\r\nsigo aqui") != std::string::npos;
  }

  /// Nothing of the misbehaving clients is left in the server once they are gone (threads:
  /// idle pool workers linger a little before they end).
  void ExpectNothingLeft(bool AThreadsToo = true) {
    EXPECT_TRUE(WaitUntil([&] { return Srv.LiveConnections() == 0; })) << Srv.LiveConnections() << " connections left";
    // At most as many: the first client's descriptors may still have been closing when counted.
    EXPECT_TRUE(WaitUntil([&] { return OpenFdCount() <= FdsBefore; }))
        << "descriptors before " << FdsBefore << ", now " << OpenFdCount();
    if (AThreadsToo) {
      EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= ThreadsBefore; }, 30s))
          << "threads before " << ThreadsBefore << ", now " << ThreadCount();
    }
  }

  TempDir Dir;
  tlstest::TPair Pair = tlstest::MakePair(Dir);
  tlstest::TlsHttpServer Srv{Pair.Made};
  const std::string Hello = tlstest::ClientHelloBytes();
  int FdsBefore = 0;
  int ThreadsBefore = 0;
  std::atomic<int> Taken{0};   // connections the server has given a thread
};

} // namespace

TEST_F(TlsAbuseTest, StalledHandshakesAreServedAroundAndFreedAtTheDeadline) {
  ASSERT_GT(Hello.size(), 100u);
  // The real deadline: the server is restarted with it for this test.
  Srv.Stop();
  Srv.IOHandler.HandshakeTimeoutMs = TTlsServerIOHandler().HandshakeTimeoutMs;
  ASSERT_EQ(Srv.IOHandler.HandshakeTimeoutMs, 10000);
  Srv.Server.MaxConnectionsPerAddress = 0;   // every staller from one address, past its cap
  Srv.Start();
  constexpr int Stallers = 300;
  const int TakenBefore = Taken;
  const auto T0 = std::chrono::steady_clock::now();
  std::vector<LoopbackClient> Stalled;
  Stalled.reserve(Stallers);
  for (int I = 0; I < Stallers; ++I) {
    Stalled.emplace_back(Srv.Port());
    // A third send nothing, a third the record header only, a third most of the hello.
    if (I % 3 == 1) Stalled.back().Send(Hello.substr(0, 5));
    if (I % 3 == 2) Stalled.back().Send(Hello.substr(0, Hello.size() - 10));
  }
  // Every one is taken by a thread of its own.
  ASSERT_TRUE(WaitUntil([&] { return Taken - TakenBefore >= Stallers; }, 60s)) << Taken - TakenBefore;
  const size_t Stalling = Srv.LiveConnections();
  std::printf("%d stalled connections taken in %lld ms; %zu still stalling\n", Stallers,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T0).count(),
              Stalling);
  EXPECT_GE(Stalling, size_t(Stallers) * 2 / 3);

  // A normal client is served meanwhile, several times.
  for (int I = 0; I < 5; ++I) EXPECT_TRUE(Served()) << "request " << I << " while " << Stalling << " stall";

  // Past the deadline every stalled connection is closed by the server and its thread freed.
  EXPECT_TRUE(WaitUntil([&] { return Srv.LiveConnections() == 0; }, 30s)) << Srv.LiveConnections() << " still open";
  for (int I = 0; I < Stallers; I += 7) {
    Stalled[size_t(I)].TimeoutMs = 2000;
    EXPECT_TRUE(Stalled[size_t(I)].PeerClosed()) << "client " << I;
  }
  Stalled.clear();
  ExpectNothingLeft();
  EXPECT_TRUE(Served());
}

TEST_F(TlsAbuseTest, ResetsAtEveryStageOfTheHandshakeCostNothing) {
  struct TStage {
    std::string Name;
    std::function<void(LoopbackClient&)> Before;   // what the client does before its reset
  };
  auto WaitForServer = [](LoopbackClient& C) {
    // The server's whole first flight, or as much as comes within a moment.
    std::string Got;
    char Buf[4096];
    while (tlstest::WaitReadable(C.Fd(), Got.empty() ? 2000 : 100)) {
      ssize_t N = ::recv(C.Fd(), Buf, sizeof Buf, 0);
      if (N <= 0) break;
      Got.append(Buf, size_t(N));
    }
    ASSERT_GT(Got.size(), 100u) << "the server answered the hello";
    ASSERT_EQ(uint8_t(Got[0]), 0x16) << "with a handshake record";
  };
  const TStage Stages[] = {
      {"right after connecting", [](LoopbackClient&) {}},
      {"after one byte", [&](LoopbackClient& C) { C.Send(Hello.substr(0, 1)); }},
      {"after the record header", [&](LoopbackClient& C) { C.Send(Hello.substr(0, 5)); }},
      {"after half the hello", [&](LoopbackClient& C) { C.Send(Hello.substr(0, Hello.size() / 2)); }},
      {"after the whole hello", [&](LoopbackClient& C) { C.Send(Hello); }},
      {"after the server's flight",
       [&](LoopbackClient& C) {
         C.Send(Hello);
         WaitForServer(C);
       }},
      {"after a broken record", [&](LoopbackClient& C) { C.Send(std::string("\x16\x03\x01\x00\x08garbage!", 13)); }},
  };
  for (const auto& Stage : Stages) {
    SCOPED_TRACE(Stage.Name);
    for (int I = 0; I < 20; ++I) {
      LoopbackClient C(Srv.Port());
      Stage.Before(C);
      C.Reset();
    }
    EXPECT_TRUE(Served());
    ExpectNothingLeft(false);
  }

  // After a finished handshake, before and in the middle of a request.
  for (int I = 0; I < 20; ++I) {
    TlsClient::TOptions O;
    O.CaFile = Pair.CertFile;
    TlsClient Client(Srv.Port(), O);
    if (I % 2) Client.Send("GET / HTTP/1.1\r\nHo");
    linger L{1, 0};
    ::setsockopt(Client.Fd(), SOL_SOCKET, SO_LINGER, &L, sizeof L);
    Client.Close();
  }
  EXPECT_TRUE(Served());
  ExpectNothingLeft();
}

TEST_F(TlsAbuseTest, ClientsThatLeaveCleanlyMidHandshakeCostNothingEither) {
  for (int I = 0; I < 30; ++I) {
    LoopbackClient C(Srv.Port());
    if (I % 3 == 1) C.Send(Hello.substr(0, 20));
    if (I % 3 == 2) C.Send(Hello);
    C.ShutdownWrite();
    C.TimeoutMs = 3000;
    EXPECT_TRUE(C.PeerClosed()) << "the server closes as soon as the client has gone";
  }
  EXPECT_TRUE(Served());
  ExpectNothingLeft();
}
