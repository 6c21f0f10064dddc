// The body hook of the HTTP server over loopback: a stream given by the hook takes the body
// piece by piece, past the in-memory bounds; an answer from the hook goes out without any body
// byte read; a body that ends early runs no handler and destroys the stream; a stream that
// fails to write still lets the handler answer, and the connection closes.
#include "IdCustomHTTPServer.h"
#include "PortZeroServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using testsupport::LoopbackClient;
using testsupport::WaitUntil;

namespace {

/// Keeps what is written and counts its own destruction; throws once it holds FailAt bytes.
class TProbeStream : public TMemoryStream {
public:
  // A negative AFailAt means the stream never fails. The counter is held by reference, so it must
  // outlive each stream; the fixture owns it and stops the server before it goes.
  TProbeStream(std::atomic<int>& ADestroyed, int64_t AFailAt) : Destroyed(ADestroyed), FailAt(AFailAt) {}
  ~TProbeStream() override { ++Destroyed; }
  int64_t Write(const void* ABuffer, int64_t ACount) override {
    // Checked before anything is stored, so a refused piece leaves neither bytes nor a count in
    // Writes. With FailAt 1000 and 600 bytes held, a piece of 400 still fits and one of 401
    // throws.
    if (FailAt >= 0 && Size() + ACount > FailAt) throw EIdException("disk full");
    ++Writes;
    return TMemoryStream::Write(ABuffer, ACount);
  }
  std::atomic<int>& Destroyed;
  int64_t FailAt;
  int Writes = 0;
};

/// What the hook and the handler saw.
struct TSeen {
  std::string Document, User, Password, Body, FormParams;
  bool StreamFailed = false;
  bool SameStream = false;
  int Writes = 0;
};

// The request path picks the case: /refuse is answered by the hook, /usual is declined, /full gets
// a stream that fails past 1000 bytes, and other paths get one that takes everything.
class BodyHook : public ::testing::Test {
protected:
  void SetUp() override {
    Srv.OnBodyStart = [this](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs,
                             bool& Answered) -> std::unique_ptr<TStream> {
      std::lock_guard L(Lock);
      // Counted before the path is looked at, so refused and declined requests count as well.
      ++Hooked;
      Hook.Document = Rq.Document;
      Hook.User = Rq.AuthUsername;
      Hook.Password = Rq.AuthPassword;
      if (Rq.Document == "/refuse") {
        Rs.AssignStatus(403);
        Rs.ContentText = "no";
        Answered = true;
        return nullptr;
      }
      if (Rq.Document == "/usual") return nullptr;
      auto S = std::make_unique<TProbeStream>(Destroyed, Rq.Document == "/full" ? 1000 : -1);
      // Ownership leaves with the return value. This raw pointer may outlive the stream, so it is
      // only compared with, never dereferenced.
      Given = S.get();
      return S;
    };
    Srv.OnCommandGet = [this](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) { Handle(Rq, Rs); };
    // Both events share one handler, so Handled counts a request whichever of them the server
    // raises.
    Srv.OnCommandOther = Srv.OnCommandGet;
    Srv.MaximumBodySize = 1000;   // a given stream is not bound by it
    Srv.Bindings().Add().IP = "127.0.0.1";
    Port = testsupport::StartOnPortZero(Srv);
  }
  // The lambdas capture this, so the server has to stop while the members they use still exist.
  void TearDown() override { Srv.SetActive(false); }

  void Handle(TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
    std::lock_guard L(Lock);
    // Raised under the lock before Handler is filled. A test that sees the new count and then
    // calls HandlerSaw waits on the same lock until Handle has finished.
    ++Handled;
    Handler.StreamFailed = Rq.BodyStreamFailed;
    Handler.FormParams = Rq.FormParams;
    Handler.SameStream = Given && Rq.PostStream.get() == Given;
    // Writes and Body change only when a probe stream arrives; otherwise they keep the values of
    // an earlier request.
    if (auto* P = dynamic_cast<TProbeStream*>(Rq.PostStream.get())) {
      Handler.Writes = P->Writes;
      Handler.Body.assign(size_t(P->Size()), '\0');
      // Writing left the position at the end, so without this the read would find nothing.
      P->SetPosition(0);
      if (P->Size() > 0) P->ReadBuffer(Handler.Body.data(), P->Size());
    }
    if (Rq.BodyStreamFailed) Rs.AssignStatus(507);
  }
  // Returns a copy taken under the lock, so the checks on it run without holding up the server's
  // threads.
  TSeen HookSaw() {
    std::lock_guard L(Lock);
    return Hook;
  }
  TSeen HandlerSaw() {
    std::lock_guard L(Lock);
    return Handler;
  }

