// The TCP server end to end over loopback with a line server: start, stop and restart,
// bind failures, IPv6, the prepared listener thread, how connections end, and what is left
// after a stop or after many connections (nothing).
#include "IdCustomTCPServer.h"
#include "IdListenerThread.h"
#include "TestSupport.h"
#include "support/EchoServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <iostream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testsupport::LoopbackClient;
using testsupport::OpenFdCount;
using testsupport::RawRequest;
using testsupport::ResidentKiB;
using testsupport::ThreadCount;
using testsupport::WaitUntil;

namespace {

// A socket of our own holding a port, without address reuse, so nobody else can bind it.
class TPortHolder {
public:
  TPortHolder(bool AIPv6, uint16_t APort, bool AListen = true) {
    Fd = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int R;
    if (AIPv6) {
      int One = 1;
      ::setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &One, sizeof One);
      sockaddr_in6 A{};
      A.sin6_family = AF_INET6;
      A.sin6_port = htons(APort);
      A.sin6_addr = in6addr_any;
      R = ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
    } else {
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_port = htons(APort);
      A.sin_addr.s_addr = htonl(INADDR_ANY);
      R = ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
    }
    if (R == 0 && AListen) R = ::listen(Fd, 4);
    Ok = R == 0;
    sockaddr_storage S{};
    socklen_t Len = sizeof S;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&S), &Len);
    Port = ntohs(S.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(S).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(S).sin_port);
  }
  ~TPortHolder() { Release(); }
  void Release() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
  int Fd = -1;
  bool Ok = false;
  uint16_t Port = 0;
};

bool HasIPv6() { return SocketStack().HasIPv6(); }

bool Accepts(uint16_t Port, bool IPv6 = false) {
  LoopbackClient C;
  return C.Connect(Port, IPv6);
}

std::string Exchange(LoopbackClient& C, const std::string& Line) {
  C.Send(Line + "\r\n");
  std::string Got = C.ReceiveUntil("\r\n");
  return Got.size() >= 2 ? Got.substr(0, Got.size() - 2) : Got;
}

double MsSince(std::chrono::steady_clock::time_point T0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T0).count();
}

class TCPServerTest : public ::testing::Test {
protected:
  TEchoServer Srv;
};

} // namespace

// ---------------------------------------------------------------------------
// Start, stop, restart

TEST_F(TCPServerTest, StartServesEchoesAndStopReleasesThePort) {
  Srv.SetActive(true);
  ASSERT_TRUE(Srv.Active());
  const uint16_t Port = Srv.Port();
  ASSERT_NE(Port, 0);
  auto& B = *Srv.ListeningBindings();
  ASSERT_EQ(B.Count(), HasIPv6() ? 2 : 1);
  EXPECT_EQ(B[0].IPVersion(), Id_IPv4);
  EXPECT_EQ(B[0].IP, "0.0.0.0");
  if (HasIPv6()) {
    EXPECT_EQ(B[1].IPVersion(), Id_IPv6);
    EXPECT_EQ(B[1].Port, Port) << "both bindings share the port";
  }
  EXPECT_EQ(Srv.ListenerCount(), B.Count());
  EXPECT_TRUE(Srv.Bindings().Count() == 0) << "the activation's bindings are its own";
  EXPECT_TRUE(Srv.SchedulerIsImplicit());
  EXPECT_EQ(Srv.Scheduler()->Name, "EcoScheduler");

  LoopbackClient C(Port);
  EXPECT_EQ(Exchange(C, "hola"), "hola");
  EXPECT_EQ(Exchange(C, ""), "");
  EXPECT_EQ(Exchange(C, "QUIT"), "BYE");
  EXPECT_TRUE(C.PeerClosed());

  Srv.SetActive(false);
  EXPECT_FALSE(Srv.Active());
  EXPECT_EQ(Srv.ListenerCount(), 0);
  EXPECT_EQ(Srv.Scheduler(), nullptr) << "the implicit scheduler goes with the stop";
  EXPECT_NE(Srv.IOHandler(), nullptr) << "the implicit I/O handler stays for the next start";
  EXPECT_FALSE(Accepts(Port));
}

