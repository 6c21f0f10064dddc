/*
 * Exercises TIdIOHandlerStack and TIdTCPConnection over real loopback sockets: bytes sent by a
 * plain client are read through the handler as lines, blocks or streams, and what the handler
 * writes is compared on the client's side. The Connection fixture builds the pair, and some tests
 * call SetUp again in a loop to get a fresh one after a close. Large writes need a thread draining
 * the client meanwhile, or the writer would block on full socket buffers; it is joined before its
 * results are read. Bodies too big to hold come from TPatternStream or a sparse file and are
 * checked piecewise in Drain while resident memory is sampled.
 */
#include "IdIOHandlerStack.h"
#include "IdTCPConnection.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::LoopbackClient;
using testsupport::WaitUntil;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ResidentMemoryMeans = false;   // freed memory waits in the sanitizer's quarantine
#else
// Guards just the memory comparisons; the byte counts and contents of the large transfers are
// checked in either build.
constexpr bool ResidentMemoryMeans = true;
#endif

/// A stream of any size that makes its bytes up as it is read: byte at offset o is
/// PatternByte(o). Lets a test write gigabytes without holding them.
uint8_t PatternByte(int64_t O) { return uint8_t((O >> 12) * 31 + 7); }

// Block 0 reads as 7, block 1 as 38, and since 31 is odd the byte values repeat only after 256
// blocks, that is after 1 MiB. Reads counts the reads that delivered something, so a test can
// prove that a write was refused before the source was touched.
class TPatternStream : public TStream {
public:
  explicit TPatternStream(int64_t ASize) : FSize(ASize) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    // A position past the end makes FSize - Pos negative, so the outer max turns it into 0. With
    // FSize 10, a read of 20 gives 10 and the next one 0, which is how the stream runs dry.
    int64_t N = std::max<int64_t>(0, std::min(Count, FSize - Pos));
    auto* Out = static_cast<uint8_t*>(Buffer);
    for (int64_t Done = 0; Done < N;) {   // one value per 4096-byte block
      // Stops at the next block boundary so that one memset never spans two values: at Pos 4090
      // with 10 bytes wanted, the runs are 6 and then 4.
      int64_t Run = std::min(N - Done, 4096 - ((Pos + Done) & 4095));
      std::memset(Out + Done, PatternByte(Pos + Done), size_t(Run));
      Done += Run;
    }
    Pos += N;
    Reads += N > 0;
    return N;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    Pos = (Origin == TSeekOrigin::soBeginning ? 0 : Origin == TSeekOrigin::soCurrent ? Pos : FSize) + Offset;
    return Pos;
  }
  void SetSize(int64_t NewSize) override { FSize = NewSize; }
  int64_t FSize, Pos = 0;
  int Reads = 0;
};

/// Bytes that have already arrived at Fd, without waiting.
std::string Arrived(int Fd) {
  std::string Out;
  char Buf[65536];
  for (;;) {
    // Nothing waiting, a closed peer and an error all end the loop alike, so an empty result
    // proves that no bytes had arrived but not why.
    ssize_t N = ::recv(Fd, Buf, sizeof Buf, MSG_DONTWAIT);
    if (N <= 0) break;
    Out.append(Buf, size_t(N));
  }
  return Out;
}

/// Reads Fd until the peer closes or Limit bytes arrived, handing each piece to Check
/// (with its offset); holds no more than one piece. Returns the count.
int64_t Drain(int Fd, int64_t Limit, const std::function<void(const uint8_t*, size_t, int64_t)>& Check) {
  // Static, so a drain of gigabytes adds a constant 64 KiB to the memory being measured, and per
  // thread, so that readers never share it.
  static thread_local uint8_t Buf[65536];
  int64_t Total = 0;
  while (Total < Limit) {
    pollfd P{Fd, POLLIN, 0};
    // The 20 seconds apply to each wait, not to the whole drain. A stall ends the loop with a
    // short count, which callers notice by comparing the result with the expected size.
    if (::poll(&P, 1, 20000) <= 0) break;
    ssize_t N = ::recv(Fd, Buf, size_t(std::min<int64_t>(sizeof Buf, Limit - Total)), 0);
    if (N <= 0) break;
    if (Check) Check(Buf, size_t(N), Total);
    Total += N;
  }
  return Total;
}

using testsupport::Blocked;

} // namespace

/// One accepted loopback connection: the handler on the server side, a plain client.
class Connection : public ::testing::Test {
protected:
  // May be called again inside a test: the listener was closed at the end of the previous call,
  // and assigning Handler destroys the one it held.
  void SetUp() override {
    Listener.IP = "127.0.0.1";
    // Port 0 lets the system pick a free port; the client connects to Listener.Port after the
    // bind, so that field must hold the chosen number by then.
    Listener.Port = 0;
    Listener.OpenSocket();
    Listener.BindLocal();
    Listener.ListenWith(15);
    // Connecting before the accept does not deadlock, because the kernel completes the handshake
    // for a listening socket and queues the connection until AcceptFrom takes it.
    ASSERT_TRUE(Client.Connect(uint16_t(Listener.Port)));
    Handler = std::make_unique<TIdIOHandlerStack>();
    Handler->OpenIO();
    ASSERT_TRUE(Handler->SocketBinding->AcceptFrom(Listener));
    // Closed so that a repeated SetUp can open it anew and so that it does not appear in the
    // descriptor counts some tests compare.
    Listener.CloseNow();
  }
  // Valid only while Handler is set. ForeignHangupWakesABlockedReadAndReleasesEverything moves it
  // into a connection and has to go through Conn->IOHandler() from then on.
  TIdIOHandlerStack& H() { return *Handler; }

