// What one client may hold of the HTTP server, over loopback: the request line and header
// block together are capped, bodies kept in memory are capped and budgeted across the server,
// a write that makes no progress and a body that arrives too slowly end their connection, and
// connections are capped per client address and in all, refused before any thread is spent.
#include "IdAddressKey.h"
#include "IdCustomHTTPServer.h"
#include "PortZeroServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using testsupport::LoopbackClient;
using testsupport::RawRequest;
using testsupport::WaitUntil;

namespace {

/// The HTTP server that counts the connections its listener refused.
class TCountingServer : public TIdHTTPServer {
public:
  std::atomic<int> Refused{0};

protected:
  void MaxConnectionsHook(TIdIOHandler&) override { ++Refused; }
};

class Budgets : public ::testing::Test {
protected:
  void SetUp() override {
    Srv.OnCommandGet = [this](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      ++Handled;
      if (Answer) Answer(Rq, Rs);
      else Rs.ContentText = "body of " + std::to_string(Rq.FormParams.size());
    };
    Srv.Bindings().Add().IP = "0.0.0.0";
  }
  void Start() {
    Port = testsupport::StartOnPortZero(Srv);
  }
  void TearDown() override { Srv.SetActive(false); }

  TCountingServer Srv;
  uint16_t Port = 0;
  std::atomic<int> Handled{0};
  std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> Answer;
};

/// A request head of exactly ASize bytes: request line, filler header lines, empty line.
std::string HeadOfSize(size_t ASize) {
  std::string Head = "GET / HTTP/1.1\r\n";
  const size_t Last = 2;   // the empty line
  while (Head.size() + Last < ASize) {
    const size_t Room = ASize - Last - Head.size();
    const size_t Line = std::min<size_t>(Room, 16000);
    // "X: " + filler + CR LF, at least 6 bytes; a shorter rest is folded into the line before.
    if (Line < 6) {
      Head.insert(Head.size() - 2, std::string(Line, 'y'));
      break;
    }
    Head += "X: " + std::string(Line - 5, 'x') + "\r\n";
  }
  return Head + "\r\n";
}

/// Whether the server closed (or reset) the connection within ALimit, nothing read.
bool ClosedByServer(int AFd, std::chrono::milliseconds ALimit = 10s) {
  pollfd P{AFd, POLLIN, 0};
  if (::poll(&P, 1, int(ALimit.count())) <= 0) return false;
  char Byte;
  return ::recv(AFd, &Byte, 1, MSG_DONTWAIT) <= 0;
}

/// A client socket connected to 127.0.0.1:APort from ASource; -1 when it cannot be made.
int ConnectFrom(const char* ASource, uint16_t APort) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in From{}, To{};
  From.sin_family = To.sin_family = AF_INET;
  ::inet_pton(AF_INET, ASource, &From.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
  To.sin_port = htons(APort);
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&From), sizeof From) != 0 ||
      ::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) {
    ::close(Fd);
    return -1;
  }
  return Fd;
}

/// A client with a small receive window that has sent `ARequest`; -1 when it could not.
int AskWithSmallWindow(uint16_t APort, const std::string& ARequest) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int Small = 4096;
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(APort);
  ::inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0 ||
      ::send(Fd, ARequest.data(), ARequest.size(), MSG_NOSIGNAL) != ssize_t(ARequest.size())) {
    ::close(Fd);
    return -1;
  }
  return Fd;
}

std::string ReceiveAll(int AFd) {
  std::string Out;
  char Buf[4096];
  for (;;) {
    pollfd P{AFd, POLLIN, 0};
    if (::poll(&P, 1, 10000) <= 0) break;
    const ssize_t N = ::recv(AFd, Buf, sizeof Buf, 0);
    if (N <= 0) break;
    Out.append(Buf, size_t(N));
  }
  return Out;
}

} // namespace

// ---------------------------------------------------------------------------
// The header block