TEST_F(TCPServerTest, RestartListensOnTheNewDefaultPort) {
  Srv.SetActive(true);
  const uint16_t First = Srv.Port();
  Srv.SetActive(false);

  uint16_t Next;
  {
    TPortHolder Probe(false, 0, false); // a port the system considers free just now
    Next = Probe.Port;
  }
  Srv.SetDefaultPort(Next);
  Srv.SetActive(true);
  EXPECT_EQ(Srv.Port(), Next);
  EXPECT_NE(Srv.Port(), First);
  EXPECT_FALSE(Accepts(First));
  LoopbackClient C(Next);
  EXPECT_EQ(Exchange(C, "again"), "again");
  if (HasIPv6()) {
    LoopbackClient C6(Next, true);
    EXPECT_EQ(Exchange(C6, "six"), "six");
  }

  // The same port again right after a stop: connections the server closed sit in TIME_WAIT.
  Srv.SetActive(false);
  Srv.SetActive(true);
  EXPECT_EQ(Srv.Port(), Next);
}

TEST_F(TCPServerTest, SettingActiveToItsCurrentValueDoesNothing) {
  Srv.SetActive(false);
  EXPECT_FALSE(Srv.Active());
  Srv.SetActive(true);
  const uint16_t Port = Srv.Port();
  TIdScheduler* Scheduler = Srv.Scheduler();
  Srv.SetActive(true);
  EXPECT_EQ(Srv.Port(), Port);
  EXPECT_EQ(Srv.Scheduler(), Scheduler);
  EXPECT_EQ(Srv.ListenerCount(), HasIPv6() ? 2 : 1);
}

TEST_F(TCPServerTest, WhileLoadingActiveIsOnlyRecorded) {
  Srv.BeginLoading();
  Srv.SetActive(true);
  EXPECT_FALSE(Srv.Active());
  Srv.Loaded();
  EXPECT_TRUE(Srv.Active());
  EXPECT_TRUE(Accepts(Srv.Port()));
}

TEST_F(TCPServerTest, SchedulerCannotChangeWhileActive) {
  TIdSchedulerOfThreadDefault Other;
  Srv.SetActive(true);
  try {
    Srv.SetScheduler(&Other);
    FAIL() << "no exception";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message, "Cannot change the scheduler while the server is Active.");
  }
  Srv.SetActive(false);
  Srv.SetScheduler(&Other); // a borrowed scheduler is used and kept
  Srv.SetActive(true);
  EXPECT_EQ(Srv.Scheduler(), &Other);
  EXPECT_EQ(Srv.IOHandler()->Scheduler(), &Other);
  LoopbackClient C(Srv.Port());
  EXPECT_EQ(Exchange(C, "borrowed"), "borrowed");
  C.Close();
  Srv.SetActive(false);
  EXPECT_EQ(Srv.Scheduler(), &Other);
  EXPECT_TRUE(Other.BusyYarns.IsEmpty());
  Srv.SetScheduler(nullptr);
}

TEST_F(TCPServerTest, ABorrowedSchedulerDestroyedElsewhereIsForgotten) {
  {
    TIdSchedulerOfThreadDefault Borrowed;
    Srv.SetScheduler(&Borrowed);
    Srv.SetActive(true);
    Srv.SetActive(false);
    EXPECT_EQ(Srv.Scheduler(), &Borrowed);
  }
  EXPECT_EQ(Srv.Scheduler(), nullptr);
  EXPECT_EQ(Srv.IOHandler()->Scheduler(), nullptr);
  Srv.SetActive(true); // an implicit one is made again
  EXPECT_TRUE(Srv.SchedulerIsImplicit());
  LoopbackClient C(Srv.Port());
  EXPECT_EQ(Exchange(C, "ok"), "ok");
}

