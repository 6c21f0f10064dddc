// Connection threads that wait in accept for their next connection once theirs has ended:
// they spare the listener a launch per connection, keep the server's caps, end after the
// idle limit and at the stop, and can be turned off.
#include "EchoServer.h"
#include "IdCustomTCPServer.h"
#include "IdSchedulerOfThread.h"
#include "IdThread.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::LoopbackClient;
using testsupport::RawRequest;
using testsupport::WaitUntil;

namespace {

// The echo server on 127.0.0.1 alone, with a scheduler that counts the threads it makes.
class AcceptingThreadsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Scheduler.ThreadKind = [this](const std::string& AName) {
      ++Made;
      return std::make_unique<TIdThreadWithTask>(nullptr, AName);
    };
    Srv.SetScheduler(&Scheduler);
    Srv.Bindings().Add().IP = "127.0.0.1";
  }
  void TearDown() override {
    Srv.SetActive(false);
    TThread::SetPoolIdleLimit(2000ms);
  }

  // N connections one after another, each ended (the server hangs up) before the next.
  int Sequential(int N) {
    int Good = 0;
    for (int I = 0; I < N; ++I) {
      const int Ended = Srv.Disconnects;
      if (RawRequest(Srv.Port(), "ONE n" + std::to_string(I) + "\r\n") == "n" + std::to_string(I) + "\r\n") ++Good;
      WaitUntil([&] { return Srv.Disconnects > Ended; });
    }
    return Good;
  }

  bool Echoes(LoopbackClient& C, const std::string& Line) {
    C.Send(Line + "\r\n");
    return C.ReceiveUntil("\r\n") == Line + "\r\n";
  }

  TIdSchedulerOfThreadDefault Scheduler;
  std::atomic<int> Made{0};
  TEchoServer Srv;   // destroyed first: it stops before the scheduler it borrows goes
};

} // namespace

TEST_F(AcceptingThreadsTest, SequentialConnectionsAreServedByThreadsThatServedEarlierOnes) {
  Srv.SetActive(true);
  constexpr int Connections = 60;
  EXPECT_EQ(Sequential(Connections), Connections);
  // Without reuse each connection takes the listener's prepared thread and the listener
  // makes the next: one thread per connection, plus the one prepared now.
  EXPECT_LT(Made.load(), Connections / 2) << Made << " threads made for " << Connections << " connections";
  EXPECT_TRUE(WaitUntil([&] { return Srv.ThreadsWaitingInAccept() >= 1; }))
      << Srv.ThreadsWaitingInAccept() << " threads waiting in accept";
  EXPECT_LE(Srv.ThreadsWaitingInAccept(), Srv.IdleAcceptors);
}

TEST_F(AcceptingThreadsTest, WithoutIdleAcceptorsEveryConnectionHasAThreadOfItsOwn) {
  Srv.IdleAcceptors = 0;
  Srv.SetActive(true);
  constexpr int Connections = 20;
  EXPECT_EQ(Sequential(Connections), Connections);
  EXPECT_TRUE(WaitUntil([&] { return Made.load() == Connections + 1; })) << Made << " threads made";
  EXPECT_EQ(Srv.ThreadsWaitingInAccept(), 0);
}

TEST_F(AcceptingThreadsTest, WaitingThreadsEndAfterTheIdleLimitLeavingTheListenerAndItsPreparedThread) {
  TThread::SetPoolIdleLimit(300ms);   // taken by the listening socket when the server starts
  Srv.SetActive(true);
  ASSERT_EQ(Sequential(30), 30);
  auto AtRest = [&] {
    return Srv.ThreadsWaitingInAccept() == 0 && Srv.Scheduler()->BusyYarns.Count() == 1 &&
           TIdThread::EngineThreadCount() == 2;
  };
  EXPECT_TRUE(WaitUntil(AtRest)) << Srv.ThreadsWaitingInAccept() << " waiting, " << Srv.Scheduler()->BusyYarns.Count()
                                 << " yarns, " << TIdThread::EngineThreadCount() << " engine threads";
  EXPECT_EQ(Sequential(3), 3) << "served again after the waiting threads have gone";
}

TEST_F(AcceptingThreadsTest, CapsHoldForConnectionsTakenByWaitingThreads) {
  Srv.MaxConnectionsPerAddress = 3;
  Srv.SetActive(true);
  ASSERT_EQ(Sequential(30), 30);
  ASSERT_TRUE(WaitUntil([&] { return Srv.ThreadsWaitingInAccept() >= 3; }))
      << Srv.ThreadsWaitingInAccept() << " threads waiting";
  std::vector<LoopbackClient> Held;
  for (int I = 0; I < 3; ++I) {
    Held.emplace_back(Srv.Port());
    ASSERT_TRUE(Echoes(Held.back(), "held" + std::to_string(I))) << "held connection " << I;
  }
  EXPECT_EQ(Srv.ConnectionsFrom("127.0.0.1"), 3);
  for (int I = 0; I < 3; ++I) {
    LoopbackClient Over(Srv.Port());
    Over.Send("over\r\n");
    EXPECT_TRUE(Over.PeerClosed()) << "connection " << I << " over the cap was served";
  }
  EXPECT_EQ(Srv.ConnectionsFrom("127.0.0.1"), 3);
  Held.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return Srv.ConnectionsFrom("127.0.0.1") == 2; }))
      << Srv.ConnectionsFrom("127.0.0.1") << " held";
  LoopbackClient Again(Srv.Port());
  EXPECT_TRUE(Echoes(Again, "again")) << "a freed place is taken again";
}

TEST_F(AcceptingThreadsTest, StopEndsThreadsWaitingInAcceptAndARestartServes) {
  Srv.SetActive(true);
  ASSERT_EQ(Sequential(30), 30);
  ASSERT_TRUE(WaitUntil([&] { return Srv.ThreadsWaitingInAccept() >= 1; }));
  LoopbackClient Open(Srv.Port());
  ASSERT_TRUE(Echoes(Open, "open"));
  Srv.SetActive(false);
  EXPECT_TRUE(Open.PeerClosed());
  EXPECT_EQ(Srv.ThreadsWaitingInAccept(), 0);
  EXPECT_TRUE(Srv.Scheduler()->BusyYarns.IsEmpty()) << Srv.Scheduler()->BusyYarns.Count() << " yarns left";
  EXPECT_TRUE(WaitUntil([] { return TIdThread::EngineThreadCount() == 0; }))
      << TIdThread::EngineThreadCount() << " engine threads left";
  Srv.SetActive(true);
  EXPECT_EQ(Sequential(5), 5);
}
