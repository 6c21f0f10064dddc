// The TCP server end to end over loopback with a line server: start, stop and restart,
// bind failures, IPv6, the prepared listener thread, how connections end, and what is left
// after a stop or after many connections (nothing).
#include "IdCustomTCPServer.h"
#include "IdListenerThread.h"
#include "PortZeroServer.h"
#include "TestSupport.h"
#include "EchoServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <iostream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using testsupport::LoopbackClient;
using testsupport::OpenFdCount;
using testsupport::RawRequest;
using testsupport::ResidentKiB;
using testsupport::ThreadCount;
using testsupport::WaitUntil;

namespace {

using TPortHolder = testsupport::PortHolder;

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

// Processor time (user + system, in clock ticks) of one thread, through its stat file
// opened beforehand: reading it again needs no new descriptor.
long long CpuTicks(int AStatFd) {
  char Buf[1024];
  const ssize_t N = ::pread(AStatFd, Buf, sizeof Buf - 1, 0);
  if (N <= 0) return -1;
  Buf[N] = '\0';
  const char* P = std::strrchr(Buf, ')');   // the fields after the name: state is field 3
  if (!P) return -1;
  std::istringstream In(P + 2);
  std::string Field;
  long long Ticks = 0;
  for (int I = 3; I <= 15 && In >> Field; ++I)
    if (I == 14 || I == 15) Ticks += std::stoll(Field);   // utime, stime
  return Ticks;
}

// The lowest descriptor number the next open would get (AOpenFd: any open descriptor).
int LowestFreeFd(int AOpenFd) {
  const int Fd = ::fcntl(AOpenFd, F_DUPFD_CLOEXEC, 0);
  ::close(Fd);
  return Fd;
}

// Some OS thread of this process blocked in a send: the kernel shows the call in progress.
bool SomeThreadBlockedInSend() {
  for (const auto& E : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream Call(E.path() / "syscall");
    long Number = -1;
    if (Call >> Number && Number == SYS_sendto) return true;
  }
  return false;
}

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
  uint16_t Next;
  {
    // A port the system considers free just now, asked while the first is still held, so it
    // cannot be the first again.
    TPortHolder Probe(false, 0, false);
    Next = Probe.Port;
  }
  Srv.SetActive(false);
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
  const uint16_t Port = testsupport::StartOnPortZero(Srv);
  {
    LoopbackClient C(Port);
    EXPECT_EQ(Exchange(C, "a"), "[a]");
    EXPECT_EQ(Exchange(C, "b"), "[b]") << "the pass repeats while the connection is open";
  }
  Srv.SetActive(false);
  Srv.OnExecute = nullptr;
  LoopbackClient C(testsupport::StartOnPortZero(Srv));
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
  // Listed is not yet started: a connection whose thread has not begun has not connected.
  ASSERT_TRUE(WaitUntil([&] { return Srv.Connects == Idle + 1; })) << Srv.Connects << " connected";
  ASSERT_TRUE(WaitUntil([&] { return Srv.BigWrites > 0; }));
  // The writer has filled the socket buffers and sleeps in its send, and it stays there.
  ASSERT_TRUE(WaitUntil(SomeThreadBlockedInSend)) << "the transfer never blocked";
  int Written = Srv.BigWrites;
  ASSERT_TRUE(WaitUntil([&] {
    const int Now = Srv.BigWrites;
    return std::exchange(Written, Now) == Now && SomeThreadBlockedInSend();
  }));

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
  // At rest the engine holds each listener's thread and the connection thread it prepares
  // before the next accept, and nothing else: a connection's thread frees itself after its
  // context has left the list, and a listener prepares its next thread after the launch, so
  // a count taken at any other moment would be one off either way.
  const int AtRest = 2 * Srv.ListenerCount();
  auto Resting = [&] {
    return Srv.LiveContexts().IsEmpty() && Srv.Scheduler()->BusyYarns.Count() == size_t(Srv.ListenerCount()) &&
           TIdThread::EngineThreadCount() == AtRest;
  };
  ASSERT_TRUE(WaitUntil(Resting)) << "engine threads " << TIdThread::EngineThreadCount() << ", expected " << AtRest;
  const int FdsBefore = OpenFdCount();
  const int ThreadsBefore = ThreadCount();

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
  EXPECT_TRUE(WaitUntil(Resting)) << "engine threads " << TIdThread::EngineThreadCount() << ", expected " << AtRest
                                  << "; yarns " << Srv.Scheduler()->BusyYarns.Count() << ", live connections "
                                  << Srv.LiveContexts().Count();
  EXPECT_TRUE(WaitUntil([&] { return OpenFdCount() == FdsBefore; }))
      << "descriptors before " << FdsBefore << ", now " << OpenFdCount();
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
  Srv.MaxConnectionsPerAddress = 0;   // the engine's own capacity, all from one address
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
  // A thread per connection, beside the test's own and the listeners (pooled OS threads idle
  // before the start may have been taken for connections or have ended meanwhile).
  EXPECT_GE(ThreadCount(), Idle + 1 + Srv.ListenerCount());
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

// ---------------------------------------------------------------------------
// Failure paths of the platform: threads that cannot be created, descriptors that run out

namespace {
struct TRefusedLaunch {
  const char* Name;
  int First;   // the first listener launch refused (1 or 2)
  int Count;   // how many; -1 every one from there on, the stop's included
};

class ListenerThreadRefused : public ::testing::TestWithParam<TRefusedLaunch> {
protected:
  void TearDown() override { TThread::FailLaunchesForTests(0); }
  TEchoServer Srv;
};
} // namespace

TEST_P(ListenerThreadRefused, TheFailedStartLeavesNothingAndTheNextStartsAndStopsWork) {
  const TRefusedLaunch& Row = GetParam();
  for (int I = 0; I < 2; ++I) Srv.Bindings().Add().IP = "127.0.0.1";   // two listeners, either family
  const int FdsBefore = OpenFdCount();
  const int EngineBefore = TIdThread::EngineThreadCount();

  TThread::FailLaunchesForTests(Row.First, Row.Count);
  EXPECT_THROW(Srv.SetActive(true), EThread);
  TThread::FailLaunchesForTests(0);
  EXPECT_FALSE(Srv.Active());
  EXPECT_EQ(Srv.ListenerCount(), 0);
  EXPECT_EQ(Srv.Scheduler(), nullptr);
  EXPECT_EQ(OpenFdCount(), FdsBefore) << "every listening socket is closed";
  EXPECT_TRUE(WaitUntil([&] { return TIdThread::EngineThreadCount() == EngineBefore; }))
      << "engine threads before " << EngineBefore << ", now " << TIdThread::EngineThreadCount();

  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    Srv.SetActive(true);
    EXPECT_EQ(Srv.ListenerCount(), 2);
    for (int B = 0; B < 2; ++B) {
      LoopbackClient C(uint16_t((*Srv.ListeningBindings())[B].Port));
      EXPECT_EQ(Exchange(C, "again"), "again");
    }
    Srv.SetActive(false);
    EXPECT_EQ(Srv.ListenerCount(), 0);
  }
  EXPECT_EQ(OpenFdCount(), FdsBefore);
}