TEST_F(Budgets, TheRequestLineAndHeaderBlockTogetherAreCappedAndPastTheCapGetNoAnswer) {
  Start();
  const size_t Cap = size_t(Srv.MaximumHeaderBlockSize);
  EXPECT_EQ(Cap, 64u * 1024);
  struct Row {
    const char* Name;
    std::string Request;
    bool Answered;
  } Rows[] = {
      {"a head of exactly the cap", HeadOfSize(Cap), true},
      {"one byte more", HeadOfSize(Cap + 1), false},
      {"1,000 short lines, each far within the line limit", [] {
         std::string H = "GET / HTTP/1.1\r\n";
         for (int I = 0; I < 1000; ++I) H += "X-" + std::to_string(I) + ": " + std::string(80, 'v') + "\r\n";
         return H + "\r\n";
       }(),
       false},
      {"a head that never ends", HeadOfSize(4 * Cap).substr(0, 4 * Cap - 2), false},
  };
  int Expected = 0;
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    LoopbackClient C(Port);
    try {
      C.Send(R.Request);
    } catch (const std::runtime_error&) {
      // closed while the rest was still being sent
    }
    const std::string Answer = C.ReceiveAll();
    Expected += R.Answered;
    if (R.Answered)
      EXPECT_EQ(Answer.rfind("HTTP/1.1 200", 0), 0u) << Answer.substr(0, 80);
    else
      EXPECT_EQ(Answer, "");
    EXPECT_EQ(Handled, Expected);
  }
}

// ---------------------------------------------------------------------------
// Bodies in memory

TEST_F(Budgets, ABodyKeptInMemoryIsCappedLowAndAboveTheCapGets413Unread) {
  Start();
  const int64_t Cap = Srv.MaximumMemoryBodySize;
  EXPECT_EQ(Cap, 64 * 1024);
  EXPECT_NE(RawRequest(Port, "POST /f HTTP/1.1\r\nContent-Length: " + std::to_string(Cap) + "\r\n\r\n" +
                                 std::string(size_t(Cap), 'b'))
                .find("body of " + std::to_string(Cap)),
            std::string::npos);
  // Nothing of the body is sent: the answer comes from the length alone.
  EXPECT_EQ(RawRequest(Port, "POST /f HTTP/1.1\r\nContent-Length: " + std::to_string(Cap + 1) + "\r\n\r\n")
                .rfind("HTTP/1.1 413", 0),
            0u);
  EXPECT_EQ(Handled, 1);
}

