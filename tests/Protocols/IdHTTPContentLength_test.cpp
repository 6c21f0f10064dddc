// How the request cycle frames a body by its Content-Length lines, over loopback: lines that
// agree give one count, for a body kept in memory and for one given to the body hook alike;
// anything else is refused with 400 before a body byte is read or the hook is asked, and the
// connection closes, so the bytes after the head are never taken for the next request.
#include "IdCustomHTTPServer.h"
#include "PortZeroServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using testsupport::LoopbackClient;

namespace {

class ContentLength : public ::testing::Test {
protected:
  void SetUp() override {
    Srv.KeepAlive = true;   // a connection stays open unless the answer closes it
    Srv.OnBodyStart = [this](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo&, bool&) -> std::unique_ptr<TStream> {
      Note("hook " + Rq.Command + " " + Rq.Document);
      if (Rq.Command != "PUT") return nullptr;
      return std::make_unique<TMemoryStream>();
    };
    Srv.OnCommandGet = [this](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) { Handle(Rq, Rs); };
    Srv.OnCommandOther = Srv.OnCommandGet;
    Srv.Bindings().Add().IP = "127.0.0.1";
    Port = testsupport::StartOnPortZero(Srv);
    ASSERT_NE(Port, 0);
  }
  void TearDown() override { Srv.SetActive(false); }

  void Handle(TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
    std::string Body = Rq.FormParams;
    if (auto* Given = dynamic_cast<TMemoryStream*>(Rq.PostStream.get())) {
      Body.assign(size_t(Given->Size()), '\0');
      Given->SetPosition(0);
      if (!Body.empty()) Given->ReadBuffer(Body.data(), Given->Size());
    }
    Note("handler " + Rq.Command + " " + Rq.Document + " [" + Body + "]");
    Rs.ContentText = "ok";
  }
  void Note(std::string What) {
    std::lock_guard L(Lock);
    Seen.push_back(std::move(What));
  }
  std::string SeenText() {
    std::lock_guard L(Lock);
    std::string Out;
    for (auto& S : Seen) Out += S + "|";
    Seen.clear();
    return Out;
  }

  TIdHTTPServer Srv;
  uint16_t Port = 0;
  std::mutex Lock;
  std::vector<std::string> Seen;
};

/// Status lines in a run of answers (their bodies here are "ok").
int StatusLines(const std::string& ARaw) {
  int N = 0;
  for (size_t At = ARaw.find("HTTP/1.1 "); At != std::string::npos; At = ARaw.find("HTTP/1.1 ", At + 1)) ++N;
  return N;
}

// A second request right behind the five body bytes: a body framed longer than five would
// swallow it, one framed shorter would leave body bytes to be read as a request.
const std::string Behind = "GET /behind HTTP/1.1\r\nConnection: close\r\n\r\n";

struct TRow {
  const char* What;
  std::string Lines;   // the Content-Length lines, each with its CR LF
  bool Taken;          // read as a count of 5
};

const TRow Rows[] = {
    {"one line", "Content-Length: 5\r\n", true},
    {"blanks around", "Content-Length:   5 \t\r\n", true},
    {"leading zeros", "Content-Length: 005\r\n", true},
    {"two lines that agree", "Content-Length: 5\r\nContent-Length: 5\r\n", true},
    {"a list that agrees", "Content-Length: 5, 5\r\n", true},
    {"two lines that differ", "Content-Length: 30\r\nContent-Length: 5\r\n", false},
    {"two lines that differ, short first", "Content-Length: 5\r\nContent-Length: 30\r\n", false},
    {"a list that differs", "Content-Length: 5, 30\r\n", false},
    {"a list with an empty element", "Content-Length: 5,\r\n", false},
    {"plus sign", "Content-Length: +5\r\n", false},
    {"minus zero", "Content-Length: -0\r\n", false},
    {"minus", "Content-Length: -5\r\n", false},
    {"hexadecimal", "Content-Length: 0x5\r\n", false},
    {"blank inside", "Content-Length: 5 5\r\n", false},
    {"folded onto a second line", "Content-Length: 5\r\n 30\r\n", false},
    {"empty", "Content-Length:\r\n", false},
    {"a letter behind", "Content-Length: 5a\r\n", false},
    {"20 digits", "Content-Length: 10000000000000000005\r\n", false},
    {"past int64 by one", "Content-Length: 9223372036854775808\r\n", false},
};

TEST_F(ContentLength, OneCountFramesTheBodyAnythingElseIs400AndClosed) {
  for (const std::string Method : {"POST", "PUT"}) {
    for (const TRow& R : Rows) {
      SCOPED_TRACE(Method + ": " + R.What);
      LoopbackClient C(Port);
      C.Send(Method + " /f HTTP/1.1\r\nConnection: Keep-alive\r\n" + R.Lines + "\r\nhello" + Behind);
      const std::string Raw = C.ReceiveAll();
      const bool Closed = C.PeerClosed();
      const std::string Saw = SeenText();
      if (R.Taken) {
        EXPECT_EQ(Raw.rfind("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n", 0), 0u) << Raw;
        EXPECT_EQ(StatusLines(Raw), 2) << Raw;   // and the one behind it
        const std::string Hooked = Method == "PUT" ? "hook PUT /f|" : "hook POST /f|";
        EXPECT_EQ(Saw, Hooked + "handler " + Method + " /f [hello]|handler GET /behind []|");
      } else {
        EXPECT_EQ(Raw.rfind("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n", 0), 0u) << Raw;
        EXPECT_EQ(StatusLines(Raw), 1) << Raw;
        EXPECT_EQ(Saw, "") << "neither the hook nor a handler hears of it";
      }
      EXPECT_TRUE(Closed);
    }
  }
}

TEST_F(ContentLength, AGetWithTwoCountsIsRefusedToo) {
  LoopbackClient C(Port);
  C.Send("GET /f HTTP/1.1\r\nConnection: Keep-alive\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello" + Behind);
  const std::string Raw = C.ReceiveAll();
  EXPECT_EQ(Raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << Raw;
  EXPECT_EQ(StatusLines(Raw), 1) << Raw;
  EXPECT_TRUE(C.PeerClosed());
  EXPECT_EQ(SeenText(), "");
}

TEST_F(ContentLength, CountsPast32BitsAreReadWhole) {
  // Past the body bound: refused unread, by the declared count alone.
  const std::string Counts[] = {"Content-Length: 5368709120\r\n", "Content-Length: 9223372036854775807\r\n",
                                "Content-Length: 9223372036854775807, 9223372036854775807\r\n"};
  for (const std::string& Lines : Counts) {
    SCOPED_TRACE(Lines);
    LoopbackClient C(Port);
    C.Send("POST /f HTTP/1.1\r\n" + Lines + "\r\n");
    const std::string Raw = C.ReceiveAll();
    EXPECT_EQ(Raw.rfind("HTTP/1.1 413 ", 0), 0u) << Raw;
    EXPECT_TRUE(C.PeerClosed());
  }
  // A body given to the hook is bound by its count only: 5 GiB declared, one byte sent,
  // then the client leaves; nothing is answered and the handler never runs.
  {
    LoopbackClient C(Port);
    C.Send("PUT /big HTTP/1.1\r\nContent-Length: 5368709120\r\n\r\nx");
    C.ShutdownWrite();
    EXPECT_EQ(C.ReceiveAll(), "");
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Srv.LiveContexts().IsEmpty(); }));
  EXPECT_EQ(SeenText(), "hook POST /f|hook POST /f|hook POST /f|hook PUT /big|");
}

} // namespace
