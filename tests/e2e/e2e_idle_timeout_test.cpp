// Clients that connect and never finish their request: thousands that send nothing, one that
// trickles header lines, one whose body stalls. The real binary closes each of them without
// an answer once the request time-out passes, serves everybody else meanwhile, and lifts its
// own descriptor limit so that the idle ones do not lock the others out. The binary's
// time-out is 60 s; TARVELO_REQUEST_TIMEOUT_MS shortens it for this test.
#include "AbuseSupport.h"

#include <poll.h>

using namespace abuse;

namespace {

constexpr int TimeoutMs = 3000;

// What a client connection saw of the server: the bytes that came, and whether it closed.
struct TSeen {
  std::string Bytes;
  bool Closed = false;
};

// Reads what is there without waiting (AWaitMs 0) or until the server closes (or AWaitMs passes).
TSeen Look(int Fd, int AWaitMs = 0) {
  TSeen S;
  const auto End = TClock::now() + std::chrono::milliseconds(AWaitMs);
  for (;;) {
    const int Left = int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(End - TClock::now()).count()));
    pollfd P{Fd, POLLIN, 0};
    if (::poll(&P, 1, Left) <= 0) return S;
    char Buf[4096];
    const ssize_t N = ::recv(Fd, Buf, sizeof Buf, MSG_DONTWAIT);
    if (N == 0 || (N < 0 && errno == ECONNRESET)) {
      S.Closed = true;
      return S;
    }
    if (N < 0) return S;
    S.Bytes.append(Buf, size_t(N));
  }
}

bool SendAll(int Fd, const std::string& Bytes) {
  return ::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL) == ssize_t(Bytes.size());
}

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> FileLimits(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/limits");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind("Max open files", 0) == 0) {
      std::istringstream Fields(Line.substr(14));
      std::string Soft, Hard;
      Fields >> Soft >> Hard;
      return {Soft, Hard};
    }
  return {};
}

class IdleClients : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("TARVELO_REQUEST_TIMEOUT_MS", std::to_string(TimeoutMs).c_str(), 1); }
  void TearDown() override { ::unsetenv("TARVELO_REQUEST_TIMEOUT_MS"); }
};

} // namespace