// ---------------------------------------------------------------------------
// Bind failures

TEST_F(TCPServerTest, PortInUseFailsLeavesTheServerInactiveAndCanBeRetried) {
  TPortHolder Holder(false, 0);
  ASSERT_TRUE(Holder.Ok);
  const int FdsBefore = OpenFdCount();
  Srv.SetDefaultPort(Holder.Port);
  try {
    Srv.SetActive(true);
    FAIL() << "no exception";
  } catch (const EIdCouldNotBindSocket& E) {
    EXPECT_EQ(E.Message, "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(Srv.Active());
  EXPECT_EQ(Srv.ListenerCount(), 0);
  EXPECT_EQ(Srv.Scheduler(), nullptr);
  EXPECT_EQ(OpenFdCount(), FdsBefore) << "no socket of the failed start is left open";

  Holder.Release();
  Srv.SetActive(true);
  EXPECT_TRUE(Srv.Active());
  EXPECT_EQ(Srv.Port(), Holder.Port);
  LoopbackClient C(Holder.Port);
  EXPECT_EQ(Exchange(C, "free now"), "free now");
}

TEST_F(TCPServerTest, PortsAbove65535FailLikeAPortInUse) {
  for (int Port : {65536, 99999}) {
    SCOPED_TRACE(Port);
    Srv.SetDefaultPort(Port);
    try {
      Srv.SetActive(true);
      FAIL() << "no exception";
    } catch (const EIdCouldNotBindSocket& E) {
      EXPECT_EQ(E.Message, "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(Srv.Active());
  }
  Srv.SetDefaultPort(0);
  Srv.SetActive(true);
  EXPECT_TRUE(Srv.Active());
}

TEST_F(TCPServerTest, AFailingIPv6BindingFailsTheWholeStart) {
  if (!HasIPv6()) GTEST_SKIP() << "no IPv6 on this machine";
  TPortHolder Holder6(true, 0);
  ASSERT_TRUE(Holder6.Ok);
  {
    TPortHolder Probe(false, Holder6.Port, false);
    if (!Probe.Ok) GTEST_SKIP() << "the IPv4 side of the port is taken by somebody else";
  }
  Srv.SetDefaultPort(Holder6.Port);
  EXPECT_THROW(Srv.SetActive(true), EIdCouldNotBindSocket);
  EXPECT_FALSE(Srv.Active());
  EXPECT_FALSE(Accepts(Holder6.Port)) << "the IPv4 binding that did bind was closed again";
  Holder6.Release();
  Srv.SetActive(true);
  EXPECT_TRUE(Accepts(Holder6.Port, true));
}

// ---------------------------------------------------------------------------
// Connections

TEST_F(TCPServerTest, IPv6PeerTextIsEightFullGroups) {
  if (!HasIPv6()) GTEST_SKIP() << "no IPv6 on this machine";
  Srv.SetActive(true);
  LoopbackClient C6(Srv.Port(), true);
  EXPECT_EQ(Exchange(C6, "PEER"), "0:0:0:0:0:0:0:1");
  LoopbackClient C4(Srv.Port());
  EXPECT_EQ(Exchange(C4, "PEER"), "127.0.0.1");
}

TEST_F(TCPServerTest, EachListenerHoldsOnePreparedThreadThatNeverRuns) {
  Srv.SetActive(true);
  TIdScheduler* S = Srv.Scheduler();
  const size_t Listeners = size_t(Srv.ListenerCount());
  ASSERT_TRUE(WaitUntil([&] { return S->BusyYarns.Count() == Listeners; }));
  {
    auto Busy = S->BusyYarns.LockList();
    for (TIdYarn* Y : Busy.Items) EXPECT_TRUE(static_cast<TIdYarnOfThread*>(Y)->YarnThread->Suspended());
  }
  LoopbackClient C(Srv.Port());
  EXPECT_EQ(Exchange(C, "x"), "x");
  // One running connection thread, and the listener has prepared the next one.
  EXPECT_TRUE(WaitUntil([&] { return S->BusyYarns.Count() == Listeners + 1; }));
  EXPECT_EQ(Srv.Connects, 1);
}

TEST_F(TCPServerTest, ConnectionsEndQuietlyAndLeaveNothing) {
  Srv.SetActive(true);
  const uint16_t Port = Srv.Port();
  struct Case {
    const char* Name;
    std::function<void(LoopbackClient&)> Client;
  };
  const std::vector<Case> Cases{
      {"server hangs up", [](LoopbackClient& C) { EXPECT_EQ(Exchange(C, "QUIT"), "BYE"); }},
      {"pass raises", [](LoopbackClient& C) { C.Send("THROW\r\n"); }},
      {"peer closes", [](LoopbackClient& C) { C.ShutdownWrite(); }},
      {"peer resets", [](LoopbackClient& C) { EXPECT_EQ(Exchange(C, "x"), "x"); C.Reset(); }},
      {"peer closes mid-line", [](LoopbackClient& C) { C.Send("no line end"); C.ShutdownWrite(); }},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const int Before = Srv.Disconnects;
    LoopbackClient C(Port);
    K.Client(C);
    if (C.Fd() >= 0) {
      EXPECT_TRUE(C.PeerClosed());
    }
    EXPECT_TRUE(WaitUntil([&] { return Srv.Disconnects == Before + 1; }));
    EXPECT_TRUE(WaitUntil([&] { return Srv.LiveContexts().IsEmpty(); }));
  }
  // Others are served all along.
  LoopbackClient C(Port);
  EXPECT_EQ(Exchange(C, "still here"), "still here");
}

TEST_F(TCPServerTest, TerminateAndWaitForOnAConnectionThreadIsRefused) {
  Srv.SetActive(true);
  LoopbackClient C(Srv.Port());
  EXPECT_EQ(Exchange(C, "TAWF"), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  EXPECT_EQ(Exchange(C, "after"), "after");
}

TEST_F(TCPServerTest, TenSimultaneousConnectionsHaveTenThreads) {
  Srv.SetActive(true);
  std::vector<LoopbackClient> Clients;
  for (int I = 0; I < 10; ++I) Clients.emplace_back(Srv.Port());
  for (int I = 0; I < 10; ++I) EXPECT_EQ(Exchange(Clients[size_t(I)], "n" + std::to_string(I)), "n" + std::to_string(I));
  EXPECT_EQ(Srv.LiveContexts().Count(), 10u);
  const size_t Expected = 10u + size_t(Srv.ListenerCount()); // plus each listener's prepared one
  EXPECT_TRUE(WaitUntil([&] { return Srv.Scheduler()->BusyYarns.Count() == Expected; }));
}

TEST(TCPServerBase, OnExecuteServesAndWithoutItTheConnectionEnds) {
  TIdCustomTCPServer Srv;
  Srv.SetDefaultPort(0);
  Srv.OnExecute = [](TIdContext& C) {
    auto& IO = *C.Connection().IOHandler();
    IO.WriteTextLine("[" + IO.ReadLine() + "]");
  };
  Srv.SetActive(true);
  const uint16_t Port = uint16_t((*Srv.ListeningBindings())[0].Port);
  {
    LoopbackClient C(Port);
    EXPECT_EQ(Exchange(C, "a"), "[a]");
    EXPECT_EQ(Exchange(C, "b"), "[b]") << "the pass repeats while the connection is open";
  }
  Srv.SetActive(false);
  Srv.OnExecute = nullptr;
  Srv.SetActive(true);
  LoopbackClient C(uint16_t((*Srv.ListeningBindings())[0].Port));
  EXPECT_TRUE(C.PeerClosed()) << "nothing to do: the connection ends instead of spinning";
}

TEST(TCPServerBase, MaxConnectionsClosesTheExtraConnectionAtOnce) {
  struct TLimited : TEchoServer {
    ~TLimited() override { SetActive(false); } // the most derived class stops the server
    std::atomic<int> Refused{0};
    void MaxConnectionsHook(TIdIOHandler&) override { ++Refused; }
  } Srv;
  Srv.MaxConnections = 1;
  Srv.SetActive(true);
  LoopbackClient First(Srv.Port());
  EXPECT_EQ(Exchange(First, "in"), "in");
  LoopbackClient Second(Srv.Port());
  EXPECT_EQ(Second.ReceiveAll(), "");
  EXPECT_EQ(Srv.Refused, 1);
  EXPECT_EQ(Exchange(First, "still in"), "still in");
}

// ---------------------------------------------------------------------------
// Stopping with connections, and leaks

TEST_F(TCPServerTest, StopWithIdleConnectionsAndATransferEndsEverything) {
  const int FdsBefore = OpenFdCount();
  const int ThreadsBefore = ThreadCount();
  Srv.SetActive(true);
  const uint16_t Port = Srv.Port();
  constexpr int Idle = 100;
  std::vector<LoopbackClient> Clients;
  for (int I = 0; I < Idle; ++I) Clients.emplace_back(Port);
  LoopbackClient Transfer(Port);
  Transfer.Send("BIG 4000000000\r\n"); // never read: the server blocks writing
  ASSERT_TRUE(WaitUntil([&] { return Srv.LiveContexts().Count() == size_t(Idle + 1); }));
  ASSERT_TRUE(WaitUntil([&] { return Srv.BigWrites > 0; }));
  std::this_thread::sleep_for(100ms); // let the writer fill the socket buffers and block
  const int Written = Srv.BigWrites;

  const auto T0 = std::chrono::steady_clock::now();
  Srv.SetActive(false);
  const double StopMs = MsSince(T0);
  std::cout << "[ figures  ] stop with " << Idle << " idle connections and one transfer ("
            << Written << " pieces of 64 KiB written): " << StopMs << " ms\n";
  RecordProperty("StopMs", std::to_string(StopMs));

  EXPECT_FALSE(Srv.Active());
  EXPECT_TRUE(Srv.LiveContexts().IsEmpty()) << "no context outlives the stop";
  EXPECT_EQ(Srv.ListenerCount(), 0);
  EXPECT_EQ(Srv.Disconnects, Idle + 1);
  EXPECT_LT(Srv.BigWrites, 4000000000 / 65536) << "the transfer was cut short";
  for (int I = 0; I < Idle; I += 33) EXPECT_TRUE(Clients[size_t(I)].PeerClosed());
  Clients.clear();
  Transfer.Close();
  EXPECT_TRUE(WaitUntil([&] { return OpenFdCount() == FdsBefore; }))
      << "descriptors before " << FdsBefore << ", now " << OpenFdCount();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= ThreadsBefore; }, 30s))
      << "threads before " << ThreadsBefore << ", now " << ThreadCount();
}

TEST_F(TCPServerTest, ManySequentialConnectionsLeaveNoDescriptorOrThread) {
  Srv.SetActive(true);
  const uint16_t Port = Srv.Port();
  EXPECT_EQ(RawRequest(Port, "ONE warm\r\n"), "warm\r\n");
  ASSERT_TRUE(WaitUntil([&] { return Srv.LiveContexts().IsEmpty(); }));
  const int FdsBefore = OpenFdCount();
  const int ThreadsBefore = ThreadCount();
  const int EngineBefore = TIdThread::EngineThreadCount();

  constexpr int Connections = 5000;
  int Good = 0;
  const auto T0 = std::chrono::steady_clock::now();
  for (int I = 0; I < Connections; ++I) {
    if (I % 500 == 250) {
      LoopbackClient Rude(Port); // some peers reset at once; the listener keeps accepting
      Rude.Reset();
    }
    const std::string Text = "c" + std::to_string(I);
    Good += RawRequest(Port, "ONE " + Text + "\r\n") == Text + "\r\n";
  }
  const double Ms = MsSince(T0);
  std::cout << "[ figures  ] " << Connections << " sequential connections in " << Ms << " ms ("
            << Connections * 1000.0 / Ms << " per second)\n";
  EXPECT_EQ(Good, Connections);
  EXPECT_TRUE(WaitUntil([&] { return Srv.LiveContexts().IsEmpty(); }));
  EXPECT_TRUE(WaitUntil([&] { return OpenFdCount() == FdsBefore; }))
      << "descriptors before " << FdsBefore << ", now " << OpenFdCount();
  EXPECT_TRUE(WaitUntil([&] { return TIdThread::EngineThreadCount() == EngineBefore; }));
  // Idle pooled OS threads end on their own; one idle before may be gone after.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= ThreadsBefore; }, 30s))
      << "threads before " << ThreadsBefore << ", now " << ThreadCount();
  std::cout << "[ figures  ] descriptors " << FdsBefore << " -> " << OpenFdCount() << ", threads "
            << ThreadsBefore << " -> " << ThreadCount() << "\n";
}

TEST_F(TCPServerTest, TwoThousandIdleConnectionsStillLetOthersBeServed) {
  constexpr int Idle = 2000;
  rlimit Files{};
  getrlimit(RLIMIT_NOFILE, &Files);
  const rlim_t Need = rlim_t(2 * Idle + 200);
  if (Files.rlim_cur < Need) {
    rlimit Raised = Files;
    Raised.rlim_cur = std::min(Need, Files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &Raised);
    getrlimit(RLIMIT_NOFILE, &Raised);
    if (Raised.rlim_cur < Need) GTEST_SKIP() << "descriptor limit too low: " << Raised.rlim_cur;
  }
  const int FdsBefore = OpenFdCount();
  const int ThreadsBefore = ThreadCount();
  Srv.SetActive(true);
  const uint16_t Port = Srv.Port();
  const long RssBefore = ResidentKiB();

  std::vector<LoopbackClient> Clients;
  Clients.reserve(Idle);
  for (int I = 0; I < Idle; ++I) {
    Clients.emplace_back(Port);
    // Keep the accept queue (15) from overflowing: that would only delay the test.
    if (I % 10 == 9) {
      ASSERT_TRUE(WaitUntil([&] { return Srv.LiveContexts().Count() + 5 >= size_t(I); }));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return Srv.LiveContexts().Count() == size_t(Idle); }, 60s));
  EXPECT_GE(ThreadCount(), ThreadsBefore + Idle);
  const long RssAfter = ResidentKiB();
  std::cout << "[ figures  ] " << Idle << " idle connections: resident " << RssBefore << " KiB -> " << RssAfter
            << " KiB (+" << (RssAfter - RssBefore) << " KiB, " << (RssAfter - RssBefore) * 1024.0 / Idle
            << " bytes each, test clients included)\n";

  LoopbackClient Other(Port);
  EXPECT_EQ(Exchange(Other, "served"), "served");
  EXPECT_EQ(Exchange(Clients[1234], "me too"), "me too");

  const auto T0 = std::chrono::steady_clock::now();
  Srv.SetActive(false);
  std::cout << "[ figures  ] stop with " << Idle + 1 << " idle connections: " << MsSince(T0) << " ms\n";
  EXPECT_TRUE(Srv.LiveContexts().IsEmpty());
  Clients.clear();
  Other.Close();
  EXPECT_TRUE(WaitUntil([&] { return OpenFdCount() == FdsBefore; }));
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= ThreadsBefore; }, 30s))
      << "threads before " << ThreadsBefore << ", now " << ThreadCount();
}
