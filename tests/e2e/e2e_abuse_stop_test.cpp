// Stopping the headless server (SIGTERM) while it sends 20 large files and holds 500 idle
// connections: it ends by itself with status 0, closes every connection, and starts again
// on the same port at once.
#include "AbuseSupport.h"

using namespace abuse;

namespace {

const int64_t BigSize = int64_t(3) << 30;
const std::string Page = "<p>served</p>\n";

struct TStopCase {
  const char* Name;
  int Transfers;
  int Idle;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TStopCase& C, std::ostream* Out) { *Out << C.Name; }

class StopUnderLoad : public ::testing::TestWithParam<TStopCase> {
protected:
  void SetUp() override {
    RaiseDescriptorLimit();
    MakeSparseFile(S.Root.Path() / "big.bin", BigSize, "tail");
    S.Root.Write("index.html", Page);
  }
  void TearDown() override {
    if (S.Child->Running()) {
      EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
    }
  }
  THeadless S;
};

TEST_P(StopUnderLoad, EndsPromptlyAndCleanly) {
  const TStopCase& C = GetParam();
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  const pid_t Pid = S.Proc().Pid();
  const int StartFds = testsupport::OpenFdCount(Pid);

  // Transfers that read a little and then nothing: the server waits in its sends.
  TConnections Transfers;
  const std::string Request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int I = 0; I < C.Transfers; ++I) {
    int Fd = Connect(S.Port);
    ASSERT_GE(Fd, 0);
    Transfers.Add(Fd);
    ASSERT_EQ(::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL), ssize_t(Request.size()));
    char Buf[16384];
    pollfd P{Fd, POLLIN, 0};
    ASSERT_GT(::poll(&P, 1, 10000), 0);
    ASSERT_GT(::recv(Fd, Buf, sizeof Buf, 0), 0);
  }
  TConnections Idle;
  EXPECT_EQ(Idle.OpenAccepted(S.Port, C.Idle, Pid, true), C.Idle);

  // Every connection accepted: a socket each, a file more for every transfer.
  const int Expected = StartFds + 2 * C.Transfers + C.Idle;
  EXPECT_TRUE(WaitForDescriptors(Pid, Expected)) << testsupport::OpenFdCount(Pid) << " of " << Expected;
  Figure("levels under load", LevelsOf(Pid).Text());

  // Still serving the next client while all of them hang on.
  THttpAnswer During = Get(S.Port, "/");
  EXPECT_EQ(During.Status, 200);
  EXPECT_EQ(During.Body, Page);

  auto Start = TClock::now();
  const int Status = S.Stop(SIGTERM, 30s);
  const double Took = SecondsSince(Start);
  Figure(std::string("stop time (") + C.Name + ")", std::to_string(Took) + " s");
  ASSERT_NE(Status, -1) << "still running 30 s after SIGTERM";
  EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
  EXPECT_NE(S.Proc().Out().find("Servidor detenido."), std::string::npos) << S.Proc().Out();
  EXPECT_EQ(S.Proc().Err(), "");

  // The server closed every connection; nobody is left waiting.
  EXPECT_EQ(Transfers.CountClosedByPeer(20s), C.Transfers);
  EXPECT_EQ(Idle.CountClosedByPeer(20s), C.Idle);

  // The port is free again: a new server takes it and answers. Other tests running at the
  // same time open sockets of their own, so a port number the system hands out for a moment
  // is tried again a few times before the test gives up.
  const uint16_t Port = S.Port;
  bool Started = false;
  for (int Try = 0; Try < 10 && !(Started = StartOnPort(S, Port)); ++Try) std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(Started) << S.Proc().Err();
  THttpAnswer After = Get(Port, "/");
  EXPECT_EQ(After.Status, 200);
  EXPECT_EQ(After.Body, Page);
}

INSTANTIATE_TEST_SUITE_P(Loads, StopUnderLoad,
                         ::testing::Values(TStopCase{"20 transfers and 500 idle connections", 20, 500},
                                           TStopCase{"20 transfers", 20, 0},
                                           TStopCase{"500 idle connections", 0, 500}),
                         [](const auto& Info) {
                           return std::to_string(Info.param.Transfers) + "Transfers" + std::to_string(Info.param.Idle) +
                                  "Idle";
                         });

} // namespace