  TIdSocketHandle Listener;
  LoopbackClient Client;
  std::unique_ptr<TIdIOHandlerStack> Handler;
};

// ---------------------------------------------------------------------------
// Lines

TEST_F(Connection, ReadLineEndsAtLineFeedAndDropsOneCarriageReturn) {
  Client.Send("GET / HTTP/1.1\r\nHost: h\n\r\nlone\rcr\n\n\r\r\nlast");
  EXPECT_EQ(H().ReadLine(), "GET / HTTP/1.1");
  EXPECT_EQ(H().ReadLine(), "Host: h");
  EXPECT_EQ(H().ReadLine(), "");
  EXPECT_EQ(H().ReadLine(), "lone\rcr");   // a lone CR ends nothing
  EXPECT_EQ(H().ReadLine(), "");
  EXPECT_EQ(H().ReadLine(), "\r");         // only one CR is dropped
  // No line feed follows this text, so ReadLine would go on waiting; it is taken straight from the
  // buffer, with -1 meaning all that is held.
  EXPECT_EQ(H().InputData->TakeText(-1), "last");
  Client.Send("a|b|");
  EXPECT_EQ(H().ReadLine("|"), "a");       // other terminators keep every byte
  EXPECT_EQ(H().ReadLine("|"), "b");
}

// The limit applies to what precedes the line feed, before the carriage return is dropped: 16383
// bytes plus CR make 16384 and pass, while 16384 plus CR make 16385 and raise.
TEST_F(Connection, ReadLineAcceptsExactly16384BytesBeforeItsLineFeed) {
  struct Row {
    std::string Sent;
    std::string Line;   // empty: must raise
  } Rows[] = {
      {std::string(16384, 'a') + "\n", std::string(16384, 'a')},
      {std::string(16383, 'b') + "\r\n", std::string(16383, 'b')},   // the CR counts
      {std::string(16385, 'c') + "\n", ""},
      {std::string(16384, 'd') + "\r\n", ""},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Sent.size());
    Client.Send(R.Sent);
    if (!R.Line.empty()) {
      EXPECT_EQ(H().ReadLine(), R.Line);
    } else {
      try {
        H().ReadLine();
        FAIL() << "accepted";
      } catch (const EIdReadLnMaxLineLengthExceeded& E) {
        EXPECT_EQ(E.Message, "Max line length exceeded.");
      }
      // A refused line stays in the buffer, so without this the next row would start in the middle
      // of the old one.
      H().InputData->TakeText(int(R.Sent.size()));   // clear for the next row
    }
  }
}

TEST_F(Connection, ReadLineRaisesOn16385BufferedBytesWithoutWaitingForALineFeed) {
  Client.Send(std::string(16385, 'x'));   // the client stays open and sends nothing more
  // With 16385 bytes and no line feed among them the line is already one byte over, so nothing
  // that could still arrive would make it acceptable, and waiting would hang this test.
  EXPECT_THROW(H().ReadLine(), EIdReadLnMaxLineLengthExceeded);
  EXPECT_EQ(H().InputData->Used(), 16385);   // a failed read consumes nothing
}

TEST_F(Connection, ReadLineSplitsWhenAskedTo) {
  H().MaxLineAction = maSplit;
  Client.Send(std::string(20, 'y') + "\n");
  // Of 20 bytes the first call returns 8 and sets LastLineSplit; the remaining 12 then end at the
  // line feed within the limit of 100, which clears the flag again.
  EXPECT_EQ(H().ReadLine("\n", -1, 8), std::string(8, 'y'));
  EXPECT_TRUE(H().LastLineSplit);
  EXPECT_EQ(H().ReadLine("\n", -1, 100), std::string(12, 'y'));
  EXPECT_FALSE(H().LastLineSplit);
}

TEST_F(Connection, ReadLineWithAClosedPeerRaisesEvenWithPartOfALineBuffered) {
  for (bool Partial : {true, false}) {
    SCOPED_TRACE(Partial);
    // Each round ends with the socket closed, so each needs a connection of its own.
    SetUp();
    if (Partial) Client.Send("GET / HT");
    // Closes just the sending direction: the handler sees an orderly end of stream rather than a
    // reset, which would raise a different error.
    Client.ShutdownWrite();
    try {
      H().ReadLine();
      FAIL() << "read a line";
    } catch (const EIdConnClosedGracefully& E) {
      EXPECT_EQ(E.Message, "Connection Closed Gracefully.");
    }
    EXPECT_TRUE(H().PeerClosed);
    EXPECT_FALSE(H().SocketBinding->HandleOpen());   // noticing the close closed the socket
  }
}

TEST_F(Connection, ReadLineTimesOutWithoutRaising) {
  // An empty result could also be a blank line, so LastLineTimedOut is what tells the two apart.
  // ReadExact has no such quiet answer and raises instead.
  EXPECT_EQ(H().ReadLine("\n", 30), "");
  EXPECT_TRUE(H().LastLineTimedOut);
  H().ReadTimeout = 30;
  EXPECT_THROW(H().ReadExact(1), EIdReadTimeout);
}

