// A hostile client against the real binary: requests of up to 16 MiB built to be expensive
// to parse (long folded lines of every header the server reads, a thousand lines of ';',
// targets full of parameters, form bodies of '&' at the body bound, lines and line counts
// just inside and just past the limits). Each is answered or refused, several at once, while
// a normal client keeps being served; and the server stops cleanly while such requests run.
#include "AbuseSupport.h"

#include <cstring>
#include <functional>

using namespace abuse;

namespace {

const std::string Page = "<p>still here</p>\n";
constexpr size_t LineBound = 16384;  // bytes before the line feed, the carriage return counted
constexpr int LineCountBound = 1025; // header lines taken
constexpr size_t BodyBound = 64 * 1024;        // a body the server keeps in memory
constexpr size_t HeadBound = 64 * 1024;        // the request line and header block together
constexpr int Refused = 0;           // the server closes without an answer

/// What a shape gets: its own answer, or none when its head passes the block's cap (a
/// head longer than the cap, however its lines are shaped, ends unanswered).
int ExpectedStatus(int AStatus, const std::string& ABytes) {
  const size_t End = ABytes.find("\r\n\r\n");
  const size_t Head = End == std::string::npos ? ABytes.size() : End + 4;
  return Head > HeadBound ? Refused : AStatus;
}

std::string Fill(const std::string& Piece, size_t Width) {
  std::string Out;
  Out.reserve(Width + Piece.size());
  while (Out.size() < Width) Out += Piece;
  Out.resize(Width);
  return Out;
}

/// A request of `Lines` (each without its CRLF) and an optional body.
std::string Request(const std::string& Head, const std::vector<std::string>& Lines, const std::string& Body = "") {
  std::string R = Head + "\r\n";
  size_t Size = R.size() + Body.size() + 2;
  for (const auto& L : Lines) Size += L.size() + 2;
  R.reserve(Size);
  for (const auto& L : Lines) R += L + "\r\n";
  R += "\r\n";
  R += Body;
  return R;
}

const std::string Target = "GET /index.html HTTP/1.1";
const std::string HostLine = "Host: 127.0.0.1";

/// `Name: First` continued over as many lines of `Piece` as the line count allows, every
/// continuation line as long as a line may be.
std::string Folded(const std::string& Name, const std::string& First, const std::string& Piece,
                   std::vector<std::string> Before = {HostLine}) {
  std::vector<std::string> Lines = std::move(Before);
  Lines.push_back(Name + ": " + First);
  const std::string Continuation = " " + Fill(Piece, LineBound - 2);
  while (Lines.size() < size_t(LineCountBound)) Lines.push_back(Continuation);
  return Request(Target, Lines);
}

/// `Count` header lines in all, the Host line among them, the others `Name: ` and `Piece`
/// repeated to `Width` bytes before the carriage return.
std::string Repeated(const std::string& Name, const std::string& Piece, int Count = LineCountBound,
                     size_t Width = LineBound - 1) {
  std::vector<std::string> Lines{HostLine};
  const std::string Line = Name + ": " + Fill(Piece, Width - Name.size() - 2);
  while (Lines.size() < size_t(Count)) Lines.push_back(Line);
  return Request(Target, Lines);
}

std::string FormPost(size_t Size, bool Counted = true) {
  std::vector<std::string> Lines{HostLine, "Content-Type: application/x-www-form-urlencoded"};
  if (Counted) Lines.push_back("Content-Length: " + std::to_string(Size));
  return Request("POST /index.html HTTP/1.1", Lines, std::string(Size, '&'));
}

/// A request line `Bytes` long before its line feed, the carriage return counted.
std::string LongTarget(const std::string& Query, size_t Bytes) {
  const std::string Head = "GET /index.html?", Tail = " HTTP/1.1";
  return Request(Head + Fill(Query, Bytes - 1 - Head.size() - Tail.size()) + Tail, {HostLine});
}

struct TShape {
  std::string Name;
  std::function<std::string()> Build;
  int Status;              // the answer's status, or Refused
  bool CloseAfterSend = false;  // the client ends its side once sent (a body read until close)
};

// A folded line of every header the server reads, with a piece its own reading trips over.
std::vector<TShape> FoldedShapes() {
  struct TFold {
    const char* Name;
    const char* First;
    const char* Piece;
    int Status;
  };
  const TFold Folds[] = {
      {"Cookie", "a=1;", ";", 200},
      {"Cookie", "a=1", "a=b; ", 200},
      {"Authorization", "Basic YWFh", "YWFh", 200},
      {"Content-Length", "1", "0", 200},
      {"Content-Type", "application/x-www-form-urlencoded", ";", 200},
      {"Content-Range", "bytes 0-", "-/", 200},
      {"Content-Encoding", "gzip", ",", 200},
      {"Content-Language", "es", ",", 200},
      {"Content-Version", "1", ".", 200},
      {"Host", "example", ".a", 200},
      {"Range", "bytes=0-0", ",0-0", 200},
      {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", ":", 200},
      {"Date", "Sun, 06 Nov 1994", "- ", 200},
      {"Expires", "0", "AM PM", 200},
      {"Last-Modified", "06-Nov-94", "-", 200},
      {"Connection", "keep-alive", " ,", 200},
      {"Accept", "text/html", ",*/*", 200},
      {"Accept-Charset", "utf-8", ";q=1,", 200},
      {"Accept-Encoding", "gzip", ",", 200},
      {"Accept-Language", "es", ",", 200},
      {"User-Agent", "x", "x", 200},
      {"Referer", "http://127.0.0.1/", "a/", 200},
      {"From", "a@b", "@", 200},
      {"Pragma", "no-cache", ",", 200},
  };
  std::vector<TShape> Out;
  for (const TFold& F : Folds)
    Out.push_back({std::string("folded ") + F.Name + " of '" + F.Piece + "'",
                   [F] { return Folded(F.Name, F.First, F.Piece); }, F.Status});
  // If-Range is read only beside a Range line.
  Out.push_back({"folded If-Range beside a Range",
                 [] { return Folded("If-Range", "Sun, 06 Nov 1994 08:49:37 GMT", ":", {HostLine, "Range: bytes=0-0"}); },
                 200});
  return Out;
}

std::vector<TShape> Shapes() {
  std::vector<TShape> S = FoldedShapes();
  std::vector<TShape> More = {
      // Many lines.
      {"1,025 short header lines", [] { return Repeated("X-A", "b", LineCountBound, 6); }, 200},
      {"1,026 short header lines", [] { return Repeated("X-A", "b", LineCountBound + 1, 6); }, Refused},
      {"1,024 Cookie lines of ';'", [] { return Repeated("Cookie", ";"); }, 200},
      {"1,000 Cookie lines of 15,000 ';'", [] { return Repeated("Cookie", ";", 1001, 15008); }, 200},
      {"1,024 Cookie lines of 'a=b;'", [] { return Repeated("Cookie", "a=b;"); }, 200},
      {"1,024 Range lines", [] { return Repeated("Range", "bytes=0-0,"); }, 200},
      {"1,024 long lines of one other name", [] { return Repeated("X-Filler", "x"); }, 200},
      {"1,024 long lines without a colon",
       [] { return Request(Target, [] {
                std::vector<std::string> L{HostLine};
                while (L.size() < size_t(LineCountBound)) L.push_back(Fill("x", LineBound - 1));
                return L;
              }()); },
       200},
      {"1,024 continuation lines before any header",
       [] { return Request(Target, [] {
                std::vector<std::string> L;
                while (L.size() < size_t(LineCountBound - 1)) L.push_back(" " + Fill(";", LineBound - 2));
                L.push_back(HostLine);
                return L;
              }()); },
       200},
      {"1,024 lines of two dots", [] { return Repeated("..", ".."); }, 200},
      // Lines at and past the length bound.
      {"a header line at the length bound", [] { return Repeated("X-Long", "y", 2, LineBound - 1); }, 200},
      {"a header line one byte past the bound", [] { return Repeated("X-Long", "y", 2, LineBound); }, Refused},
      {"a cookie line one byte past the bound", [] { return Repeated("Cookie", ";", 2, LineBound); }, Refused},
      {"a request line at the length bound", [] { return LongTarget("a", LineBound); }, 200},
      {"a request line one byte past the bound", [] { return LongTarget("a", LineBound + 1); }, Refused},
      {"a target of '&' at the line bound", [] { return LongTarget("&", LineBound); }, 200},
      {"a target of 'a=1&' at the line bound", [] { return LongTarget("a=1&", LineBound); }, 200},
      {"a target of '%2' at the line bound", [] { return LongTarget("%2", LineBound); }, 200},
      {"a target of '+' at the line bound", [] { return LongTarget("+", LineBound); }, 200},
      // Form bodies of '&' around the body bound.
      // A file takes no POST: the body is read whole, then refused with 405.
      {"a form body of '&' one byte under the bound", [] { return FormPost(BodyBound - 1); }, 405},
      {"a form body of '&' at the bound", [] { return FormPost(BodyBound); }, 405},
      {"a form body of '&' one byte over the bound", [] { return FormPost(BodyBound + 1); }, 413},
      // Read until the client ends its side, which ends the connection for the server too.
      {"an uncounted form body of '&' at the bound", [] { return FormPost(BodyBound, false); }, Refused, true},
      {"an uncounted form body of '&' over the bound", [] { return FormPost(BodyBound + 1, false); }, 413, true},
  };
  S.insert(S.end(), std::make_move_iterator(More.begin()), std::make_move_iterator(More.end()));
  return S;
}

struct TOutcome {
  int Status = 0;
  bool Closed = false;    // the server closed (or reset) the connection
  bool AllSent = false;
  std::string Raw;
  std::string Text() const {
    return (Status ? "status " + std::to_string(Status) : std::string("no answer")) + (Closed ? ", closed" : ", still open") +
           (AllSent ? "" : ", request cut short") + "; first bytes: " + Raw.substr(0, 80);
  }
};

/// Sends `Bytes` while reading whatever comes back, until the server closes or `Limit`
/// passes; neither side ever waits for the other. `Sent` (when given) counts up once the
/// whole request is out.
TOutcome Exchange(uint16_t Port, const std::string& Bytes, bool CloseAfterSend, std::chrono::milliseconds Limit,
                  std::atomic<int>* Sent = nullptr) {
  TOutcome O;
  int Fd = Connect(Port);
  if (Fd < 0) return O;
  const auto End = TClock::now() + Limit;
  size_t Done = 0;
  bool Sending = true;
  char Buf[65536];
  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - TClock::now()).count();
    if (Left <= 0) break;
    pollfd P{Fd, short(POLLIN | (Sending ? POLLOUT : 0)), 0};
    if (::poll(&P, 1, int(std::min<long long>(Left, 200))) <= 0) continue;
    if (P.revents & POLLIN || P.revents & (POLLERR | POLLHUP)) {
      const ssize_t N = ::recv(Fd, Buf, sizeof Buf, MSG_DONTWAIT);
      if (N > 0) {
        O.Raw.append(Buf, size_t(N));
        continue;
      }
      if (N == 0 || (errno != EAGAIN && errno != EINTR)) {
        O.Closed = true;
        break;
      }
    }
    if (Sending && P.revents & POLLOUT) {
      const ssize_t N = ::send(Fd, Bytes.data() + Done, std::min<size_t>(Bytes.size() - Done, 1 << 20),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (N > 0) Done += size_t(N);
      else if (errno != EAGAIN && errno != EINTR) Sending = false;  // refused early: read what came
      if (Done == Bytes.size()) {
        Sending = false;
        O.AllSent = true;
        if (Sent) ++*Sent;
        if (CloseAfterSend) ::shutdown(Fd, SHUT_WR);
      }
    }
  }
  ::close(Fd);
  O.Status = e2e::ParseAnswer(O.Raw).Status;
  return O;
}

class HostileClient : public ::testing::Test {
protected:
  void SetUp() override {
    S.Root.Write("index.html", Page);
    S.WriteSettings({{"historial", "0"}});
    ASSERT_TRUE(S.Start()) << S.Proc().Err();
  }
  void TearDown() override {
    if (S.Child->Running()) {
      EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
    }
  }
  void ExpectServed(const char* When) {
    THttpAnswer A = Get(S.Port, "/index.html");
    EXPECT_EQ(A.Status, 200) << When;
    EXPECT_EQ(A.Body, Page) << When;
  }
  THeadless S;
};

// Every shape on four client threads at once; a normal client asks for the page meanwhile.
TEST_F(HostileClient, EveryShapeIsAnsweredOrRefusedWhileOthersAreServed) {
  const std::vector<TShape> All = Shapes();
  std::vector<TOutcome> Outcomes(All.size());
  std::atomic<size_t> Next{0};
  std::atomic<int> Working{4};
  std::vector<std::thread> Clients;
  for (int T = 0; T < 4; ++T)
    Clients.emplace_back([&] {
      for (size_t I; (I = Next++) < All.size();)
        Outcomes[I] = Exchange(S.Port, All[I].Build(), All[I].CloseAfterSend, 120s);
      --Working;
    });
  int Served = 0, Asked = 0;
  while (Working > 0 && Asked < 1000) {
    THttpAnswer A = Get(S.Port, "/index.html");
    ++Asked;
    Served += A.Status == 200 && A.Body == Page;
    std::this_thread::sleep_for(20ms);
  }
  for (auto& C : Clients) C.join();
  EXPECT_EQ(Served, Asked) << "normal requests answered while hostile ones ran";
  EXPECT_GT(Asked, 0);

  for (size_t I = 0; I < All.size(); ++I) {
    SCOPED_TRACE(All[I].Name);
    const TOutcome& O = Outcomes[I];
    // Answered or refused, the connection always ends: the server keeps nothing of it.
    EXPECT_TRUE(O.Closed) << O.Text();
    const int Expected = ExpectedStatus(All[I].Status, All[I].Build());
    if (Expected == Refused) {
      EXPECT_EQ(O.Status, 0) << O.Text();
    } else {
      EXPECT_EQ(O.Status, Expected) << O.Text();
      // Only a body over the bound is answered before it was read whole.
      if (O.Status != 413) {
        EXPECT_TRUE(O.AllSent) << O.Text();
      }
      if (O.Status == 200) {
        EXPECT_EQ(e2e::ParseAnswer(O.Raw).Body, Page);
      }
    }
  }

  ExpectServed("right after the hostile requests");
  EXPECT_TRUE(S.Proc().Running());
  const long PeakKiB = StatusKiB(S.Proc().Pid(), "VmHWM");
  Figure("peak resident memory after every shape, 4 at once", std::to_string(PeakKiB) + " KiB");
  // Four requests of 16 MiB at a time: a small multiple of what was on the wire, never the
  // gigabyte that one request takes with an entry per ';' or '&'.
  if (!SanitizedBuild) {
    EXPECT_LT(PeakKiB, 1024L * 1024);
  }
}

// The same request eight times at once, for the shapes that once cost the most.
TEST_F(HostileClient, EightAtOnceOfTheCostliestShapesAreAllAnswered) {
  const std::vector<TShape> Costly = {
      {"folded Cookie", [] { return Folded("Cookie", "a=1;", ";"); }, 200},
      {"1,024 Cookie lines of ';'", [] { return Repeated("Cookie", ";"); }, 200},
      {"a form body of '&' at the bound", [] { return FormPost(BodyBound); }, 405},
  };
  for (const TShape& Shape : Costly) {
    SCOPED_TRACE(Shape.Name);
    const std::string Bytes = Shape.Build();
    std::vector<TOutcome> Outcomes(8);
    std::vector<std::thread> Clients;
    for (auto& O : Outcomes) Clients.emplace_back([&, P = &O] { *P = Exchange(S.Port, Bytes, false, 120s); });
    for (auto& C : Clients) C.join();
    for (const TOutcome& O : Outcomes) EXPECT_EQ(O.Status, ExpectedStatus(Shape.Status, Bytes)) << O.Text();
    ExpectServed("after eight at once");
  }
}

// SIGTERM while four hostile requests are under way: two sent whole, two stalled halfway.
TEST_F(HostileClient, StopsCleanlyWhileHostileRequestsRun) {
  // Within the head's cap, so that both are read whole and answered.
  const std::vector<std::string> Whole = {Repeated("Cookie", ";", 3), Repeated("Range", "bytes=0-0,", 3)};
  const std::vector<std::string> Halves = {FormPost(BodyBound), Folded("Range", "bytes=0-0", ",0-0")};

  std::atomic<int> Sent{0};
  std::vector<TOutcome> Outcomes(Whole.size());
  std::vector<std::thread> Clients;
  for (size_t I = 0; I < Whole.size(); ++I)
    Clients.emplace_back([&, I] { Outcomes[I] = Exchange(S.Port, Whole[I], false, 60s, &Sent); });

  TConnections Stalled;
  for (const std::string& R : Halves) {
    const int Fd = Connect(S.Port);
    ASSERT_GE(Fd, 0);
    Stalled.Add(Fd);
    const size_t Half = std::min(R.size() / 2, HeadBound / 2);   // within the head's cap
    // The server reads as the bytes come, so a blocking send of the first half completes.
    for (size_t Done = 0; Done < Half;) {
      const ssize_t N = ::send(Fd, R.data() + Done, Half - Done, MSG_NOSIGNAL);
      ASSERT_GT(N, 0) << std::strerror(errno);
      Done += size_t(N);
    }
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Sent.load() == int(Whole.size()); }, 60s));
  ExpectServed("while hostile requests are under way");

  const int Status = S.Stop(SIGTERM, 60s);
  ASSERT_NE(Status, -1) << "still running 60 s after SIGTERM";
  EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
  EXPECT_NE(S.Proc().Out().find("Servidor detenido."), std::string::npos) << S.Proc().Out();
  for (auto& C : Clients) C.join();
  for (const TOutcome& O : Outcomes) EXPECT_TRUE(O.Closed) << O.Text();
  EXPECT_EQ(Stalled.CountClosedByPeer(20s), int(Halves.size()));
}

} // namespace