INSTANTIATE_TEST_SUITE_P(Rows, ListenerThreadRefused,
                         ::testing::Values(TRefusedLaunch{"SecondListenerOnce", 2, 1},
                                           TRefusedLaunch{"SecondListenerAndEveryLaterLaunch", 2, -1},
                                           TRefusedLaunch{"FirstListener", 1, 1}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TCPServerTest, AcceptWithoutDescriptorsRestsInsteadOfSpinningAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own to report; without any it reports
  // nonsense. The normal and thread-sanitizer builds run this test.
  GTEST_SKIP() << "no descriptors left for the sanitizer runtime";
#endif
  Srv.Bindings().Add().IP = "127.0.0.1";   // one listener: one thread to watch
  std::atomic<pid_t> Listener{0};
  Srv.OnBeforeListenerRun = [&](TIdThread&) { Listener = ::gettid(); };
  Srv.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return Listener != 0; }));
  const int StatFd = ::open(("/proc/self/task/" + std::to_string(Listener) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(StatFd, 0);
  rlimit Saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Saved), 0);

  // The clients' sockets take the last descriptors the lowered limit allows, so the server's
  // accept fails with EMFILE while a connection waits, readable, in the listen queue. An
  // accept already waiting took its descriptor before the limit fell: it may take one of
  // the two, never both.
  rlimit Low = Saved;
  Low.rlim_cur = rlim_t(LowestFreeFd(StatFd) + 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Low), 0);
  LoopbackClient C, D;
  const bool Connected = C.Connect(Srv.Port()) && D.Connect(Srv.Port());
  std::this_thread::sleep_for(100ms);   // the one accept that may succeed has done so
  const long long Before = CpuTicks(StatFd);
  std::this_thread::sleep_for(1s);   // the window over which the listener's time is taken
  const long long After = CpuTicks(StatFd);
  const int ConnectsWhileShort = Srv.Connects;
  setrlimit(RLIMIT_NOFILE, &Saved);
  ::close(StatFd);

  ASSERT_TRUE(Connected);
  EXPECT_LE(ConnectsWhileShort, 1) << "nothing more could be accepted";
  ASSERT_GE(Before, 0);
  const long long Window = ::sysconf(_SC_CLK_TCK);
  std::cout << "[ figures  ] listener time while short of descriptors: " << After - Before << " of " << Window
            << " ticks\n";
  EXPECT_LT(After - Before, Window / 5) << "the listener spins on the readable socket";
  EXPECT_EQ(Exchange(C, "back"), "back") << "served once descriptors are free";
  EXPECT_EQ(Exchange(D, "also"), "also") << "served once descriptors are free";
  LoopbackClient Next(Srv.Port());
  EXPECT_EQ(Exchange(Next, "next"), "next");
}

TEST_F(TCPServerTest, StartRaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit Saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Saved), 0);
  if (Saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit Low = Saved;
  Low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Low), 0);
  Srv.SetActive(true);
  rlimit Now{};
  getrlimit(RLIMIT_NOFILE, &Now);
  setrlimit(RLIMIT_NOFILE, &Saved);
  EXPECT_EQ(Now.rlim_cur, Saved.rlim_max);
}