// Sends one byte every APeriod until stopped; counts what it sent.
class TTrickle {
public:
  // The worker starts inside the constructor and keeps a reference to AClient, so the client must
  // outlive this object; the bytes are copied into the thread.
  TTrickle(LoopbackClient& AClient, std::string ABytes, std::chrono::milliseconds APeriod)
      : Worker([this, &AClient, ABytes, APeriod] {
          for (size_t I = 0; I < ABytes.size() && !Stop; ++I) {
            AClient.Send(std::string(1, ABytes[I]));
            ++Sent;
            std::this_thread::sleep_for(APeriod);
          }
        }) {}
  ~TTrickle() {
    // Stop has to be set before the join, or the destructor would wait until the whole text was
    // sent: 20 seconds for the 1000-byte line at 20 ms a byte.
    Stop = true;
    Worker.join();
  }
  std::atomic<int> Sent{0};

private:
  std::atomic<bool> Stop{false};
  // Declared last on purpose: members are initialised in order of declaration, and the thread uses
  // Sent and Stop as soon as it runs.
  std::thread Worker;
};

TEST_F(Connection, ReadDeadlineEndsAReadThatTricklesWithoutEverFinishing) {
  // Bytes keep coming, each well within the deadline, but the line never ends.
  struct Row {
    const char* Read;
    std::function<void(TIdIOHandler&)> Run;
  } Rows[] = {
      {"ReadLine", [](TIdIOHandler& H) { H.ReadLine(); }},
      {"CaptureLines", [](TIdIOHandler& H) { std::vector<std::string> L; H.CaptureLines(L, "", false); }},
      {"ReadExact", [](TIdIOHandler& H) { H.ReadExact(100000); }},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Read);
    // Drops what the previous row's unfinished read left behind, so each row starts without
    // buffered bytes.
    H().InputData->MakeEmpty();
    // At one byte per 20 ms, 400 ms let about 20 bytes through, far from the 1000 the line needs
    // and the 100000 ReadExact asks for. The deadline is set anew for each row because the last
    // one has run out.
    H().SetReadDeadline(400);
    TTrickle Slow(Client, std::string(1000, 'x') + "\n", std::chrono::milliseconds(20));
    EXPECT_THROW(R.Run(H()), EIdReadTimeout);
    EXPECT_LT(Slow.Sent, 1000) << "the read ended before the line did";
    EXPECT_GT(Slow.Sent, 2) << "bytes kept arriving: it was the deadline, not a stall";
  }
  H().SetReadDeadline(0);   // lifted: the caller's own time-out applies again, without raising
  EXPECT_EQ(H().ReadLine("\n", 30), "");
  EXPECT_TRUE(H().LastLineTimedOut);
}

TEST_F(Connection, ReadDeadlineLetsAShorterOwnTimeOutAnswerAndACompleteRequestThrough) {
  H().SetReadDeadline(5000);
  EXPECT_EQ(H().ReadLine("\n", 30), "") << "the caller's own, shorter wait still returns quietly";
  EXPECT_TRUE(H().LastLineTimedOut);
  Client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(H().ReadLine(), "GET / HTTP/1.1");
  std::vector<std::string> Lines;
  // An empty terminator ends the capture at the blank line, which is consumed but not added to
  // Lines.
  H().CaptureLines(Lines, "", false);
  EXPECT_EQ(Lines, std::vector<std::string>{"Host: h"});
}

TEST_F(Connection, ReadStallLimitEndsOnlyAReadWithoutBytesForThatLong) {
  // Unlike the deadline this measures silence, and arriving bytes restart it: the 20 bytes below
  // take about 600 ms in all, yet with gaps of about 30 ms they stay within the limit of 300.
  H().SetReadStallLimit(300);
  {
    // Slower in total than the limit, but never silent for that long.
    TTrickle Steady(Client, "0123456789abcdefghij", std::chrono::milliseconds(30));
    TIdBytes Got;
    H().ReadExact(20, Got);
    EXPECT_EQ(std::string(Got.begin(), Got.end()), "0123456789abcdefghij");
  }
  TMemoryStream Body;
  Client.Send("abc");
  EXPECT_THROW(H().ReadIntoStream(Body, 10), EIdReadTimeout) << "7 bytes never come";
  // Bytes received before the time-out stay in the stream, and its size is what arrived, not the
  // 10 asked for.
  EXPECT_EQ(Body.DataString(), "abc");
  EXPECT_THROW(H().ReadLine(), EIdReadTimeout);
  H().SetReadStallLimit(0);
  Client.Send("rest\n");
  EXPECT_EQ(H().ReadLine(), "rest");
}

TEST_F(Connection, PeerResetReadsAsSocketError10054) {
  Client.Send("partial");
  Client.Reset();
  try {
    for (int I = 0; I < 3; ++I) H().ReadLine();
    FAIL() << "no error";
  } catch (const EIdSocketError& E) {
    // 10054 is the Winsock number WSAECONNRESET; callers get that numbering here although the
    // system's own ECONNRESET has another value on Linux.
    EXPECT_EQ(E.ErrorCode, 10054);
    EXPECT_EQ(E.Message, "Socket Error # 10054\r\nConnection reset by peer.");
  }
}