TEST_F(IdleClients, FiveThousandSilentAndOneTricklingAreClosedWithoutAnAnswerWhileOthersAreServed) {
  constexpr int Silent = 5000;
  // The server starts with a desktop session's usual soft limit and must lift it itself:
  // 1,024 descriptors would not hold the silent connections and the served ones besides.
  const rlim_t Hard = RaiseDescriptorLimit();
  if (Hard < rlim_t(Silent + 500)) GTEST_SKIP() << "descriptor limit too low: " << Hard;
  rlimit Low{1024, Hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Low), 0);
  THeadless S;
  S.Root.Write("index.html", "<p>served</p>\n");
  S.WriteSettings({{"historial", "0"}});
  const bool Started = S.Start();
  RaiseDescriptorLimit();
  ASSERT_TRUE(Started) << S.Proc().Err();
  const pid_t Pid = S.Proc().Pid();
  const auto [Soft, HardSeen] = FileLimits(Pid);
  EXPECT_EQ(Soft, HardSeen) << "the server lifted its soft descriptor limit to the hard one";
  ASSERT_EQ(Get(S.Port, "/").Status, 200);
  const TLevels Base = LevelsOf(Pid);

  // One that sends its request line and then a header line every so often, each well within
  // the time-out, without ever ending the header block.
  std::atomic<int> LinesSent{0};
  TSeen Trickled;
  std::thread Trickler([&] {
    int Fd = Connect(S.Port);
    if (Fd < 0) return;
    SendAll(Fd, "GET / HTTP/1.1\r\n");
    for (int I = 0; I < 40; ++I) {
      TSeen Now = Look(Fd, TimeoutMs / 6);
      Trickled.Bytes += Now.Bytes;
      if (Now.Closed) {
        Trickled.Closed = true;
        break;
      }
      if (!SendAll(Fd, "X-Line: " + std::to_string(I) + "\r\n")) break;
      ++LinesSent;
    }
    if (!Trickled.Closed) Trickled = Look(Fd, 100);
    ::close(Fd);
  });

  const auto T0 = TClock::now();
  std::vector<int> Fds;
  Fds.reserve(Silent);
  for (int I = 0; I < Silent; ++I) {
    const int Fd = ConnectFrom(S.Port, SpreadSource(I));   // within the cap per address
    ASSERT_GE(Fd, 0) << "connection " << I;
    Fds.push_back(Fd);
  }
  const double Opened = SecondsSince(T0);
  // Everybody else is served while they wait; and a client that delivers its request in
  // time is served however long the silent ones wait.
  int Served = 0;
  for (int I = 0; I < 20; ++I) Served += Get(S.Port, "/").Status == 200;
  EXPECT_EQ(Served, 20);
  EXPECT_TRUE(WaitForDescriptors(Pid, Base.Fds + 1000, 30s)) << "the silent connections were accepted";

  // Each is closed once its time is up, without a byte of an answer.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::OpenFdCount(Pid) <= Base.Fds + 5; }, 60s))
      << "descriptors at start " << Base.Fds << ", now " << testsupport::OpenFdCount(Pid);
  int Answered = 0, StillOpen = 0;
  for (int Fd : Fds) {
    TSeen Seen = Look(Fd, 1000);
    Answered += !Seen.Bytes.empty();
    StillOpen += !Seen.Closed;
    ::close(Fd);
  }
  Figure("silent connections", std::to_string(Silent) + " opened in " + std::to_string(Opened) +
                                   " s, all closed after " + std::to_string(SecondsSince(T0)) + " s");
  EXPECT_EQ(Answered, 0);
  EXPECT_EQ(StillOpen, 0);

  Trickler.join();
  EXPECT_TRUE(Trickled.Closed) << "the trickling client was never closed";
  EXPECT_EQ(Trickled.Bytes, "") << "and it got no answer";
  EXPECT_GT(LinesSent, 2) << "its lines kept coming: the time-out counts the whole header block";
  EXPECT_LT(LinesSent, 40);

  EXPECT_EQ(Get(S.Port, "/").Status, 200);
  EXPECT_TRUE(ExitedCleanly(S.Stop()));
}

TEST_F(IdleClients, ABodyThatStallsIsClosedAndOneThatKeepsComingIsAnswered) {
  THeadless S;
  S.Root.Write("index.html", "<p>served</p>\n");
  S.WriteSettings({{"historial", "0"}});
  ASSERT_TRUE(S.Start()) << S.Proc().Err();

  // Ten of a hundred declared bytes, then nothing.
  const int Stalled = Connect(S.Port);
  ASSERT_GE(Stalled, 0);
  ASSERT_TRUE(SendAll(Stalled, "POST /f HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"));

  // A body slower in total than the time-out, but never silent for that long.
  const int Slow = Connect(S.Port);
  ASSERT_GE(Slow, 0);
  ASSERT_TRUE(SendAll(Slow, "POST /f HTTP/1.1\r\nContent-Length: 8\r\n\r\n"));
  TSeen SlowSeen;
  for (char C : std::string("abcdefgh")) {
    SlowSeen = Look(Slow, TimeoutMs / 5);
    if (SlowSeen.Closed) break;
    ASSERT_TRUE(SendAll(Slow, std::string(1, C)));
  }
  EXPECT_FALSE(SlowSeen.Closed) << "closed while its body was still coming";
  SlowSeen = Look(Slow, 10000);
  EXPECT_EQ(SlowSeen.Bytes.rfind("HTTP/1.1 ", 0), 0u) << "the slow body's request is answered";
  ::close(Slow);

  const TSeen StalledSeen = Look(Stalled, 2 * TimeoutMs + 5000);
  EXPECT_TRUE(StalledSeen.Closed);
  EXPECT_EQ(StalledSeen.Bytes, "") << "a stalled body gets no answer";
  ::close(Stalled);
  EXPECT_EQ(Get(S.Port, "/").Status, 200);
  EXPECT_TRUE(ExitedCleanly(S.Stop()));
}