  TIdHTTPServer Srv;
  uint16_t Port = 0;
  // Guards Hook, Handler and Given. The counters are atomic instead, so that WaitUntil can poll
  // them without it.
  std::mutex Lock;
  TSeen Hook, Handler;
  TProbeStream* Given = nullptr;
  std::atomic<int> Hooked{0}, Handled{0}, Destroyed{0};
};

// The letters run a, h, o, v, c and repeat only after 26 bytes, since 7 and 26 share no factor. A
// lost or swapped piece therefore shows, unless it shifts the text by a multiple of 26.
std::string Body(size_t N) {
  std::string S(N, '\0');
  for (size_t I = 0; I < N; ++I) S[I] = char('a' + I * 7 % 26);
  return S;
}

} // namespace

TEST_F(BodyHook, AGivenStreamTakesTheWholeBodyPastTheInMemoryBoundsAndTheHandlerGetsIt) {
  const std::string Sent = Body(3 * 1024 * 1024 + 17);
  LoopbackClient C(Port);
  // Sent from its own thread so that the answer can be received while the body is still going out.
  std::thread Sender([&] {
    C.Send("PUT /dir/a%20b.bin HTTP/1.1\r\nAuthorization: Basic YW5hOnMzOmNy\r\n"   // ana:s3:cr
           "Content-Length: " + std::to_string(Sent.size()) + "\r\n\r\n" + Sent);
  });
  const std::string Answer = C.ReceiveAll();
  Sender.join();
  EXPECT_EQ(Answer.rfind("HTTP/1.1 200", 0), 0u) << Answer;
  TSeen H = HookSaw(), R = HandlerSaw();
  EXPECT_EQ(H.Document, "/dir/a b.bin");
  EXPECT_EQ(H.User, "ana");
  // The password holds a colon itself: the credentials are split at the first one only.
  EXPECT_EQ(H.Password, "s3:cr");
  EXPECT_TRUE(R.SameStream);
  EXPECT_FALSE(R.StreamFailed);
  // The body went to the stream alone and was not kept as text too.
  EXPECT_EQ(R.FormParams, "");
  EXPECT_TRUE(R.Body == Sent) << "body of " << R.Body.size() << " bytes arrived, " << Sent.size() << " sent";
  EXPECT_GT(R.Writes, 1) << "in pieces, never whole";
  EXPECT_EQ(Srv.MemoryBodyBytesHeld(), 0);
  // The server's thread destroys the stream in its own time, possibly after the client has the
  // whole answer, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return Destroyed == 1; }));
}

TEST_F(BodyHook, AnAnswerFromTheHookGoesOutWithoutReadingTheBodyAndTheConnectionCloses) {
  LoopbackClient C(Port);
  // The declared body never comes: the answer cannot wait for it.
  C.Send("POST /refuse HTTP/1.1\r\nContent-Length: 5000000\r\n\r\nfirst bytes");
  const std::string Answer = C.ReceiveAll();
  EXPECT_EQ(Answer.rfind("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n", 0), 0u) << Answer;
  EXPECT_EQ(Answer.substr(Answer.size() - 2), "no");
  EXPECT_TRUE(C.PeerClosed());
  EXPECT_EQ(Handled, 0);
}

// The second request declares 1001 bytes, one above the limit of 1000, and sends none, so its
// refusal rests on the declared length.
TEST_F(BodyHook, NoStreamAndNoAnswerLeavesTheUsualBodyHandling) {
  const std::string Answer = testsupport::RawRequest(Port, "POST /usual HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz");
  EXPECT_EQ(Answer.rfind("HTTP/1.1 200", 0), 0u) << Answer;
  EXPECT_EQ(HandlerSaw().FormParams, "xyz");
  // ... bound as usual: past MaximumBodySize, 413.
  EXPECT_EQ(testsupport::RawRequest(Port, "POST /usual HTTP/1.1\r\nContent-Length: 1001\r\n\r\n").rfind("HTTP/1.1 413", 0),
            0u);
}