TEST_F(Connection, CaptureLinesLetsLimitPlusOneLinesThrough) {
  struct Row {
    int Lines;
    bool Accepted;
  } Rows[] = {{1025, true}, {1026, false}, {0, true}};
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Lines);
    SetUp();
    std::string Block;
    for (int I = 0; I < R.Lines; ++I) Block += "X-H" + std::to_string(I) + ": v\r\n";
    Client.Send(Block + "\r\n");
    H().CaptureLineLimit = 1024;
    std::vector<std::string> Lines;
    if (R.Accepted) {
      EXPECT_EQ(H().CaptureLines(Lines, "", true), R.Lines);
      ASSERT_EQ(int(Lines.size()), R.Lines);
      // Calling back() on the empty vector of the zero-line row would be undefined.
      if (R.Lines) {
        EXPECT_EQ(Lines.back(), "X-H" + std::to_string(R.Lines - 1) + ": v");
      }
    } else {
      try {
        H().CaptureLines(Lines, "", true);
        FAIL() << "accepted";
      } catch (const EIdMaxCaptureLineExceeded& E) {
        EXPECT_EQ(E.Message, "Maximum number of line allowed exceeded");
      }
      EXPECT_EQ(Lines.size(), 1025u);
    }
  }
}

TEST_F(Connection, CaptureLinesDotTransparencyAndTargets) {
  Client.Send("..a\r\n.b\r\n...\r\nc\r\n.\r\n..x\r\n.\r\n");
  std::vector<std::string> Lines;
  // With the flag true, a line starting with two dots loses one of them: "..a" becomes ".a" and
  // "..." becomes "..", while ".b" is kept as it is. A single dot ends the capture and is not
  // counted among the four lines.
  EXPECT_EQ(H().CaptureLines(Lines, ".", true), 4);
  EXPECT_EQ(Lines, (std::vector<std::string>{".a", ".b", "..", "c"}));
  TMemoryStream S;
  EXPECT_EQ(H().CaptureLines(S, ".", false), 1);
  // With the flag false the doubled dot stays, and the stream receives each line with CR LF put
  // back after it.
  EXPECT_EQ(S.DataString(), "..x\r\n");
  H().CaptureLineLimit = 0;   // no limit
  std::string Many;
  for (int I = 0; I < 3000; ++I) Many += "l\n";
  Client.Send(Many + "end\n");
  EXPECT_EQ(H().CaptureLines([](const std::string&) {}, "end", false), 3000);
  try {
    H().CaptureLines(TIdIOHandler::TLineSink{}, "", true);
    FAIL();
  } catch (const EIdObjectTypeNotSupported& E) {
    EXPECT_EQ(E.Message, "Object type not supported.");
  }
}

// ---------------------------------------------------------------------------
// Blocks and streams in

TEST_F(Connection, ReadExactWaitsForEveryByte) {
  std::thread Sender([&] {
    Client.Send("01234");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Client.Send("56789AB");
  });
  // Needs both sends: 5 bytes from the first and 5 of the 7 in the second, which leaves "AB"
  // buffered for the next read.
  EXPECT_EQ(BytesToString(H().ReadExact(10)), "0123456789");
  Sender.join();
  TIdBytes Target = ToBytes("zz");
  // The last argument appends to Target instead of replacing what it holds.
  H().ReadExact(2, Target, true);
  EXPECT_EQ(BytesToString(Target), "zzAB");
  Client.ShutdownWrite();
  EXPECT_THROW(H().ReadExact(1), EIdConnClosedGracefully);
}

TEST_F(Connection, ReadIntoStreamCountedLeavesFurtherBytesBuffered) {
  std::string Body(100, 'b');
  Client.Send(Body + "NEXT\n");
  TMemoryStream S;
  S.WriteBuffer("pre", 3);
  // Writing starts at the stream's current position, so the three bytes already there survive and
  // the position ends at 3 + 100 = 103.
  H().ReadIntoStream(S, 100, false);
  EXPECT_EQ(S.DataString(), "pre" + Body);
  EXPECT_EQ(S.Position(), 103);
  EXPECT_EQ(H().ReadLine(), "NEXT");
}

TEST_F(Connection, ReadIntoStreamUntilClosedTakesEverything) {
  std::string Sent;
  for (int I = 0; I < 200000; ++I) Sent += char('A' + I % 23);
  // Sent from a thread because 200000 bytes may not fit into the socket buffers, in which case
  // Send returns only once the handler is reading.
  std::thread Sender([&] {
    Client.Send(Sent);
    Client.ShutdownWrite();
  });
  TMemoryStream S;
  H().ReadIntoStream(S, -1, true);
  Sender.join();
  EXPECT_EQ(S.DataString(), Sent);
  EXPECT_EQ(S.Size(), S.Position());
}

TEST_F(Connection, ReadIntoStreamCountedWithAPeerClosingEarlyKeepsWhatArrived) {
  Client.Send(std::string(50, 'e'));
  Client.ShutdownWrite();
  TMemoryStream S;
  // Whether the early close raises or just gives a short body is left open here; what must hold
  // either way is the stream's content and size.
  try {
    H().ReadIntoStream(S, 100, false);   // a short body, or the close noticed inside
  } catch (const EIdConnClosedGracefully&) {
  }
  EXPECT_EQ(S.DataString(), std::string(50, 'e'));   // pre-sized to 100, cut back to 50
}

TEST_F(Connection, ReadIntoStreamReadsACountPrefixFirst) {
  // The count is big-endian, 4 bytes by default and 8 with LargeStreams. The explicit lengths 10
  // and 11 are needed because a literal taken as a C string would end at its first zero byte.
  Client.Send(std::string("\0\0\0\5hello!", 10));
  TMemoryStream S;
  H().ReadIntoStream(S);
  EXPECT_EQ(S.DataString(), "hello");
  EXPECT_EQ(H().ReadExact(1)[0], '!');
  H().LargeStreams = true;
  Client.Send(std::string("\0\0\0\0\0\0\0\3abc", 11));
  TMemoryStream L;
  H().ReadIntoStream(L);
  EXPECT_EQ(L.DataString(), "abc");
}