TEST_F(Budgets, BodiesHeldAtOnceAreBudgetedAndARequestPastTheBudgetGets503WithRetryAfter) {
  Srv.MemoryBodyBudget = 100000;
  Start();
  // One body that keeps 60,000 bytes reserved while it arrives.
  LoopbackClient Holding(Port);
  Holding.Send("POST /a HTTP/1.1\r\nContent-Length: 60000\r\n\r\nfirst");
  ASSERT_TRUE(WaitUntil([&] { return Srv.MemoryBodyBytesHeld() == 60000; })) << Srv.MemoryBodyBytesHeld();

  // 50,000 more would pass the budget: refused before any body byte is read.
  LoopbackClient Refused(Port);
  Refused.Send("POST /b HTTP/1.1\r\nContent-Length: 50000\r\n\r\n");
  const std::string Answer = Refused.ReceiveAll();
  EXPECT_EQ(Answer.rfind("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n", 0), 0u) << Answer;
  EXPECT_NE(Answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << Answer;
  EXPECT_TRUE(Refused.PeerClosed());
  // ... and one without a length reserves what it may come to, the cap.
  EXPECT_EQ(RawRequest(Port, "POST /c HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 503", 0), 0u);

  // 40,000 fit beside it.
  EXPECT_NE(RawRequest(Port, "POST /d HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'd'))
                .find("body of 40000"),
            std::string::npos);
  Holding.Send(std::string(60000 - 5, 'a'));
  EXPECT_NE(Holding.ReceiveAll().find("body of 60000"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return Srv.MemoryBodyBytesHeld() == 0; })) << Srv.MemoryBodyBytesHeld();
  EXPECT_EQ(Handled, 2);
}

// ---------------------------------------------------------------------------
// Time

TEST_F(Budgets, ABodyBelowTheMinimumRateIsCutAfterTheGraceAndAFastOneIsNot) {
  Srv.MinimumBodyRate = 1000;
  Srv.BodyRateGraceMs = 300;
  Srv.MaximumMemoryBodySize = 8 << 20;
  Start();
  {
    // Twenty bytes a second, never stalling long enough for the stall limit (60 s).
    LoopbackClient C(Port);
    C.Send("POST /slow HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
    bool Cut = false;
    for (int I = 0; I < 400 && !Cut; ++I) {   // at most 20 s
      pollfd P{C.Fd(), POLLIN, 50};
      Cut = ::poll(&P, 1, 50) > 0;
      if (!Cut && ::send(C.Fd(), "x", 1, MSG_NOSIGNAL) != 1) Cut = true;
    }
    EXPECT_TRUE(Cut);
    EXPECT_EQ(C.ReceiveAll(), "") << "no answer";
  }
  EXPECT_EQ(Handled, 0);
  // A body at loopback speed, far beyond the grace's worth.
  const std::string Large(8 << 20, 'L');
  LoopbackClient C(Port);
  std::thread Sender([&] { C.Send("POST /fast HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n" + Large); });
  const std::string Answer = C.ReceiveAll();
  Sender.join();
  EXPECT_NE(Answer.find("body of 8388608"), std::string::npos) << Answer.substr(0, 80);
}

TEST_F(Budgets, AWriteThatMakesNoProgressEndsItsConnection) {
  Srv.WriteTimeoutMs = 300;
  testsupport::TempDir Dir;
  const auto File = Dir.Write("big.bin", "");
  ASSERT_EQ(::truncate(File.c_str(), 64 << 20), 0);
  Answer = [&](TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
    if (Rq.Document == "/file")
      Rs.ContentStream = std::make_unique<TFileStream>(File.string(), TFileStream::fmOpenRead);
    else
      Rs.ContentText = std::string(32 << 20, 't');
  };
  Start();
  for (const char* Target : {"/text", "/file"}) {
    SCOPED_TRACE(Target);
    // A client that asks and never reads.
    const int Fd = AskWithSmallWindow(Port, std::string("GET ") + Target + " HTTP/1.1\r\n\r\n");
    ASSERT_GE(Fd, 0);
    ASSERT_TRUE(WaitUntil([&] { return Handled == (Target[1] == 't' ? 1 : 2); }));
    EXPECT_TRUE(WaitUntil([&] { return Srv.LiveContexts().IsEmpty(); }, 30s))
        << "the connection is still held";
    // Given up: the answer ends before its end, however long the client reads on.
    char Buf[65536];
    size_t Got = 0;
    ssize_t N = 0;
    for (const auto Until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < Until;) {
      pollfd P{Fd, POLLIN, 0};
      (void)::poll(&P, 1, 100);
      N = ::recv(Fd, Buf, sizeof Buf, MSG_DONTWAIT);
      if (N == 0 || (N < 0 && errno != EAGAIN)) break;
      if (N > 0) Got += size_t(N);
    }
    EXPECT_TRUE(N == 0 || (N < 0 && errno != EAGAIN)) << "still open";
    EXPECT_LT(Got, size_t(32) << 20);
    ::close(Fd);
  }
  EXPECT_EQ(Handled, 2);
}

TEST_F(Budgets, AClientThatReadsSlowlyButSteadilyGetsTheWholeAnswer) {
  // Far longer than the write limit altogether (128 small reads, one every 20 ms), but never
  // a whole limit without progress.
  Srv.WriteTimeoutMs = 1000;
  const size_t Size = 512 << 10;
  Answer = [&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Rs) { Rs.ContentText = std::string(Size, 's'); };
  Start();
  const int Fd = AskWithSmallWindow(Port, "GET /slow HTTP/1.1\r\n\r\n");
  ASSERT_GE(Fd, 0);
  std::string Got;
  auto Whole = [&] {
    const size_t BodyAt = Got.find("\r\n\r\n");
    return BodyAt != std::string::npos && Got.size() - (BodyAt + 4) >= Size;
  };
  char Buf[4096];
  std::string Ended = "the whole answer";
  for (const auto Until = std::chrono::steady_clock::now() + 120s; !Whole();) {
    // Waits for the next bytes (or the close), then takes only a few: the pace is the client's.
    pollfd P{Fd, POLLIN, 0};
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - std::chrono::steady_clock::now());
    if (Left.count() <= 0 || ::poll(&P, 1, int(Left.count())) <= 0) {
      Ended = "no byte before the bound";
      break;
    }
    const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
    if (N <= 0) {
      Ended = N == 0 ? "closed by the server" : std::string("error ") + std::strerror(errno);
      break;
    }
    Got.append(Buf, size_t(N));
    std::this_thread::sleep_for(20ms);
  }
  ::close(Fd);
  const size_t BodyAt = Got.find("\r\n\r\n");
  ASSERT_NE(BodyAt, std::string::npos) << Ended << " after " << Got.size() << " bytes";
  EXPECT_EQ(Got.size() - (BodyAt + 4), Size) << "the answer was cut: " << Ended;
}

TEST_F(Budgets, TheStopWakesAWriteThatMakesNoProgress) {
  Srv.WriteTimeoutMs = 0;   // no limit: only the stop can end it
  Answer = [](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Rs) { Rs.ContentText = std::string(32 << 20, 't'); };
  Start();
  LoopbackClient C(Port);
  C.Send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return Handled == 1; }));
  Srv.SetActive(false);   // returns once the writing thread has ended
  EXPECT_TRUE(Srv.LiveContexts().IsEmpty());
}