TEST_F(BodyHook, IsAskedOnlyForRequestsThatMayCarryABody) {
  // Hooked is what the row adds to the count. POST and PUT ask the hook even with a length of 0,
  // while GET asks it only once a body is declared.
  struct Row {
    std::string Request;
    int Hooked;
  } Rows[] = {
      {"GET /a HTTP/1.1\r\n\r\n", 0},
      {"HEAD /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0},
      {"GET /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 1},
      {"POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 1},
      {"PUT /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 1},
      {"DELETE /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 1},
  };
  // The fixture's counter runs on through the rows, so the expected totals are 0, 0, 1, 2, 3, 4.
  int Expected = 0;
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Request);
    EXPECT_EQ(testsupport::RawRequest(Port, R.Request).rfind("HTTP/1.1 200", 0), 0u);
    Expected += R.Hooked;
    EXPECT_EQ(Hooked, Expected);
  }
}

TEST_F(BodyHook, AnotherAuthorizationSchemeGetsNoAnswerAndNeverReachesTheHook) {
  EXPECT_EQ(testsupport::RawRequest(Port, "PUT /a HTTP/1.1\r\nAuthorization: Digest x\r\nContent-Length: 1\r\n\r\nx"), "");
  EXPECT_EQ(Hooked, 0);
  EXPECT_EQ(Handled, 0);
}

TEST_F(BodyHook, ABodyThatEndsEarlyRunsNoHandlerAndTheStreamIsDestroyed) {
  struct Row {
    const char* Name;
    bool Reset;
  } Rows[] = {{"closed", false}, {"reset", true}};
  int Round = 0;
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    LoopbackClient C(Port);
    C.Send("PUT /part HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + Body(40000));
    // The cut must wait for the hook: a reset that overtook the request head would leave no stream
    // whose destruction could be seen.
    ASSERT_TRUE(WaitUntil([&] { return Hooked == Round + 1; }));
    if (R.Reset)
      C.Reset();
    else
      C.ShutdownWrite();
    // After a reset the client has no connection left to read from; after an orderly end it must
    // see the close without an answer.
    if (!R.Reset) {
      EXPECT_EQ(C.ReceiveAll(), "");
    }
    ++Round;
    // Destroyed adds up over the rows: 1 after the first, 2 after the second.
    EXPECT_TRUE(WaitUntil([&] { return Destroyed == Round; })) << "destroyed " << Destroyed;
  }
  EXPECT_EQ(Handled, 0);
  EXPECT_TRUE(WaitUntil([&] { return Srv.LiveContexts().IsEmpty(); }));
}

TEST_F(BodyHook, AStreamThatFailsToWriteStopsTheReadingAndTheHandlerAnswersBeforeTheClose) {
  LoopbackClient C(Port);
  std::thread Sender([&] {
    // An exception that left the thread function would end the whole test process.
    try {
      C.Send("PUT /full HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + Body(2000000));
    } catch (const std::exception&) {
      // the server stops reading and closes: the rest cannot be sent
    }
  });
  // Only the head is awaited: closing with body bytes unread can reset the connection and lose
  // what follows.
  const std::string Answer = C.ReceiveUntil("\r\n\r\n");
  Sender.join();
  EXPECT_EQ(Answer.rfind("HTTP/1.1 507 Insufficient Storage\r\nConnection: close\r\n", 0), 0u) << Answer;
  EXPECT_TRUE(HandlerSaw().StreamFailed);
  // The probe refuses a piece before storing it, so what it kept cannot pass its limit of 1000.
  EXPECT_LE(HandlerSaw().Body.size(), 1000u);
  EXPECT_TRUE(WaitUntil([&] { return Destroyed == 1 && Srv.LiveContexts().IsEmpty(); }));
}

TEST_F(BodyHook, WithoutContentLengthAGivenStreamTakesTheBytesUntilTheClientCloses) {
  LoopbackClient C(Port);
  C.Send("PUT /open HTTP/1.1\r\n\r\n" + Body(70000));
  C.ShutdownWrite();
  // No answer is read here, so the handler's count is the only sign that the body has ended.
  ASSERT_TRUE(WaitUntil([&] { return Handled == 1; }));
  EXPECT_TRUE(HandlerSaw().Body == Body(70000)) << HandlerSaw().Body.size() << " bytes";
}

TEST_F(BodyHook, AClientThatAsksFirstIsToldToGoOnOnlyWhenAStreamTakesTheBody) {
  struct Row {
    std::string Target, Version;
    bool GoOn;
    std::string Final;
  } Rows[] = {
      {"/asked", "HTTP/1.1", true, "HTTP/1.1 200"},
      {"/refuse", "HTTP/1.1", false, "HTTP/1.1 403"},   // the final answer comes instead
      {"/old", "HTTP/1.0", false, "HTTP/1.1 200"},      // an HTTP/1.0 client knows no interim answer
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Target);
    LoopbackClient C(Port);
    C.Send("PUT " + R.Target + " " + R.Version + "\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    if (R.GoOn) {
      EXPECT_EQ(C.ReceiveUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
      C.Send("hello");
      const std::string Answer = C.ReceiveUntil("\r\n\r\n");
      EXPECT_EQ(Answer.rfind(R.Final, 0), 0u) << Answer;
      // Comparing with 1 works because this row comes first; a handled row placed before it would
      // raise the count.
      ASSERT_TRUE(WaitUntil([&] { return Handled == 1; }));
      EXPECT_EQ(HandlerSaw().Body, "hello");
    } else {
      if (R.Target != "/refuse") C.Send("hello");   // sent without the interim answer, as such a client does
      // Reads from the first byte sent, so an unwanted interim answer would show up here in place
      // of the final one.
      const std::string Answer = C.ReceiveUntil("\r\n\r\n");
      EXPECT_EQ(Answer.rfind(R.Final, 0), 0u) << Answer;
    }
  }
}
