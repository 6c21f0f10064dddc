// The request time-out of the HTTP server over loopback, with a short one: a client that
// does not deliver its request line and header block in time, or whose body stalls, is
// closed without an answer; one that delivers in time is served, however slowly its body
// comes as long as it keeps coming.
#include "IdCustomHTTPServer.h"
#include "PortZeroServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using testsupport::LoopbackClient;

namespace {

constexpr int TimeoutMs = 400;

class RequestTimeout : public ::testing::Test {
protected:
  void SetUp() override {
    Srv.OnCommandGet = [this](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      ++Handled;
      Rs.ContentText = "body of " + std::to_string(Rq.FormParams.size());
    };
    Srv.RequestTimeoutMs = TimeoutMs;
    Srv.Bindings().Add().IP = "127.0.0.1";
    Port = testsupport::StartOnPortZero(Srv);
  }
  void TearDown() override { Srv.SetActive(false); }

  TIdHTTPServer Srv;
  uint16_t Port = 0;
  std::atomic<int> Handled{0};
};

} // namespace

TEST(RequestTimeoutDefault, ReadsAndWritesWaitAMinuteWhateverTheEnvironment) {
  ::setenv("TARVELO_REQUEST_TIMEOUT_MS", "5", 1);
  ::setenv("TARVELO_WRITE_TIMEOUT_MS", "5", 1);
  TIdHTTPServer Srv;
  ::unsetenv("TARVELO_REQUEST_TIMEOUT_MS");
  ::unsetenv("TARVELO_WRITE_TIMEOUT_MS");
  EXPECT_EQ(Srv.RequestTimeoutMs, 60000);
  EXPECT_EQ(Srv.WriteTimeoutMs, 60000);
}

TEST_F(RequestTimeout, SlowOrStalledRequestsAreClosedWithoutAnAnswer) {
  struct Row {
    const char* Name;
    std::string First;   // sent at once
    std::string Drip;    // then one byte per tenth of the time-out, never all of it
  } Rows[] = {
      {"nothing at all", "", ""},
      {"half a request line", "GET /a HT", ""},
      {"header lines that keep coming", "GET /a HTTP/1.1\r\n", std::string(200, 'x')},
      {"a body that stalls", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    LoopbackClient C(Port);
    C.TimeoutMs = 20 * TimeoutMs;
    if (!R.First.empty()) C.Send(R.First);
    for (char Byte : R.Drip) {
      std::this_thread::sleep_for(std::chrono::milliseconds(TimeoutMs / 10));
      pollfd P{C.Fd(), POLLIN, 0};
      if (::poll(&P, 1, 0) > 0) break;   // the server closed it
      try {
        C.Send(std::string(1, Byte));
      } catch (const std::runtime_error&) {
        break;   // closed just now
      }
    }
    EXPECT_EQ(C.ReceiveAll(), "") << "no answer";
    EXPECT_TRUE(C.PeerClosed());
  }
  EXPECT_EQ(Handled, 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Srv.LiveContexts().IsEmpty(); }));
}

TEST_F(RequestTimeout, ARequestInTimeIsServedAndItsBodyMayTakeLongerWhileItKeepsComing) {
  EXPECT_EQ(testsupport::RawRequest(Port, "GET /a HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  LoopbackClient C(Port);
  C.TimeoutMs = 20 * TimeoutMs;
  C.Send("POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
  for (char Byte : std::string("0123456789")) {   // ten bytes over 2.5 time-outs
    std::this_thread::sleep_for(std::chrono::milliseconds(TimeoutMs / 4));
    C.Send(std::string(1, Byte));
  }
  const std::string Answer = C.ReceiveAll();
  EXPECT_EQ(Answer.rfind("HTTP/1.1 200", 0), 0u) << Answer;
  EXPECT_NE(Answer.find("body of 10"), std::string::npos) << Answer;
  EXPECT_EQ(Handled, 2);
}