// ---------------------------------------------------------------------------
// Connections

TEST(ConnectionAddressKey, CountsIPv4AddressesAloneAndIPv6AddressesByTheirSlash64) {
  EXPECT_EQ(AddressKey("10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(AddressKey("::ffff:10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(AddressKey("2001:db8:1:2::1"), AddressKey("2001:db8:1:2:aaaa:bbbb:cccc:dddd"));
  EXPECT_NE(AddressKey("2001:db8:1:2::1"), AddressKey("2001:db8:1:3::1"));
  EXPECT_NE(AddressKey("::1"), AddressKey("10.0.0.7"));
}

TEST_F(Budgets, OneAddressPastItsCapIsClosedAtOnceWhileAnotherAddressIsServed) {
  Srv.MaxConnectionsPerAddress = 3;
  Start();
  EXPECT_GT(Srv.ConnectionCap(), 0);
  std::vector<LoopbackClient> Held;
  for (int I = 0; I < 3; ++I) Held.emplace_back(Port);
  ASSERT_TRUE(WaitUntil([&] { return Srv.LiveContexts().Count() == 3; }));
  EXPECT_EQ(Srv.ConnectionsFrom("127.0.0.1"), 3);

  LoopbackClient Fourth(Port);
  EXPECT_TRUE(ClosedByServer(Fourth.Fd()));
  EXPECT_EQ(Srv.Refused, 1);
  EXPECT_EQ(Srv.LiveContexts().Count(), 3u);

  const int Other = ConnectFrom("127.0.0.2", Port);
  ASSERT_GE(Other, 0) << "no second loopback address";
  const std::string Get = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(Other, Get.data(), Get.size(), MSG_NOSIGNAL), ssize_t(Get.size()));
  EXPECT_EQ(ReceiveAll(Other).rfind("HTTP/1.1 200", 0), 0u);
  ::close(Other);

  // A place that comes free is taken again.
  Held.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return Srv.ConnectionsFrom("127.0.0.1") == 2; }));
  EXPECT_EQ(RawRequest(Port, Get).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(Budgets, PastTheServerCapEveryAddressIsClosedAtOnce) {
  Srv.MaxConnections = 2;
  Srv.MaxConnectionsPerAddress = 0;
  Start();
  EXPECT_EQ(Srv.ConnectionCap(), 2);
  LoopbackClient A(Port), B(Port);
  ASSERT_TRUE(WaitUntil([&] { return Srv.LiveContexts().Count() == 2; }));
  const int Other = ConnectFrom("127.0.0.2", Port);
  ASSERT_GE(Other, 0);
  EXPECT_TRUE(ClosedByServer(Other));
  ::close(Other);
  EXPECT_EQ(Srv.Refused, 1);
}

TEST(ConnectionCap, IsDerivedFromTheDescriptorLimitAndStaysBelowWhatThreadsAllow) {
  TIdHTTPServer Srv;
  Srv.Bindings().Add().IP = "127.0.0.1";
  testsupport::StartOnPortZero(Srv);
  rlimit Files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Files), 0);
  const int Cap = Srv.ConnectionCap();
  Srv.SetActive(false);
  EXPECT_GT(Cap, 0);
  EXPECT_LE(Cap, 16384);
  if (Files.rlim_cur != RLIM_INFINITY) {
    EXPECT_LE(rlim_t(Cap) * 3, Files.rlim_cur) << "three descriptors a connection";
  }
}
