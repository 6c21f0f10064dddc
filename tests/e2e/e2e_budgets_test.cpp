// What one hostile address can hold of the headless server: header blocks that never end,
// clients that never read their answer, bodies that trickle and a flood of idle connections.
// Each attack runs bounded in count and time; the test asserts that it is refused or cut, that
// a client from another address (127.0.0.2) is served meanwhile, and that descriptors,
// threads and resident memory come back near where they were.
#include "AbuseSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>

using namespace abuse;

namespace {

constexpr int WriteTimeoutMs = 2000;

/// A GET of "/" from 127.0.0.2; its status, 0 when nothing came.
int StatusFromOtherAddress(uint16_t Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in From{}, To{};
  From.sin_family = To.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &From.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
  To.sin_port = htons(Port);
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&From), sizeof From) != 0 ||
      ::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) {
    ::close(Fd);
    return 0;
  }
  const std::string Get = "GET / HTTP/1.1\r\n\r\n";
  (void)!::send(Fd, Get.data(), Get.size(), MSG_NOSIGNAL);
  std::string Got;
  char Buf[4096];
  for (;;) {
    pollfd P{Fd, POLLIN, 0};
    if (::poll(&P, 1, 10000) <= 0) break;
    const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
    if (N <= 0) break;
    Got.append(Buf, size_t(N));
  }
  ::close(Fd);
  return e2e::ParseAnswer(Got).Status;
}

class Budgets : public ::testing::Test {
protected:
  void SetUp() override {
    RaiseDescriptorLimit();
    ::setenv("TARVELO_WRITE_TIMEOUT_MS", std::to_string(WriteTimeoutMs).c_str(), 1);
    S.Root.Write("index.html", "<p>hola</p>\n");
    MakeSparseFile(S.Root.Path() / "big.bin", int64_t(50) << 20, "end");
    S.WriteSettings({{"historial", "0"}});
    ASSERT_TRUE(S.Start()) << S.Proc().Err();
    Pid = S.Proc().Pid();
    for (int I = 0; I < 20; ++I) ASSERT_EQ(Get(S.Port, "/").Status, 200);   // warm-up
    Base = WaitForLevels(Pid, LevelsOf(Pid));
    Figure("levels at start", Base.Text());
  }
  void TearDown() override {
    ::unsetenv("TARVELO_WRITE_TIMEOUT_MS");
    EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
  }
  /// Levels come back near the start once the attack is over.
  void ExpectLevelsBack(long ARssSlackKiB = 32 * 1024) {
    const TLevels After = WaitForLevels(Pid, Base, 60s);
    Figure("levels after", After.Text());
    EXPECT_LE(After.Fds, Base.Fds + 2);
    EXPECT_LE(After.Threads, Base.Threads + 2);
    if (!SanitizedBuild) {
      EXPECT_LE(After.RssKiB, Base.RssKiB + ARssSlackKiB);
    }
  }

  THeadless S;
  pid_t Pid = 0;
  TLevels Base;
};

} // namespace

TEST_F(Budgets, HeaderBlocksThatNeverEndAreClosedAtTheCapWithoutHoldingMemory) {
  const int Connections = SanitizedBuild ? 20 : 100;
  TConnections Attack;
  ASSERT_EQ(Attack.OpenAccepted(S.Port, Connections, Pid), Connections);
  const std::string Line = "X-Pad: " + std::string(16000, 'p') + "\r\n";
  std::vector<bool> Open(size_t(Connections), true);
  bool Started = false;
  // Up to 1,024 lines of 16 KB each, round after round: 1.6 GB if nothing stopped it.
  for (int Round = 0; Round < 1024; ++Round) {
    int Alive = 0;
    for (int I = 0; I < Connections; ++I) {
      if (!Open[size_t(I)]) continue;
      const int Fd = Attack.All()[size_t(I)];
      const std::string Bytes = Round == 0 && !Started ? "GET / HTTP/1.1\r\n" + Line : Line;
      const ssize_t N = ::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (N < 0 && errno != EAGAIN) Open[size_t(I)] = false;
      else ++Alive;
    }
    Started = true;
    if (Alive == 0) break;
  }
  EXPECT_EQ(StatusFromOtherAddress(S.Port), 200);
  EXPECT_EQ(Attack.CountClosedByPeer(30s), Connections) << "every block ends at the cap, unanswered";
  const long Peak = StatusKiB(Pid, "VmHWM");
  Figure("peak resident memory", std::to_string(Peak) + " KiB");
  if (!SanitizedBuild) {
    EXPECT_LE(Peak, Base.RssKiB + 64 * 1024) << "start " << Base.RssKiB << " KiB";
  }
  Attack.CloseAll();
  ExpectLevelsBack();
}

TEST_F(Budgets, ClientsThatNeverReadAreGivenUpAfterTheWriteTimeout) {
  const int Clients = 20;
  TConnections Attack;
  for (int I = 0; I < Clients; ++I) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int Small = 4096;
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(S.Port);
    ::inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
    ASSERT_EQ(::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To), 0);
    Attack.Add(Fd);
    const std::string Get = "GET /big.bin HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(Fd, Get.data(), Get.size(), MSG_NOSIGNAL), ssize_t(Get.size()));
  }
  EXPECT_EQ(StatusFromOtherAddress(S.Port), 200);
  // The server lets go of every one of them while they still hold their connections.
  ExpectLevelsBack();
  Attack.CloseAll();
}

TEST_F(Budgets, BodiesThatTrickleAreCutWithinTwoMinutes) {
  const int Clients = 10;
  TConnections Attack;
  ASSERT_EQ(Attack.OpenAccepted(S.Port, Clients, Pid), Clients);
  for (int Fd : Attack.All()) {
    // One byte now, the next not before a minute: slower than any real client.
    const std::string Head = "POST / HTTP/1.1\r\nContent-Length: 60000\r\n\r\nx";
    ASSERT_EQ(::send(Fd, Head.data(), Head.size(), MSG_NOSIGNAL), ssize_t(Head.size()));
  }
  EXPECT_EQ(StatusFromOtherAddress(S.Port), 200);
  EXPECT_EQ(Attack.CountClosedByPeer(120s), Clients);
  Attack.CloseAll();
  ExpectLevelsBack();
}

TEST_F(Budgets, AFloodOfIdleConnectionsFromOneAddressIsCappedAndAnotherAddressIsServed) {
  const int Flood = SanitizedBuild ? 300 : 2000;
  TConnections Attack;
  const int Made = Attack.Open(S.Port, Flood);
  Figure("connections made", std::to_string(Made));
  EXPECT_EQ(StatusFromOtherAddress(S.Port), 200);
  // What the server holds stays at the cap per address, whatever the flood.
  const TLevels During = LevelsOf(Pid);
  Figure("levels during", During.Text());
  EXPECT_LE(During.Threads, Base.Threads + 128 + 8);
  EXPECT_LE(During.Fds, Base.Fds + 128 + 8);
  // The rest were closed at once.
  EXPECT_GE(Attack.CountClosedByPeer(10s), Made - 128);
  Attack.CloseAll();
  ExpectLevelsBack();
}
