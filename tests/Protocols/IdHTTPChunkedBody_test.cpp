// Chunked request bodies over loopback: decoded into the body hook's stream (PUT) and into
// memory (POST) alike; the size lines read strictly, extensions ignored, trailers dropped;
// anything malformed is 400 with the connection closed and no handler run; another coding
// 501; chunks together with Content-Length 400. A request behind each one shows where the
// server found the body's end.
#include "IdCustomHTTPServer.h"
#include "PortZeroServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using testsupport::LoopbackClient;

namespace {

// Each request is noted as one line of text, in the same form whether its body came through a
// stream or through memory, so one table of expectations serves both ways.
class ChunkedBody : public ::testing::Test {
protected:
  void SetUp() override {
    // The request behind a body can be served only if the connection stays open after the first
    // answer.
    Srv.KeepAlive = true;
    Srv.MaximumBodySize = 1000;   // the in-memory bound; a given stream has none
    Srv.OnBodyStart = [](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo&, bool&) -> std::unique_ptr<TStream> {
      // Declining all but PUT sends the same chunks down both ways: PUT into a stream, POST into
      // memory.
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
    // Holds the body when it was kept in memory; a stream given by the hook replaces it below. A
    // GET without a body leaves it empty and is noted as "[]".
    std::string Body = Rq.FormParams;
    if (auto* Given = dynamic_cast<TMemoryStream*>(Rq.PostStream.get())) {
      Body.assign(size_t(Given->Size()), '\0');
      // Back to the start, as decoding left the position behind the last byte.
      Given->SetPosition(0);
      if (!Body.empty()) Given->ReadBuffer(Body.data(), Given->Size());
    }
    std::lock_guard L(Lock);
    Seen.push_back(Rq.Command + " " + Rq.Document + " [" + Body + "]");
    Rs.ContentText = "ok";
  }
  // Joins the notes, each followed by a bar, and empties the list so that the next row starts
  // afresh. Call it once the connection has ended, or a late request would be counted in the wrong
  // row.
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

// Counts every place where the version text occurs, which equals the number of answers as long as
// no answer body contains it; the handler here sends just "ok".
int StatusLines(const std::string& ARaw) {
  int N = 0;
  for (size_t At = ARaw.find("HTTP/1.1 "); At != std::string::npos; At = ARaw.find("HTTP/1.1 ", At + 1)) ++N;
  return N;
}

// Sent directly after the chunks. If the server ended the body too early or too late, this request
// would be garbled or swallowed. It asks for the close, which lets ReceiveAll finish.
const std::string Behind = "GET /behind HTTP/1.1\r\nConnection: close\r\n\r\n";

// Decoded counts only for rows with status 200; the refused rows leave it at its default.
struct TChunkRow {
  const char* What;
  std::string Chunks;   // the body as sent
  int Status;           // 200: decoded to Decoded, and the request behind it served
  std::string Decoded = "hello";
};

// The chunk itself is well formed; only the length of its size line gets it refused. It has to
// stay above ChunkRows, which copies it during start-up, in order of definition.
const std::string LongExtension = "5;" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n";
// Each trailer line is valid by itself; it is the sum of a hundred that is refused.
std::string ManyTrailers() {
  std::string S = "5\r\nhello\r\n0\r\n";
  for (int I = 0; I < 100; ++I) S += "X-T" + std::to_string(I) + ": 1\r\n";
  return S + "\r\n";
}

// Sizes are hexadecimal: "a" and "B" take 10 and 11 bytes, 21 together. In the framing row the
// size 7 covers "0", two line ends and "ab", so the zero inside is data and not the last chunk.
// Sixteen digits are refused even where their value is just 5, while the shorter "0005" passes.
const TChunkRow ChunkRows[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 200},
    {"two chunks", "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", 200},
    {"one byte each", "1\r\nh\r\n1\r\ne\r\n1\r\nl\r\n1\r\nl\r\n1\r\no\r\n0\r\n\r\n", 200},
    {"hex digits in both cases", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", 200, "0123456789abcdefghijk"},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", 200},
    {"extensions ignored", "5;name=value\r\nhello\r\n0;last\r\n\r\n", 200},
    {"blanks before an extension", "5 \t;x=\"y\"\r\nhello\r\n0\r\n\r\n", 200},
    {"trailers dropped", "5\r\nhello\r\n0\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n", 200},
    {"an empty body", "0\r\n\r\n", 200, ""},
    {"bytes that look like framing", "7\r\n0\r\n\r\nab\r\n0\r\n\r\n", 200, "0\r\n\r\nab"},
    {"no size", "\r\nhello\r\n0\r\n\r\n", 400},
    {"a sign", "+5\r\nhello\r\n0\r\n\r\n", 400},
    {"minus", "-5\r\nhello\r\n0\r\n\r\n", 400},
    {"0x", "0x5\r\nhello\r\n0\r\n\r\n", 400},
    {"a blank first", " 5\r\nhello\r\n0\r\n\r\n", 400},
    {"a blank behind without extension", "5 \r\nhello\r\n0\r\n\r\n", 400},
    {"a letter behind", "5g\r\nhello\r\n0\r\n\r\n", 400},
    {"a bare line feed", "5\nhello\r\n0\r\n\r\n", 400},
    {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", 400},
    {"no line end after the data", "5\r\nhello0\r\n\r\n", 400},
    {"16 digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", 400},
    {"past 64 bits", "10000000000000000\r\nhello\r\n0\r\n\r\n", 400},
    {"an endless size line", LongExtension, 400},
    {"endless trailers", ManyTrailers(), 400},
};

} // namespace

TEST_F(ChunkedBody, DecodedIntoTheGivenStreamAndIntoMemoryAlike) {
  for (const std::string Method : {"PUT", "POST"}) {
    for (const TChunkRow& R : ChunkRows) {
      SCOPED_TRACE(Method + ": " + R.What);
      LoopbackClient C(Port);
      C.Send(Method + " /f HTTP/1.1\r\nConnection: Keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + R.Chunks + Behind);
      const std::string Raw = C.ReceiveAll();
      const bool Closed = C.PeerClosed();
      const std::string Saw = SeenText();
      if (R.Status == 200) {
        EXPECT_EQ(Raw.rfind("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n", 0), 0u) << Raw;
        // One answer for the chunked request and one for the request behind it.
        EXPECT_EQ(StatusLines(Raw), 2) << Raw;
        EXPECT_EQ(Saw, Method + " /f [" + R.Decoded + "]|GET /behind []|");
      } else {
        EXPECT_EQ(Raw.rfind("HTTP/1.1 " + std::to_string(R.Status) + " ", 0), 0u) << Raw;
        EXPECT_NE(Raw.find("Connection: close\r\n"), std::string::npos) << Raw;
        // The bytes after the fault must not be taken for a new request, so a single answer is all
        // that may come.
        EXPECT_EQ(StatusLines(Raw), 1) << Raw;
        EXPECT_EQ(Saw, "") << "no handler hears of it";
      }
      EXPECT_TRUE(Closed);
    }
  }
}

TEST_F(ChunkedBody, InMemoryTheDecodedBytesAreBoundedNotTheDeclaredSizes) {
  // The bound is 1000 decoded bytes. Twenty chunks of hex 64, or 100 bytes, make 2000 and pass it
  // at the eleventh, though each is small; hex 3e8 is exactly 1000. The first row sends only five
  // bytes of its huge chunk, so its refusal cannot wait for the data.
  struct Row {
    const char* What;
    std::string Chunks;
    int Status;
  } Rows[] = {
      {"one size past the bound", "fffffffffffffff\r\nhello", 413},
      {"many chunks past the bound", [] {
         std::string S;
         for (int I = 0; I < 20; ++I) S += "64\r\n" + std::string(100, 'x') + "\r\n";
         return S + "0\r\n\r\n";
       }(), 413},
      {"exactly the bound", "3e8\r\n" + std::string(1000, 'y') + "\r\n0\r\n\r\n", 200},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.What);
    LoopbackClient C(Port);
    C.Send("POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + R.Chunks);
    const std::string Raw = C.ReceiveAll();
    EXPECT_EQ(Raw.rfind("HTTP/1.1 " + std::to_string(R.Status) + " ", 0), 0u) << Raw.substr(0, 200);
    const std::string Saw = SeenText();
    EXPECT_EQ(Saw.empty(), R.Status != 200) << Saw.substr(0, 100);
  }
}

TEST_F(ChunkedBody, OtherCodingsAndTwoFramingsAreRefusedUnread) {
  // A request with both framings has two possible ends: a length of 5 would stop after "5", the
  // line end and "he", and the rest would be read as another request. Such a request gets 400, as
  // do chunks in HTTP/1.0, while a coding other than a single "chunked" gets 501.
  struct Row {
    const char* What;
    std::string Head;
    int Status;
  } Rows[] = {
      {"chunked in capitals", "PUT /f HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n", 200},
      {"gzip", "PUT /f HTTP/1.1\r\nTransfer-Encoding: gzip\r\n", 501},
      {"gzip then chunked", "PUT /f HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
      {"two lines", "PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 501},
      {"an empty coding", "POST /f HTTP/1.1\r\nTransfer-Encoding:\r\n", 501},
      {"chunks and a length", "PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"a length and chunks", "POST /f HTTP/1.1\r\nContent-Length: 22\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunks in HTTP/1.0", "PUT /f HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", 400},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.What);
    LoopbackClient C(Port);
    // Head stops before the empty line, so that this header and the end of the block can be added
    // here.
    C.Send(R.Head + "Connection: Keep-alive\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + Behind);
    const std::string Raw = C.ReceiveAll();
    EXPECT_EQ(Raw.rfind("HTTP/1.1 " + std::to_string(R.Status) + " ", 0), 0u) << Raw;
    const std::string Saw = SeenText();
    if (R.Status == 200)
      EXPECT_EQ(Saw, "PUT /f [hello]|GET /behind []|");
    else
      EXPECT_EQ(Saw, "") << "neither body nor the request behind it is read";
    EXPECT_TRUE(C.PeerClosed());
  }
}

TEST_F(ChunkedBody, ABodyCutInAChunkRunsNoHandler) {
  // The cuts fall inside the data, before the line end that follows it, before the last chunk, and
  // before the empty line that closes the trailers. In the last case every data byte has arrived,
  // yet the body still counts as unfinished.
  for (const std::string Sent : {"5\r\nhel", "5\r\nhello", "5\r\nhello\r\n", "5\r\nhello\r\n0\r\n"}) {
    SCOPED_TRACE(Sent);
    LoopbackClient C(Port);
    C.Send("PUT /cut HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + Sent);
    // Only the sending side is shut, so the client could still receive an answer; the empty text
    // shows that none was sent.
    C.ShutdownWrite();
    EXPECT_EQ(C.ReceiveAll(), "");
    EXPECT_EQ(SeenText(), "");
  }
}