TEST_F(Connection, IsConnectedWhileUnreadInputRemainsAfterThePeerClosed) {
  EXPECT_TRUE(H().IsConnected());
  Client.Send("tail");
  Client.Close();
  // IsConnected comes first in the condition since it is the call that pulls arrived bytes into
  // InputData; no read is made here that would do so.
  ASSERT_TRUE(WaitUntil([&] { return H().IsConnected() && H().InputData->Used() == 4; }));
  EXPECT_EQ(H().InputData->TakeText(-1), "tail");
  EXPECT_TRUE(WaitUntil([&] { return !H().IsConnected(); }));
}

// ---------------------------------------------------------------------------
// Writes

TEST_F(Connection, WriteTextAndLines) {
  H().WriteText("");
  H().WriteTextLine();
  H().WriteTextLine("HTTP/1.1 200 OK");
  H().WriteText("\xFF\x01");
  // The empty text adds nothing: 2 bytes for the bare line end, 15 + 2 for the status line and 2
  // raw bytes make 21. The byte 0xFF goes out unchanged rather than encoded as text.
  EXPECT_EQ(Client.ReceiveExact(21), "\r\nHTTP/1.1 200 OK\r\n\xFF\x01");
}

TEST_F(Connection, BufferingHoldsEverythingUntilEndOrFlush) {
  H().BeginBuffering();
  H().WriteTextLine("HTTP/1.1 200 OK");
  H().WriteTextLine("Content-Length: 0");
  H().WriteTextLine();
  EXPECT_EQ(Arrived(Client.Fd()), "");   // nothing was handed to the socket
  // 15 + 2 for the status line, 17 + 2 for the header and 2 for the blank line; after
  // FlushPending(4), 34 of the 38 remain.
  EXPECT_EQ(H().PendingOutput->Used(), 38);
  H().FlushPending(4);
  EXPECT_EQ(Client.ReceiveExact(4), "HTTP");
  H().EndBuffering();
  EXPECT_FALSE(H().Buffering());
  EXPECT_EQ(Client.ReceiveExact(34), "/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

  H().BeginBuffering(10);   // flushes 10 bytes whenever 10 are held
  H().WriteText("0123456789AB");
  EXPECT_EQ(Client.ReceiveExact(10), "0123456789");
  EXPECT_EQ(H().PendingOutput->Used(), 2);
  H().CancelBuffering();   // the rest is dropped
  H().WriteText("!");
  EXPECT_EQ(Client.ReceiveExact(1), "!");

  H().BeginBuffering();
  H().WriteText("abc");
  H().BeginBuffering();    // again: starts over
  H().WriteText("d");
  H().EndBuffering();
  EXPECT_EQ(Client.ReceiveExact(1), "d");
}

TEST_F(Connection, WriteFromStreamOfAnEmptyStreamSendsNothing) {
  TMemoryStream Empty;
  // Count 0 asks for the whole stream and -1 for the rest from its position; with an empty stream
  // both come to no bytes.
  H().WriteFromStream(Empty, 0, false);
  H().WriteFromStream(Empty, -1, false);
  EXPECT_FALSE(H().Buffering());
  H().WriteText("#");   // the next byte on the wire is this one
  EXPECT_EQ(Client.ReceiveExact(1), "#");
  EXPECT_EQ(Arrived(Client.Fd()), "");
}

TEST_F(Connection, WriteFromStreamLargerThanThePieceLimit) {
  std::string Body;
  // The multiple of 7 alone would repeat every 256 bytes; adding I / 251 shifts the pattern along,
  // so a lost or misplaced piece is less likely to go unnoticed.
  for (int I = 0; I < 1024 * 1024 + 17; ++I) Body += char(I * 7 + I / 251);
  TMemoryStream S(Body);
  S.SetPosition(99);   // count 0 means the whole stream from its start
  std::string Got;
  std::thread Reader([&] { Got = Client.ReceiveExact(Body.size()); });
  H().WriteFromStream(S, 0, false);
  Reader.join();
  EXPECT_TRUE(Got == Body);
  EXPECT_EQ(S.Position(), int64_t(Body.size()));
  EXPECT_FALSE(H().Buffering());
}

TEST_F(Connection, WriteFromStreamFromThePositionAndWithCountPrefixes) {
  TMemoryStream S(std::string("0123456789"));
  S.SetPosition(7);
  H().WriteFromStream(S);   // the rest: 789
  EXPECT_EQ(Client.ReceiveExact(3), "789");
  S.SetPosition(2);
  // Starts at position 2 and sends "234" after a 4-byte count. The position is then 5, yet the
  // count of 0 below still sends all ten bytes because it goes back to the start.
  H().WriteFromStream(S, 3, true);
  EXPECT_EQ(Client.ReceiveExact(7), std::string("\0\0\0\3" "234", 7));
  H().LargeStreams = true;
  H().WriteFromStream(S, 0, true);
  EXPECT_EQ(Client.ReceiveExact(18), std::string("\0\0\0\0\0\0\0\x0A" "0123456789", 18));
}

TEST_F(Connection, WriteFromStreamJoinsTheCallersBuffering) {
  H().BeginBuffering();
  H().WriteText("head|");
  TMemoryStream S(std::string("body"));
  H().WriteFromStream(S, 0, false);
  EXPECT_TRUE(H().Buffering());
  EXPECT_EQ(Arrived(Client.Fd()), "");
  H().EndBuffering();
  EXPECT_EQ(Client.ReceiveExact(9), "head|body");

  // A large stream never piles up in the caller's buffer, whatever its threshold.
  for (int Threshold : {-1, 10}) {
    SCOPED_TRACE(Threshold);
    const int64_t Size = 3 * 1024 * 1024 + 5;
    TPatternStream Big(Size);
    std::atomic<int64_t> Bad{-1};
    int64_t Got = 0;
    std::thread Reader([&] {
      Got = Drain(Client.Fd(), Size, [&](const uint8_t* P, size_t N, int64_t At) {
        // Compares just the first and last byte of a piece, which keeps the check cheap over
        // gigabytes. Bad holds the offset of the latest mismatching piece, or -1 if there was
        // none.
        if (P[0] != PatternByte(At) || P[N - 1] != PatternByte(At + int64_t(N) - 1)) Bad = At;
      });
    });
    H().BeginBuffering(Threshold);
    H().WriteFromStream(Big, 0, false);
    // Checked before EndBuffering, while buffering is still on: most of the 3 MiB must already
    // have gone out, even with the threshold of -1 that holds back small writes.
    EXPECT_LT(H().PendingOutput->Used(), TIdIOHandler::StreamPieceLimit);
    H().EndBuffering();
    Reader.join();
    EXPECT_EQ(Got, Size);
    EXPECT_EQ(Bad, -1);
  }
}

TEST_F(Connection, WriteFromStreamThatRunsDryRaises) {
  TPatternStream S(10);
  try {
    H().WriteFromStream(S, 20, false);
    FAIL();
  } catch (const EIdNoDataToRead& E) {
    EXPECT_EQ(E.Message, "No data to read.");
  }
  // Buffering left on after a failed write would hold back the "#" sent below.
  EXPECT_FALSE(H().Buffering());
  TPatternStream Huge(int64_t(3) << 30);
  // 3 GiB exceeds 2147483647, the most the 4-byte count may announce, and the size is refused
  // before any byte is read from the stream.
  EXPECT_THROW(H().WriteFromStream(Huge, 0, true), EIdIoHandlerRequiresLargeStream);   // 32-bit prefix
  EXPECT_EQ(Huge.Reads, 0);
  H().WriteText("#");
  EXPECT_EQ(Client.ReceiveExact(1), "#");   // nothing of either stream went out
}

// More than 2147483647 bytes without LargeStreams, while the process's memory stays flat.
TEST_F(Connection, WriteFromStreamAbove2GiBInBoundedMemory) {
  const int64_t Size = (int64_t(2) << 30) + 4099;
  TPatternStream S(Size);
  long Before = testsupport::ResidentKiB();
  std::atomic<long> Peak{Before};
  std::atomic<int64_t> Bad{-1};
  int64_t Got = 0;
  std::thread Reader([&] {
    int64_t Pieces = 0;
    // Allows one byte more than expected, so a surplus byte would show up as a wrong count instead
    // of being left unread.
    Got = Drain(Client.Fd(), Size + 1, [&](const uint8_t* P, size_t N, int64_t At) {
      if (P[0] != PatternByte(At) || P[N - 1] != PatternByte(At + int64_t(N) - 1)) Bad = At;
      // Sampling memory is spread out: a piece holds at most 64 KiB, so the samples are at most 32
      // MiB of traffic apart.
      if (++Pieces % 512 == 0) Peak = std::max(Peak.load(), testsupport::ResidentKiB());
    });
  });
  // Works without LargeStreams because no count is sent, so there is no 32-bit field for the size
  // to overflow.
  H().WriteFromStream(S, 0, false);
  // Must come before the join: the reader wants one byte more than is sent, so it is the close
  // that ends its loop promptly.
  H().CloseIO();
  Reader.join();
  EXPECT_EQ(Got, Size);
  EXPECT_EQ(Bad, -1);
  if (ResidentMemoryMeans) {
    EXPECT_LT(Peak - Before, 64 * 1024) << "KiB held while writing";
  }
}

// A file goes out with sendfile: its pages never enter this process.
TEST_F(Connection, WriteFromStreamOfALargeSparseFile) {
  testsupport::TempDir Dir;
  const int64_t Size = int64_t(300) << 20;
  const std::string Path = Dir.Str() + "/big.bin";
  const int64_t Piece = TIdIOHandler::SendFilePieceLimit;   // either side of a piece's end too
  const int64_t Marks[] = {0, (int64_t(1) << 20) + 3, Piece - 1, Piece, 3 * Piece + 1, Size / 2, Size - 1};
  {
    TFileStream F(Path, TFileStream::fmCreate);
    // Extends the file without writing its contents; the untouched ranges read as zeros, so 300
    // MiB need little disk space.
    F.SetSize(Size);
    for (int64_t M : Marks) {
      F.SetPosition(M);
      // Gives 0x40 to 0x7F, never zero, so a mark cannot be mistaken for the hole around it; the
      // one at 1 MiB + 3 is 0x43.
      uint8_t B = uint8_t(0x40 + (M & 0x3F));
      F.WriteBuffer(&B, 1);
    }
  }
  TFileStream F(Path, TFileStream::fmOpenRead);
  long Before = testsupport::ResidentKiB();
  std::atomic<long> Peak{Before};
  std::atomic<int> Found{0}, Wrong{0};
  std::string Prefix;
  int64_t Got = 0;
  std::thread Reader([&] {
    int64_t Pieces = 0;
    Got = Drain(Client.Fd(), Size + 5, [&](const uint8_t* P, size_t N, int64_t At) {
      for (size_t I = 0; I < N && At + int64_t(I) < 4; ++I) Prefix += char(P[I]);
      for (int64_t M : Marks) {   // file offset M arrives after the 4-byte count
        // At counts bytes on the wire and M bytes in the file, so Here is the mark's index in this
        // piece: mark 0 is at index 4 of a first piece starting at 0. A mark outside the piece is
        // left to another one.
        int64_t Here = M + 4 - At;
        if (Here >= 0 && Here < int64_t(N)) (P[Here] == uint8_t(0x40 + (M & 0x3F)) ? Found : Wrong)++;
      }
      if (++Pieces % 256 == 0) Peak = std::max(Peak.load(), testsupport::ResidentKiB());
    });
  });
  H().LargeStreams = false;
  H().WriteFromStream(F, 0, true);   // count first, then the file
  H().CloseIO();
  Reader.join();
  EXPECT_EQ(Got, Size + 4);
  // 300 MiB is 314572800, or 0x12C00000, sent with the high byte first.
  EXPECT_EQ(Prefix, std::string("\x12\xC0\0\0", 4));
  EXPECT_EQ(F.Position(), 0) << "sent whole by offset: the file's own position is left alone";
  EXPECT_EQ(Found, int(std::size(Marks)));
  EXPECT_EQ(Wrong, 0);
  if (ResidentMemoryMeans) {
    EXPECT_LT(Peak - Before, 32 * 1024) << "KiB held while sending";
  }
}

TEST_F(Connection, WriteFromStreamOfAFileMatchesTheBytes) {
  testsupport::TempDir Dir;
  std::string Body;
  for (int I = 0; I < 300000; ++I) Body += char(I % 253);
  auto Path = Dir.Write("f.bin", Body);
  for (bool Buffered : {false, true}) {
    SCOPED_TRACE(Buffered);
    TFileStream F(Path.string(), TFileStream::fmOpenRead);
    std::string Got;
    std::thread Reader([&] { Got = Client.ReceiveExact(Body.size() + 4); });
    if (Buffered) H().BeginBuffering();
    H().WriteFromStream(F, 0, true);
    if (Buffered) H().EndBuffering();
    // Joined before the ASSERT below, which returns from the test on failure; destroying a thread
    // that is still joinable would end the process.
    Reader.join();
    ASSERT_EQ(Got.size(), Body.size() + 4);
    // 300000 is 0x000493E0.
    EXPECT_EQ(Got.substr(0, 4), std::string("\0\x04\x93\xE0", 4));
    EXPECT_TRUE(Got.substr(4) == Body);
  }
}

TEST_F(Connection, WritingToAResetPeerRaisesWithoutSigpipe) {
  testsupport::TempDir Dir;
  auto Path = Dir.Write("f.bin", std::string(1 << 20, 'f'));
  Client.Reset();
  for (bool File : {false, true}) {
    SCOPED_TRACE(File);
    try {
      // The kernel may accept some writes before the reset is reported, so up to 4 MiB of text or
      // 64 MiB of file data are tried.
      for (int I = 0; I < 64; ++I) {
        if (File) {
          TFileStream F(Path.string(), TFileStream::fmOpenRead);
          H().WriteFromStream(F, 0, false);
        } else {
          H().WriteText(std::string(65536, 'w'));
        }
      }
      FAIL() << "wrote to a reset peer";
    } catch (const EIdSocketError& E) {
      EXPECT_TRUE(E.ErrorCode == 10053 || E.ErrorCode == 10054) << E.ErrorCode;
    } catch (const EIdConnClosedGracefully&) {
    }
  }
  // An unblocked SIGPIPE would by default have ended the process already. These checks cover the
  // other case, a signal left pending or a mask left changed in the calling thread.
  sigset_t Pending, Mask;
  sigpending(&Pending);
  pthread_sigmask(SIG_SETMASK, nullptr, &Mask);
  EXPECT_FALSE(sigismember(&Pending, SIGPIPE));
  EXPECT_FALSE(sigismember(&Mask, SIGPIPE));
}

// ---------------------------------------------------------------------------
// The connection and closes from another thread

TEST_F(Connection, ForeignHangupWakesABlockedReadAndReleasesEverything) {
  for (bool Partial : {false, true}) {   // waiting in poll, then in the receive itself
    SCOPED_TRACE(Partial);
    SetUp();
    int Before = testsupport::OpenFdCount();
    {
      auto Conn = std::make_unique<TIdTCPConnection>();
      // Handler is empty after this move, and the connection destroys the handler at the end of
      // the block. The close count at the bottom relies on that.
      Conn->SetIOHandler(std::move(Handler));
      if (Partial) Client.Send("GET / HT");
      std::atomic<int> Outcome{0};   // 1 EIdClosedSocket, 2 other engine error, 3 returned
      std::atomic<pid_t> Tid{0};
      std::thread Reader([&] {
        Tid = ::gettid();
        try {
          Conn->IOHandler()->ReadLine();
          Outcome = 3;
        } catch (const EIdClosedSocket& E) {
          Outcome = E.Message == "Disconnected." ? 1 : 2;
        } catch (const EIdException&) {
          Outcome = 2;
        }
      });
      // The hang-up has to come while the reader sits in its system call; earlier, the read would
      // fail on entry and nothing would have been woken.
      bool WasBlocked = WaitUntil([&] { return Tid != 0; }) && Blocked(Tid);
      Conn->Hangup(false);
      EXPECT_TRUE(WaitUntil([&] { return Outcome != 0; }));
      // The reader still uses Conn and its handler, so it must have finished before the block ends
      // and destroys them.
      Reader.join();
      EXPECT_TRUE(WasBlocked);
      EXPECT_EQ(Outcome, 1);
      EXPECT_FALSE(Conn->IOHandler()->IsOpen);
      EXPECT_TRUE(Client.PeerClosed());
      Conn->Hangup(false);   // again: nothing
    }
    Client.Close();
    EXPECT_EQ(testsupport::OpenFdCount(), Before - 2);   // the accepted socket and the client's
  }
}

TEST_F(Connection, ForeignHangupEndsABlockedWrite) {
  testsupport::TempDir Dir;
  const std::string Path = Dir.Str() + "/sparse.bin";
  // The temporary stream closes at the end of this statement, leaving a 256 MiB sparse file behind
  // for the second round.
  TFileStream(Path, TFileStream::fmCreate).SetSize(int64_t(256) << 20);
  for (bool File : {false, true}) {   // send, then sendfile
    SCOPED_TRACE(File);
    if (File) SetUp();
    std::atomic<int> Outcome{0};
    std::atomic<pid_t> Tid{0};
    std::thread Writer([&] {
      Tid = ::gettid();
      TPatternStream Pattern(int64_t(1) << 30);   // far more than the socket buffers hold
      TFileStream Sparse(Path, TFileStream::fmOpenRead);
      try {
        // The two streams have no common type the operator could pick by itself, hence the cast to
        // the base. Nobody reads on the client's side, so either write fills the socket buffers
        // and blocks.
        H().WriteFromStream(File ? static_cast<TStream&>(Sparse) : Pattern, 0, false);
        Outcome = 3;
      } catch (const EIdException&) {
        Outcome = 1;
      }
    });
    bool WasBlocked = WaitUntil([&] { return Tid != 0; }) && Blocked(Tid);
    H().CloseIO();   // what Hangup(false) does from the server's stop
    EXPECT_TRUE(WaitUntil([&] { return Outcome != 0; }));
    Writer.join();
    EXPECT_TRUE(WasBlocked);
    EXPECT_EQ(Outcome, 1);
  }
  sigset_t Pending;
  sigpending(&Pending);
  EXPECT_FALSE(sigismember(&Pending, SIGPIPE));
}

namespace {
// Counts living instances through a counter owned by the test, so a leaked or early destroyed
// handler shows as a wrong number.
struct TCountedHandler : TIdIOHandlerStack {
  explicit TCountedHandler(int& ALive) : Live(ALive) { ++Live; }
  ~TCountedHandler() override { --Live; }
  int& Live;
};
} // namespace

TEST(TCPConnection, OwnsOrBorrowsItsHandler) {
  int Live = 0;
  TCountedHandler Borrowed(Live);
  {
    TIdTCPConnection C;
    EXPECT_FALSE(C.IsConnected());
    C.SetIOHandler(std::make_unique<TCountedHandler>(Live));
    EXPECT_TRUE(C.OwnsIOHandler());
    EXPECT_NE(C.SocketIOHandler(), nullptr);
    // The borrowed handler on the test's stack and the one the connection owns.
    EXPECT_EQ(Live, 2);
    C.SetIOHandler(&Borrowed);   // replacing destroys the owned one
    EXPECT_EQ(Live, 1);
    EXPECT_FALSE(C.OwnsIOHandler());
    C.SetIOHandler(&Borrowed);   // the same again: nothing
    EXPECT_EQ(C.IOHandler(), &Borrowed);
  }
  EXPECT_EQ(Live, 1);   // a borrowed handler outlives the connection
  {
    TIdTCPConnection C;
    auto Handler = std::make_unique<TCountedHandler>(Live);
    // A raw pointer is taken as borrowed, so between this call and the next nobody would delete
    // the handler; SetOwnsIOHandler(true) hands that duty to the connection, and the count falls
    // back to 1 when the block ends.
    C.SetIOHandler(Handler.release());   // as the listener does: assign, then own
    C.SetOwnsIOHandler(true);
    EXPECT_EQ(Live, 2);
  }
  EXPECT_EQ(Live, 1);
}

TEST_F(Connection, HangupClosesAndTellsOnDisconnected) {
  TIdTCPConnection C;
  C.SetIOHandler(Handler.get());
  int Told = 0;
  // Adds 1 only if the callback is given the very connection it was set on, so Told checks the
  // argument as well as the number of calls.
  C.OnDisconnected = [&](TIdTCPConnection& Which) { Told += &Which == &C; };
  EXPECT_TRUE(C.IsConnected());
  C.Hangup(true);
  EXPECT_EQ(Told, 1);
  EXPECT_FALSE(H().IsOpen);
  EXPECT_FALSE(C.IsConnected());
  EXPECT_TRUE(Client.PeerClosed());
  C.Hangup(true);
  EXPECT_EQ(Told, 1);
  EXPECT_THROW(H().WriteText("x"), EIdConnClosedGracefully);
  // Detaches the borrowed handler, which stays with the fixture and is destroyed there.
  C.SetIOHandler(nullptr);
}

TEST(IOHandler, ReadOnAHandlerNeverOpenedIsNotConnected) {
  TIdIOHandlerStack H;
  try {
    H.ReadLine();
    FAIL();
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message, "Not Connected");
  }
  EXPECT_FALSE(H.IsConnected());
  // From here on the handler counts as open, so the same read gets past the "Not Connected" case
  // and fails as a closed connection instead.
  H.OpenIO();   // open, but its socket never was
  EXPECT_THROW(H.ReadLine(), EIdConnClosedGracefully);
}
