// Clients that reset their connection in the middle of a download of a file of several GiB:
// the server goes on serving and keeps no thread or descriptor of them.
#include "AbuseSupport.h"

using namespace abuse;

namespace {

const int64_t BigSize = (int64_t(4) << 30) + 4099;  // past 4 GiB, not a round number
const std::string BigTail = "END-OF-BIG-FILE";
const std::string SmallPage = "<p>still here</p>\n";

class ResetDownloads : public ::testing::Test {
protected:
  void SetUp() override {
    RaiseDescriptorLimit();
    MakeSparseFile(S.Root.Path() / "big.bin", BigSize, BigTail);
    S.Root.Write("small.htm", SmallPage);
    ASSERT_TRUE(S.Start()) << S.Proc().Err();
    Base = LevelsOf(S.Proc().Pid());
    Figure("levels at start", Base.Text());
  }
  void TearDown() override {
    if (S.Child->Running()) {
      EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
    }
  }

  /// The end of every abuse: a normal GET answered whole, the tail of the big file where it
  /// belongs, and the server's threads and descriptors back at their level.
  void ExpectServingAndNothingLeft() {
    THttpAnswer Page = Get(S.Port, "/small.htm");
    EXPECT_EQ(Page.Status, 200);
    EXPECT_EQ(Page.Body, SmallPage);
    THttpAnswer Tail = Get(S.Port, "/big.bin", "Range: bytes=-" + std::to_string(BigTail.size()) + "\r\n");
    EXPECT_EQ(Tail.Status, 206);
    EXPECT_EQ(Tail.Body, BigTail);
    TLevels After = WaitForLevels(S.Proc().Pid(), Base);
    Figure("levels after", After.Text());
    EXPECT_LE(After.Fds, Base.Fds);
    EXPECT_LE(After.Threads, Base.Threads);
    EXPECT_TRUE(S.Proc().Running());
  }

  THeadless S;
  TLevels Base;
};

struct TResetCase {
  const char* Name;
  std::string Request;
  bool ReadHeader;          // read the header block before the reset
  size_t BodyBytes;         // then this many bytes of the body
  bool LetTheServerBlock;   // read nothing more for a while, so the server waits in a send
};

const std::string WholeGet = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

const TResetCase ResetCases[] = {
  {"after 8 MiB of the body", WholeGet, true, 8u << 20, false},
  {"after the header block", WholeGet, true, 0, false},
  {"right after the request", WholeGet, false, 0, false},
  {"while the server waits to send", WholeGet, true, 1u << 20, true},
  {"in a range past 3 GiB", "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=3221225472-\r\n\r\n", true,
   4u << 20, false},
  {"in the middle of the request", "GET /big.bin HTTP/1.1\r\nHost: 127.0", false, 0, false},
  {"after a HEAD", "HEAD /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, 0, false},
};

TEST_F(ResetDownloads, OneAfterAnother) {
  const int Rounds = 3;
  int Resets = 0;
  for (int Round = 0; Round < Rounds; ++Round) {
    for (const TResetCase& C : ResetCases) {
      SCOPED_TRACE(C.Name);
      testsupport::LoopbackClient Client(S.Port);
      Client.Send(C.Request);
      if (C.ReadHeader) {
        THttpAnswer Head = e2e::ParseAnswer(Client.ReceiveUntil("\r\n\r\n"));
        EXPECT_TRUE(Head.Status == 200 || Head.Status == 206) << Head.Status;
        if (Head.Status == 200) {
          EXPECT_EQ(Head.Header("content-length"), std::to_string(BigSize));
        }
      }
      if (C.BodyBytes) {
        std::string Body = Client.ReceiveExact(C.BodyBytes);
        EXPECT_EQ(Body.size(), C.BodyBytes);
        EXPECT_EQ(Body.find_first_not_of('\0'), std::string::npos);  // the holes read as zeros
      }
      if (C.LetTheServerBlock) std::this_thread::sleep_for(300ms);
      Client.Reset();
      ++Resets;
    }
  }
  Figure("connections reset", std::to_string(Resets));
  ExpectServingAndNothingLeft();
}

TEST_F(ResetDownloads, ManyAtOnce) {
  // Downloads running side by side, reset together while the server is sending to all of them.
  const int Clients = 16;
  TConnections Downloads;
  for (int I = 0; I < Clients; ++I) {
    int Fd = Connect(S.Port);
    ASSERT_GE(Fd, 0);
    Downloads.Add(Fd);
    std::string Request = I % 2 ? WholeGet
                                : "GET /big.bin HTTP/1.1\r\nRange: bytes=" + std::to_string(int64_t(I) << 28) +
                                      "-\r\n\r\n";
    ASSERT_EQ(::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL), ssize_t(Request.size()));
  }
  // Take a little of every answer, so each one is in the middle of its body.
  char Buf[65536];
  for (int Fd : Downloads.All()) {
    size_t Got = 0;
    while (Got < (256u << 10)) {
      pollfd P{Fd, POLLIN, 0};
      if (::poll(&P, 1, 10000) <= 0) break;
      ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
      if (N <= 0) break;
      Got += size_t(N);
    }
    EXPECT_GE(Got, 256u << 10);
  }
  EXPECT_TRUE(WaitForDescriptors(S.Proc().Pid(), Base.Fds + Clients, 10s));
  Figure("levels while sending", LevelsOf(S.Proc().Pid()).Text());
  Downloads.CloseAll(/*Reset=*/true);
  ExpectServingAndNothingLeft();
}

} // namespace
