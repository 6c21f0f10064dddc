/*
 * Runs the HTTP server through whole request cycles and checks three results: what a handler saw,
 * the exact bytes the client got, and how the connection's cycle ended. A test reaches the server
 * either over a loopback socket after Start, or through MemoryRequest, which runs the cycle on the
 * test's own thread with no socket. Both routes pass through TProbeServer, which records the
 * ending, and normally through the fixture's Handle, which stores a copy of the request before
 * running the test's handler. The recorded lists are shared between connection threads and the
 * test thread, so they are read as copies under a mutex. With a socket, a test must wait for an
 * ending or a counter before checking it, because the client can have its answer before the server
 * thread is done.
 */
#include "IdCustomHTTPServer.h"

#include <atomic>
#include <cxxabi.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <typeinfo>

#include "IdExceptionCore.h"
#include "IdStack.h"
#include "IdTCPConnection.h"
#include "MemoryIOHandler.h"
#include "PortZeroServer.h"
#include "TestSupport.h"

#include <malloc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testsupport::LoopbackClient;
using testsupport::RawRequest;
using testsupport::WaitUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Carries its own line end, so expected answers add just one more "\r\n" after it to close the
// header block, or put further header lines directly behind it.
const std::string ServerLine = std::string("Server: ") + IdServerToken + "\r\n";
// The MissingFilePage row spells this text's length as "Content-Length: 76", so changing the text
// means changing that number too.
const std::string MissingPage = "<html><body><b>Error 404</b><br>El archivo. No fue encontrado.</body></html>";
// Rows that expect a challenge spell this text out inside the WWW-Authenticate line instead of
// using the constant, so both places must change together.
const std::string Realm = "Tarvelo by Brannick";

// Turns a type into the plain class name that tests compare with, such as "EIdSocketError". The
// demangler returns a malloc'ed buffer, which is why it is copied into a string and then released
// with free. On failure the buffer is null, the mangled name is used instead, and free accepts the
// null.
std::string Demangled(const std::type_info& T) {
  int Status = 0;
  char* Name = abi::__cxa_demangle(T.name(), nullptr, nullptr, &Status);
  std::string Out = Status == 0 && Name ? Name : T.name();
  std::free(Name);
  return Out;
}

/// What a handler saw of one request.
struct TSeen {
  // Values are copied out of the request record, so a test can still read them on its own thread
  // after the connection's cycle is over.
  std::string Command, Version, Document, QueryParams, UnparsedParams, FormParams, Host, RemoteIP;
  THTTPCommandType CommandType = CommandUnknown;
  std::vector<std::string> Params, Headers;
  std::vector<std::pair<std::string, std::string>> Cookies;
  bool AuthExists = false;
  std::string AuthUsername, AuthPassword;
  // Stays -1 when the request has no post stream. A stream with an empty body gives 0, so the two
  // cases can be told apart.
  int64_t PostSize = -1;
  std::string Via;   // "get" or "other"
};

/// How one connection's request cycle ended: it returned, or this failure passed on.
struct TEnding {
  // A default TEnding has Returned false and an empty Class. Recorded failures have a class name,
  // so this empty form shows that no ending was recorded in time.
  bool Returned = false;
  std::string Class;
  std::string Message;
  int SocketError = 0;
};

/// The HTTP server with a window on its cycle: each connection's ending is recorded.
class TProbeServer : public TIdHTTPServer {
public:
  // Returns a copy taken under the lock, because connection threads may append while the test
  // looks through the list.
  std::vector<TEnding> Endings() {
    std::lock_guard Lock(Mutex);
    return FEndings;
  }
  size_t EndingCount() {
    std::lock_guard Lock(Mutex);
    return FEndings.size();
  }
  /// The request cycle on a connection made by the caller, on the calling thread.
  bool Serve(TIdContext& AContext) { return ServeConnection(AContext); }

protected:
  // Records the outcome and then lets it go on unchanged, by returning the same value or
  // rethrowing, so the server behaves as it would without the probe. The socket error has the
  // first handler because its code is kept as well; the general handler would record 0 for it.
  bool ServeConnection(TIdContext& AContext) override {
    TEnding E;
    try {
      bool R = TIdHTTPServer::ServeConnection(AContext);
      E.Returned = true;
      Add(E);
      return R;
    } catch (const EIdSocketError& X) {
      E = {false, Demangled(typeid(X)), X.Message, X.ErrorCode};
      Add(E);
      // A bare throw passes on the original object. Throwing X would copy it as the caught type
      // and lose the derived class.
      throw;
    } catch (const Exception& X) {
      E = {false, Demangled(typeid(X)), X.Message, 0};
      Add(E);
      throw;
    } catch (...) {
      // Values such as a thrown int have no class name or message to read, so a fixed text marks
      // them. Returned is still false here, because it is set only after the server's own method
      // has come back.
      E.Class = "not an exception";
      Add(E);
      throw;
    }
  }

private:
  void Add(const TEnding& E) {
    std::lock_guard Lock(Mutex);
    FEndings.push_back(E);
  }
  // Guards FEndings. Connection threads write through Add while the test thread polls, so each
  // access takes this lock.
  std::mutex Mutex;
  std::vector<TEnding> FEndings;
};

using THandler = std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)>;

/// A stream that counts its own destruction (a handed-over file must always be closed).
class TCountedStream : public TMemoryStream {
public:
  // The counter is borrowed and must outlive the stream. It is atomic because the stream can be
  // destroyed on a connection thread while the test thread polls the count.
  TCountedStream(std::string_view Bytes, std::atomic<int>* ADestroyed) : TMemoryStream(Bytes), Destroyed(ADestroyed) {}
  ~TCountedStream() override { ++*Destroyed; }

private:
  std::atomic<int>* Destroyed;
};

// Offers both routes to the server. Start, Request and LoopbackClient use real connections served
// on other threads, so results need waiting for. MemoryRequest runs the cycle before it returns,
// so Seen and the ending are complete at once.
class HTTPServer : public ::testing::Test {
protected:
  void SetUp() override {
    // Both callbacks lead to Handle and differ only in the tag they pass, which lets a test tell
    // which one the server chose. A test that replaces a callback directly gets nothing in Seen
    // for those requests.
    Srv.OnCommandGet = [this](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) { Handle("get", Rq, Rs); };
    Srv.OnCommandOther = [this](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      Handle("other", Rq, Rs);
    };
  }
  // The server has to stop before the fixture is destroyed. Members go in reverse order, so
  // Handler, FSeen and Mutex disappear before Srv, and a connection thread still running Handle
  // would then use destroyed objects.
  void TearDown() override { Srv.SetActive(false); }

  void Start() {
    Port = testsupport::StartOnPortZero(Srv);
    // A fatal assertion needs a function returning void and leaves only that function. After a
    // failed start the test body still runs on, with Port at 0.
    ASSERT_NE(Port, 0);
  }
  void Restart() {
    Srv.SetActive(false);
    Start();
  }

  // May be called while the server is running. Handle takes its own copy under the same lock, so a
  // change counts from the next request on, and a handler already running keeps the one it began
  // with. Passing nullptr leaves the response untouched.
  void SetHandler(THandler H) {
    std::lock_guard Lock(Mutex);
    Handler = std::move(H);
  }
  std::vector<TSeen> Seen() {
    std::lock_guard Lock(Mutex);
    return FSeen;
  }
  /// The ending of the N-th connection (1-based), waiting for it.
  TEnding Ending(size_t N) {
    // A non-fatal check is used because this function returns a value. If the wait runs out, the
    // empty TEnding below makes the caller's checks fail instead of reading past the list. Endings
    // are numbered in the order cycles finish, so N matches the N-th connection when connections
    // follow one another.
    EXPECT_TRUE(WaitUntil([&] { return Srv.EndingCount() >= N; }));
    auto All = Srv.Endings();
    return All.size() >= N ? All[N - 1] : TEnding{};
  }
  std::string Request(const std::string& Bytes) { return RawRequest(Port, Bytes); }
  /// One connection over memory: the peer sends Bytes (APiece bytes per receive when > 0),
  /// then closes its side; returns what the server wrote. The server need not be active.
  std::string MemoryRequest(const std::string& Bytes, size_t APiece = 0) {
    auto Handler = std::make_unique<TMemoryIOHandler>(Bytes, APiece);
    // Ownership of the I/O handler moves to the connection and then to the context, so this plain
    // pointer is the remaining way to reach the written bytes. It stays valid because Context
    // lives until the function returns, and the output is copied before that.
    TMemoryIOHandler* IO = Handler.get();
    auto Connection = std::make_unique<TIdTCPConnection>();
    Connection->SetIOHandler(std::move(Handler));
    TIdContext Context(std::move(Connection), nullptr, nullptr);
    try {
      // The probe rethrows after recording, so a failing cycle arrives here as an exception.
      // Swallowing it lets the caller check the output and the ending separately.
      Srv.Serve(Context);
    } catch (...) {
      // recorded as the connection's ending
    }
    return IO->Output;
  }

  TProbeServer Srv;
  uint16_t Port = 0;

private:
  // Takes the copy first, stores it, and only then runs the test's handler. A request is therefore
  // in Seen even when its handler throws.
  void Handle(const char* Via, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
    TSeen S;
    S.Via = Via;
    S.Command = Rq.Command;
    S.CommandType = Rq.CommandType;
    S.Version = Rq.Version;
    S.Document = Rq.Document;
    S.QueryParams = Rq.QueryParams;
    S.UnparsedParams = Rq.UnparsedParams;
    S.FormParams = Rq.FormParams;
    S.Host = Rq.Host;
    S.RemoteIP = Rq.RemoteIP;
    S.Params = Rq.Params;
    S.Headers = Rq.RawHeaders.Items();
    for (auto& C : Rq.CookieList) S.Cookies.emplace_back(C.CookieName, C.Value);
    S.AuthExists = Rq.AuthExists;
    S.AuthUsername = Rq.AuthUsername;
    S.AuthPassword = Rq.AuthPassword;
    S.PostSize = Rq.PostStream ? Rq.PostStream->Size() : -1;
    THandler H;
    {
      // The lock covers just the append and the copy of the handler. The handler itself runs
      // outside it, so a slow one does not block Seen, and a handler could call Seen without
      // locking the same mutex twice.
      std::lock_guard Lock(Mutex);
      FSeen.push_back(S);
      H = Handler;
    }
    // With no handler set the response keeps its defaults, which the tests see as a 200 with no
    // body and no Content-Length.
    if (H) H(Rq, Rs);
  }

  std::mutex Mutex;
  THandler Handler;
  std::vector<TSeen> FSeen;
};

// Cuts after the blank line, whose four characters "\r\n\r\n" are kept, so the result can be
// compared directly with a HEAD answer. Text without a blank line comes back whole.
std::string HeadOf(const std::string& Response) {
  auto End = Response.find("\r\n\r\n");
  return End == std::string::npos ? Response : Response.substr(0, End + 4);
}

using testsupport::Base64;

} // namespace

// ---------------------------------------------------------------------------
// Request line: what each line gives the handler

struct TLineCase {
  // Holds the request line without a line end. The test adds "\r\n\r\n", which ends the line and
  // closes an empty header block.
  std::string Line;
  std::string Command, Version, Document, QueryParams;
  std::vector<std::string> Params;
};

// The parameter interface is mixed in separately because HTTPServer already derives from the test
// base class; TestWithParam would bring that base in a second time.
class RequestLine : public HTTPServer, public ::testing::WithParamInterface<TLineCase> {};

TEST_P(RequestLine, FillsTheRecord) {
  const TLineCase& C = GetParam();
  std::string Answer = MemoryRequest(C.Line + "\r\n\r\n");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "begins with". The same form is used for prefix checks throughout.
  EXPECT_EQ(Answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << Answer;
  auto All = Seen();
  ASSERT_EQ(All.size(), 1u);
  EXPECT_EQ(All[0].Command, C.Command);
  EXPECT_EQ(All[0].Version, C.Version);
  EXPECT_EQ(All[0].Document, C.Document);
  EXPECT_EQ(All[0].QueryParams, C.QueryParams);
  EXPECT_EQ(All[0].Params, C.Params);
  EXPECT_EQ(All[0].RemoteIP, "");   // no socket, no peer address
  EXPECT_EQ(All[0].Via, All[0].CommandType == CommandOptions ? "other" : "get");
}

// The rows fix the order of decoding. A raw backslash becomes a slash, but "%5c" yields a
// backslash that stays, so slashes are changed before percent codes are decoded. Dot segments are
// left alone, "%zz" vanishes, and a path containing "=" stays encoded. In "a=1&&b=x+y%2B" the plus
// turns into a space before "%2B" turns into a plus, giving "b=x y+", and the empty middle piece
// is kept. With a single space in the line, the target lands in Version and Document is empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, RequestLine,
    ::testing::Values(
        TLineCase{"GET /a%20b/c.htm?x=1 HTTP/1.1", "GET", "HTTP/1.1", "/a b/c.htm", "x=1", {"x=1"}},
        TLineCase{"get /index.htm HTTP/1.0", "GET", "HTTP/1.0", "/index.htm", "", {}},
        TLineCase{"GET /x/../y.htm HTTP/1.1", "GET", "HTTP/1.1", "/x/../y.htm", "", {}},
        TLineCase{"GET /%2e%2e/%2e%2e/y.htm HTTP/1.1", "GET", "HTTP/1.1", "/../../y.htm", "", {}},
        TLineCase{"GET /a\\b.htm HTTP/1.1", "GET", "HTTP/1.1", "/a/b.htm", "", {}},
        TLineCase{"GET /a%5c..%5cb.htm HTTP/1.1", "GET", "HTTP/1.1", "/a\\..\\b.htm", "", {}},
        TLineCase{"GET /q=1/r%20s.htm HTTP/1.1", "GET", "HTTP/1.1", "/q=1/r%20s.htm", "", {}},
        TLineCase{"GET /a%zzb.htm HTTP/1.1", "GET", "HTTP/1.1", "/ab.htm", "", {}},
        TLineCase{"GET /s.htm?a=1&&b=x+y%2B HTTP/1.1", "GET", "HTTP/1.1", "/s.htm", "a=1&&b=x+y%2B", {"a=1", "", "b=x y+"}},
        TLineCase{"OPTIONS * HTTP/1.1", "OPTIONS", "HTTP/1.1", "*", "", {}},
        TLineCase{"GET / HTTP/1.1", "GET", "HTTP/1.1", "/", "", {}},
        TLineCase{"GET /index.htm", "GET", "/index.htm", "", "", {}}));

// ---------------------------------------------------------------------------
// Request parsing beyond the request line

TEST_F(HTTPServer, RemoteIPIsThePeersAddress) {
  // Needs a real connection, since the memory route has no peer and reports an empty address.
  Start();
  Request("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].RemoteIP, "127.0.0.1");
}

TEST_F(HTTPServer, AbsoluteTargetGivesItsPathAndHost) {
  MemoryRequest("GET http://h:8080/a/b.htm HTTP/1.1\r\n\r\n");
  // A Host line takes precedence over the host in the target. Without one, the target supplies
  // "h", and its port is dropped.
  MemoryRequest("GET http://h:8080/a/b.htm HTTP/1.1\r\nHost: other\r\n\r\n");
  auto All = Seen();
  ASSERT_EQ(All.size(), 2u);
  EXPECT_EQ(All[0].Document, "/a/b.htm");
  EXPECT_EQ(All[0].Host, "h");
  EXPECT_EQ(All[1].Host, "other");
}

TEST_F(HTTPServer, HeaderBlockIsCapturedWithDotTransparency) {
  // Covers three oddities at once: a line starting with two dots loses one of them, a line without
  // a colon is kept as it is, and a lone LF ends a line as well as CR LF does.
  MemoryRequest("GET / HTTP/1.1\r\nX-A: 1\r\n..dots\r\nNoColon\n\r\n");
  auto All = Seen();
  ASSERT_EQ(All.size(), 1u);
  EXPECT_THAT(All[0].Headers, ElementsAre("X-A: 1", ".dots", "NoColon"));
}

TEST_F(HTTPServer, HeaderLineCountIsBoundedAt1025) {
  // Builds a request with exactly N header lines, so the two calls below sit on either side of the
  // limit.
  auto Block = [](int N) {
    std::string S = "GET / HTTP/1.1\r\n";
    for (int I = 0; I < N; ++I) S += "X-" + std::to_string(I) + ": v\r\n";
    return S + "\r\n";
  };
  EXPECT_EQ(MemoryRequest(Block(1025)).rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].Headers.size(), 1025u);
  EXPECT_EQ(MemoryRequest(Block(1026)), "");
  // The accepted request was the first connection, so the refused one is number 2. It raises while
  // headers are read, which is why Seen still holds one entry afterwards.
  TEnding E = Ending(2);
  EXPECT_EQ(E.Class, "EIdMaxCaptureLineExceeded");
  EXPECT_EQ(E.Message, "Maximum number of line allowed exceeded");
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(HTTPServer, OverlongHeaderLineGetsNoResponse) {
  // The 20000 characters pass the 16384-byte line limit. The failure comes while the header is
  // read, so nothing is written and no handler runs.
  EXPECT_EQ(MemoryRequest("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"), "");
  TEnding E = Ending(1);
  EXPECT_EQ(E.Class, "EIdReadLnMaxLineLengthExceeded");
  EXPECT_EQ(E.Message, "Max line length exceeded.");
  EXPECT_THAT(Seen(), IsEmpty());
}

TEST_F(HTTPServer, CookiesArePiecesOfEveryCookieLine) {
  MemoryRequest("GET / HTTP/1.1\r\nCookie: a=1; b=x=y;  c\r\ncookie: d=4;\r\n\r\n");
  auto All = Seen();
  ASSERT_EQ(All.size(), 1u);
  using P = std::pair<std::string, std::string>;
  // A piece is split at its first "=", so "b=x=y" keeps "x=y" as its value. The piece "c" has no
  // "=" and gives a pair with both halves empty. Nothing follows the last ";" of the second line,
  // so no extra pair is added there.
  EXPECT_THAT(All[0].Cookies, ElementsAre(P{"a", "1"}, P{"b", "x=y"}, P{"", ""}, P{"d", "4"}));
}

TEST_F(HTTPServer, CountedBodyIsReadForAnyMethod) {
  // Five of seven bytes belong to the body; the other two are never read.
  EXPECT_EQ(MemoryRequest("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdefg").rfind("HTTP/1.1 200 OK", 0), 0u);
  // The declared length decides whether a body is read, not the method, so a GET with three
  // declared bytes fills FormParams too.
  MemoryRequest("GET /g HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz");
  MemoryRequest("POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  auto All = Seen();
  ASSERT_EQ(All.size(), 3u);
  EXPECT_EQ(All[0].FormParams, "abcde");
  EXPECT_EQ(All[0].PostSize, 5);
  EXPECT_EQ(All[1].FormParams, "xyz");
  EXPECT_EQ(All[2].FormParams, "");
  EXPECT_EQ(All[2].PostSize, 0);
}

TEST_F(HTTPServer, PostWithoutLengthReadsUntilTheClientCloses) {
  Start();
  LoopbackClient C(Port);
  C.Send("POST /p HTTP/1.1\r\n\r\nfirst ");
  // Gives the first part time to arrive alone, so the body is likely put together from more than
  // one receive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  C.Send("second");
  // Closing the sending side is what marks the end of a body without a length. The server would
  // otherwise go on waiting for more.
  C.ShutdownWrite();
  C.ReceiveAll();
  ASSERT_TRUE(WaitUntil([&] { return Seen().size() == 1; }));
  EXPECT_EQ(Seen()[0].FormParams, "first second");
  // The client closed its side before the answer, so the failure passes on.
  EXPECT_EQ(Ending(1).Class, "EIdConnClosedGracefully");
}

TEST_F(HTTPServer, FormBodyJoinsTheQueryOnlyForUrlEncodedContent) {
  std::string Body = "a=1";
  MemoryRequest("POST /p?b=2 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n" +
          Body);
  // The second request differs only by the charset suffix. Both join the body in front of the
  // query in UnparsedParams as "a=1&b=2", but Params takes in the body just for the exact content
  // type, so here it holds only "b=2".
  MemoryRequest("POST /p?b=2 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
          "Content-Length: 3\r\n\r\n" + Body);
  auto All = Seen();
  ASSERT_EQ(All.size(), 2u);
  EXPECT_EQ(All[0].FormParams, "a=1");
  EXPECT_EQ(All[0].QueryParams, "b=2");
  EXPECT_EQ(All[0].UnparsedParams, "a=1&b=2");
  EXPECT_THAT(All[0].Params, ElementsAre("a=1", "b=2"));
  EXPECT_EQ(All[1].UnparsedParams, "a=1&b=2");
  EXPECT_THAT(All[1].Params, ElementsAre("b=2"));
}

TEST_F(HTTPServer, ParamsStayUndecodedWithParseParamsOff) {
  // Turns off the split into Params while the raw query text is still recorded.
  Srv.ParseParams = false;
  MemoryRequest("GET /s?a=1 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].QueryParams, "a=1");
  EXPECT_THAT(Seen()[0].Params, IsEmpty());
}

struct TAuthCase {
  std::string Value;                 // Authorization line's value; empty: no line
  bool AuthExists;
  std::string User, Password;
};

class Credentials : public HTTPServer, public ::testing::WithParamInterface<TAuthCase> {};

TEST_P(Credentials, AreDecodedFromBasic) {
  const TAuthCase& C = GetParam();
  std::string Line = C.Value.empty() ? "" : "Authorization: " + C.Value + "\r\n";
  EXPECT_EQ(MemoryRequest("GET / HTTP/1.1\r\n" + Line + "\r\n").rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].AuthExists, C.AuthExists);
  EXPECT_EQ(Seen()[0].AuthUsername, C.User);
  EXPECT_EQ(Seen()[0].AuthPassword, C.Password);
}

// The scheme name is matched without regard to case, and the decoded text is split at its first
// colon, so "u:p:q:" gives user "u" and password "p:q:". Text without a colon is all user name. A
// bare "Basic" still counts as present, with both parts empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, Credentials,
    ::testing::Values(TAuthCase{"", false, "", ""},
                      TAuthCase{"Basic " + Base64("ana:secreto"), true, "ana", "secreto"},
                      TAuthCase{"basic " + Base64("ana:secreto"), true, "ana", "secreto"},
                      TAuthCase{"BASIC " + Base64("u:p:q:"), true, "u", "p:q:"},
                      TAuthCase{"Basic " + Base64("nocolon"), true, "nocolon", ""},
                      TAuthCase{"Basic", true, "", ""},
                      // An incomplete last group is dropped: "YW5h" is "ana", "OnA" is lost.
                      TAuthCase{"Basic YW5hOnA", true, "ana", ""},
                      // The second blank belongs to the credentials and decodes as a value of its own.
                      TAuthCase{"Basic  " + Base64("ana:x"), true, "\xfd\x85\xb9\x84\xe9\xe0", ""}));

struct TRefusedCase {
  // Becomes part of the test's name, so it must be unique among the rows and made of letters and
  // digits.
  std::string Name;
  std::string Request;
  std::string Class, Message;
};

class RefusedRequest : public HTTPServer, public ::testing::WithParamInterface<TRefusedCase> {};

// Every failure while a request is read ends the connection with no answer and never
// reaches the handler.
TEST_P(RefusedRequest, GetsNoResponse) {
  const TRefusedCase& C = GetParam();
  EXPECT_EQ(MemoryRequest(C.Request), "");
  TEnding E = Ending(1);
  EXPECT_FALSE(E.Returned);
  EXPECT_EQ(E.Class, C.Class);
  EXPECT_EQ(E.Message, C.Message);
  EXPECT_THAT(Seen(), IsEmpty());
}

// The first two rows fail on the request line, which needs at least one space. Digest fails on the
// scheme name. HighCharacter fails in the decoder: after the full group "YW5h", the byte 0xC8
// opens another full group, so it is looked up and falls outside the table. The escape "\xc8" ends
// before "O" because that is no hex digit.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedRequest,
    ::testing::Values(
        TRefusedCase{"NoSpace", "GET\r\nHost: h\r\n\r\n", "EIdHTTPErrorParsingCommand", "Error in parsing command."},
        TRefusedCase{"EmptyLine", "\r\n\r\n", "EIdHTTPErrorParsingCommand", "Error in parsing command."},
        TRefusedCase{"Digest", "GET / HTTP/1.1\r\nAuthorization: Digest username=\"a\"\r\n\r\n",
                     "EIdHTTPUnsupportedAuthorisationScheme", "Unsupported authorization scheme."},
        TRefusedCase{"HighCharacter", "GET / HTTP/1.1\r\nAuthorization: Basic YW5h\xc8Onh4\r\n\r\n", "ERangeError",
                     "Range check error"}),
    [](const auto& Info) { return Info.param.Name; });

// ---------------------------------------------------------------------------
// Response writing: the exact bytes on the wire

struct TWireCase {
  std::string Name;
  std::string Request;
  // May be null. Handle then skips it and the row shows the server's default response.
  THandler Handler;
  std::string Expected;
};

class WireResponse : public HTTPServer, public ::testing::WithParamInterface<TWireCase> {};

// Compares everything up to the end of the connection, so a missing or extra byte after the body
// fails too. The last check shows that the rows answered with 500 count as a normal return: the
// handler's failure was turned into an answer and did not leave the cycle.
TEST_P(WireResponse, IsExact) {
  Start();
  SetHandler(GetParam().Handler);
  LoopbackClient C(Port);
  C.Send(GetParam().Request);
  EXPECT_EQ(C.ReceiveAll(), GetParam().Expected);
  EXPECT_TRUE(Ending(1).Returned);
}

// The explicit count carries the string past its NUL byte; a plain literal would stop after "<p>".
// The rows that send these bytes spell the same count as "Content-Length: 14".
const std::string FileBytes = std::string("<p>\0\x01\xff file</p>", 14);

/// A real file with those bytes, so the file path of the stream writer is the one taken.
std::string FileOnDisk() {
  // Static locals are set up on the first call and shared by later ones, and that setup is
  // thread-safe, which matters as handlers run on connection threads. The directory is declared
  // first, so it is destroyed after the path that lies in it.
  static testsupport::TempDir Dir;
  static const std::string Path = Dir.Write("a.htm", FileBytes).string();
  return Path;
}

/// A handler whose body is produced: these pieces, then `Then` (a failure, say) when given.
THandler Producing(std::vector<std::string> Pieces, std::function<void()> Then = nullptr) {
  // Pieces and Then are captured by value at both levels. The handler runs after this function has
  // returned, and the producer runs later still, after the handler has returned, so references
  // would dangle.
  return [Pieces, Then](auto&, auto& Rs) {
    Rs.ContentProducer = MakeBodyProducer([Pieces, Then](const TIdBodyWriter& Write) {
      for (const std::string& Piece : Pieces) Write(Piece.data(), Piece.size());
      if (Then) Then();
    });
  };
}

const std::string DeniedFolder = "Cannot open file \"/sub/\". Permission denied";

// The rows fix the order of the header lines and which body wins. A realm turns any answer into a
// 401 with its own 49-byte page, ahead of text, and text goes ahead of a stream or a producer.
// Content-Length is left out when there is no body, as for an untouched response or an empty
// failure message, but an empty stream still gives "Content-Length: 0". HTTP/1.0 requests get an
// HTTP/1.1 status line.
INSTANTIATE_TEST_SUITE_P(
    Rows, WireResponse,
    ::testing::Values(
        TWireCase{"ExistingFile", "GET /a.htm HTTP/1.1\r\n\r\n",
                  [](auto&, auto& Rs) {
                    Rs.ContentStream = std::make_unique<TFileStream>(FileOnDisk(), TFileStream::fmOpenRead);
                  },
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 14\r\n" +
                      ServerLine + "\r\n" + FileBytes},
        TWireCase{"MemoryStream", "GET /a.htm HTTP/1.1\r\n\r\n",
                  [](auto&, auto& Rs) { Rs.ContentStream = std::make_unique<TMemoryStream>(FileBytes); },
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 14\r\n" +
                      ServerLine + "\r\n" + FileBytes},
        TWireCase{"MissingFilePage", "GET /nada.htm HTTP/1.1\r\n\r\n", [](auto&, auto& Rs) { Rs.ContentText = MissingPage; },
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 76\r\n" +
                      ServerLine + "\r\n" + MissingPage},
        TWireCase{"RefusedGet", "GET /a.htm HTTP/1.1\r\n\r\n",
                  [](auto&, auto& Rs) {
                    // This page must not show up in the answer: setting a realm replaces it with
                    // the challenge page.
                    Rs.ContentText = "handler page";
                    Rs.AuthRealm = Realm;
                  },
                  "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 49\r\n" +
                      ServerLine + "WWW-Authenticate: Basic realm=\"Tarvelo by Brannick\"\r\n\r\n" +
                      "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"},
        TWireCase{"RefusedPost", "POST /a.htm HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
                  [](auto&, auto& Rs) { Rs.AuthRealm = Realm; },
                  "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 49\r\n" +
                      ServerLine + "WWW-Authenticate: Basic realm=\"Tarvelo by Brannick\"\r\n\r\n" +
                      "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"},
        TWireCase{"RefusedHeadHasNoBody", "HEAD /a.htm HTTP/1.1\r\n\r\n", [](auto&, auto& Rs) { Rs.AuthRealm = Realm; },
                  "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 49\r\n" +
                      ServerLine + "WWW-Authenticate: Basic realm=\"Tarvelo by Brannick\"\r\n\r\n"},
        TWireCase{"UntouchedHead", "HEAD /a.htm HTTP/1.1\r\n\r\n", nullptr,
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n" + ServerLine + "\r\n"},
        TWireCase{"UntouchedPost", "POST /a.htm HTTP/1.1\r\nContent-Length: 0\r\n\r\n", nullptr,
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n" + ServerLine + "\r\n"},
        TWireCase{"HandlerFails", "GET /a.htm HTTP/1.1\r\n\r\n",
                  [](auto&, auto&) { throw EFOpenError("/srv/www/a.htm", EACCES); },
                  "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: 52\r\n" + ServerLine + "\r\nCannot open file \"/srv/www/a.htm\". Permission denied"},
        TWireCase{"HandlerFailsWithStdException", "GET /a.htm HTTP/1.1\r\n\r\n",
                  [](auto&, auto&) { throw std::runtime_error("<b>raw</b>"); },
                  "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: 10\r\n" + ServerLine + "\r\n<b>raw</b>"},
        TWireCase{"EmptyFile", "GET /e.htm HTTP/1.1\r\n\r\n",
                  [](auto&, auto& Rs) { Rs.ContentStream = std::make_unique<TMemoryStream>(); },
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 0\r\n" +
                      ServerLine + "\r\n"},
        TWireCase{"ErrorWithEmptyMessage", "GET /a.htm HTTP/1.1\r\n\r\n", [](auto&, auto&) { throw EIdException(""); },
                  "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n" +
                      ServerLine + "\r\n"},
        TWireCase{"TextWinsOverStream", "GET /a.htm HTTP/1.1\r\n\r\n",
                  [](auto&, auto& Rs) {
                    // The stream is set before the text to show that the choice does not simply
                    // follow which was assigned first; its bytes are dropped and the four of
                    // "text" are sent.
                    Rs.ContentStream = std::make_unique<TMemoryStream>(FileBytes);
                    Rs.ContentText = "text";
                  },
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 4\r\n" +
                      ServerLine + "\r\ntext"},
        TWireCase{"RealmWithoutBody", "GET /a.htm HTTP/1.1\r\n\r\n", [](auto&, auto& Rs) { Rs.AuthRealm = "r"; },
                  "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 49\r\n" +
                      ServerLine + "WWW-Authenticate: Basic realm=\"r\"\r\n\r\n" +
                      "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"},
        TWireCase{"Version10StillGets11", "GET /a.htm HTTP/1.0\r\n\r\n", [](auto&, auto& Rs) { Rs.ContentText = "x"; },
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 1\r\n" +
                      ServerLine + "\r\nx"},
        TWireCase{"NoContentType", "GET /a.htm HTTP/1.1\r\n\r\n",
                  [](auto&, auto& Rs) {
                    // An empty content type removes the whole header line, where leaving the field
                    // alone gives "text/html".
                    Rs.ContentType.clear();
                    Rs.ContentText = "x";
                  },
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n" + ServerLine + "\r\nx"},
        TWireCase{"EveryHeaderRow", "GET /a.htm HTTP/1.1\r\n\r\n",
                  [](auto&, auto& Rs) {
                    Rs.ContentVersion = "v1";
                    Rs.ContentEncoding = "gzip";
                    Rs.ContentLanguage = "es";
                    Rs.CacheControl = "no-cache";
                    // The three dates are one second apart (08:49:37, :38 and :39), so a value
                    // written under the wrong header name would show.
                    Rs.Date = UnixToDateTime(784111777);
                    Rs.Expires = UnixToDateTime(784111778);
                    Rs.Pragma = "no-cache";
                    Rs.CustomHeaders.Add("X-One: 1");
                    Rs.ContentRangeStart = 0;
                    // The end position is inclusive: 0 to 4 covers five bytes, which agrees with
                    // the text "01234" and with "Content-Length: 5".
                    Rs.ContentRangeEnd = 4;
                    Rs.ContentRangeInstanceLength = 10;
                    Rs.AcceptRanges = "bytes";
                    Rs.Location = "/b.htm";
                    Rs.LastModified = UnixToDateTime(784111779);
                    Rs.ContentText = "01234";
                    // Sets the number together with its text, so the status line reads "206
                    // Partial Content" without ResponseText being set here.
                    Rs.AssignStatus(206);
                  },
                  "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Version: v1\r\n"
                  "Content-Encoding: gzip\r\nContent-Language: es\r\nContent-Type: text/html\r\n"
                  "Content-Length: 5\r\nCache-control: no-cache\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                  "Expires: Sun, 06 Nov 1994 08:49:38 GMT\r\nPragma: no-cache\r\nX-One: 1\r\n"
                  "Content-Range: bytes 0-4/10\r\nAccept-Ranges: bytes\r\n" + ServerLine +
                      "Location: /b.htm\r\nLast-Modified: Sun, 06 Nov 1994 08:49:39 GMT\r\n\r\n01234"},
        // A produced body's end is the connection's unless the handler gave its length.
        TWireCase{"ProducedBody", "GET /sub/ HTTP/1.1\r\n\r\n", Producing({"one", "", "two"}),
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n" + ServerLine +
                      "\r\nonetwo"},
        TWireCase{"ProducedBodyWithItsLength", "GET /sub/ HTTP/1.1\r\nConnection: close\r\n\r\n",
                  [](auto& Rq, auto& Rs) {
                    // Producing returns a handler, which is called at once on this request to
                    // install the producer. The row can then set further fields on the same
                    // response.
                    Producing({"ab", "c"})(Rq, Rs);
                    Rs.ContentLength = 3;
                  },
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 3\r\n" +
                      ServerLine + "\r\nabc"},
        TWireCase{"ProducerFailsBeforeItsFirstByteAfterGivingItsLength", "GET /sub/ HTTP/1.1\r\n\r\n",
                  [](auto& Rq, auto& Rs) {
                    Producing({}, [] { throw EIdException("no"); })(Rq, Rs);
                    // This length belongs to the body that never came. The failure answer must
                    // replace it with 2, the size of its own text "no".
                    Rs.ContentLength = 3;
                  },
                  "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: 2\r\n" + ServerLine + "\r\nno"},
        TWireCase{"ProducedEmptyBody", "GET /sub/ HTTP/1.1\r\n\r\n", Producing({}),
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n" + ServerLine + "\r\n"},
        TWireCase{"TextWinsOverProducer", "GET /sub/ HTTP/1.1\r\n\r\n",
                  [](auto& Rq, auto& Rs) {
                    Producing({"produced"})(Rq, Rs);
                    Rs.ContentText = "text";
                  },
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 4\r\n" +
                      ServerLine + "\r\ntext"},
        TWireCase{"ChallengeWinsOverProducer", "GET /sub/ HTTP/1.1\r\n\r\n",
                  [](auto& Rq, auto& Rs) {
                    Producing({"produced"})(Rq, Rs);
                    Rs.AuthRealm = Realm;
                  },
                  "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 49\r\n" +
                      ServerLine + "WWW-Authenticate: Basic realm=\"Tarvelo by Brannick\"\r\n\r\n" +
                      "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"},
        // Nothing is sent before the first byte, so a failure then is answered as a handler's.
        TWireCase{"ProducerFailsBeforeItsFirstByte", "GET /sub/ HTTP/1.1\r\n\r\n",
                  Producing({"", ""}, [] { throw EFOpenError("/sub/", EACCES); }),
                  "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: " + std::to_string(DeniedFolder.size()) + "\r\n" + ServerLine + "\r\n" + DeniedFolder},
        TWireCase{"ProducerFailsBeforeItsFirstByteWithAnEmptyMessage", "GET /sub/ HTTP/1.1\r\n\r\n",
                  Producing({}, [] { throw EIdException(""); }),
                  "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n" +
                      ServerLine + "\r\n"},
        TWireCase{"HandlerFailsAfterSettingAProducer", "GET /sub/ HTTP/1.1\r\n\r\n",
                  [](auto& Rq, auto& Rs) {
                    Producing({"produced"})(Rq, Rs);
                    // The producer is already installed at this point. The empty message gives a
                    // 500 without a body, and "produced" must not be sent in its place.
                    throw EIdException("");
                  },
                  "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n" +
                      ServerLine + "\r\n"},
        TWireCase{"HeaderBlockOnlyOnce", "GET /a.htm HTTP/1.1\r\n\r\n",
                  [](auto&, auto& Rs) {
                    // No body is set yet, so the header block goes out without a Content-Length.
                    // The second call throws, and its message becomes the body that follows the
                    // header block already sent, which is why the expected answer has text but no
                    // length.
                    Rs.SendHeaderBlock();
                    try {
                      Rs.SendHeaderBlock();
                    } catch (const EIdHTTPHeaderAlreadyWritten& E) {
                      Rs.ContentText = E.Message;
                    }
                  },
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n" + ServerLine +
                      "\r\nHeader has already been written."}),
    [](const auto& Info) { return Info.param.Name; });

TEST_F(HTTPServer, MethodsOutsideGetHeadPostGoToCommandOther) {
  Start();
  for (std::string M : {"DELETE", "PUT", "TRACE", "OPTIONS", "PROPFIND", "UNKNOWN"})
    EXPECT_EQ(Request(M + " /a.htm HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n" + ServerLine + "\r\n");
  // The zero length matters for POST: with no length at all, the server would read a body until
  // the client closed.
  for (std::string M : {"HEAD", "GET", "POST"}) Request(M + " /a.htm HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  std::vector<std::string> Via;
  for (auto& S : Seen()) Via.push_back(S.Command + ":" + S.Via);
  EXPECT_THAT(Via, ElementsAre("DELETE:other", "PUT:other", "TRACE:other", "OPTIONS:other", "PROPFIND:other",
                               "UNKNOWN:other", "HEAD:get", "GET:get", "POST:get"));
}

TEST_F(HTTPServer, CommandOtherHandlerShapesTheAnswer) {
  // Set before Start, so no connection can be reading the callback while it is replaced. These
  // requests bypass Handle and leave nothing in Seen.
  Srv.OnCommandOther = [](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
    Rs.AssignStatus(Rq.CommandType == CommandUnknown ? 501 : 405);
    Rs.CustomHeaders.Add("Allow: GET, HEAD");
  };
  Start();
  EXPECT_EQ(Request("DELETE /a.htm HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 405 Method not allowed\r\nConnection: close\r\nContent-Type: text/html\r\nAllow: GET, HEAD\r\n" +
                ServerLine + "\r\n");
  // Thirty characters are exactly the status line with its CR LF. BREW is not a known method, so
  // it takes the 501 branch, while DELETE is known and gets 405.
  EXPECT_EQ(Request("BREW /a.htm HTTP/1.1\r\n\r\n").substr(0, 30), "HTTP/1.1 501 Not Implemented\r\n");
}

TEST_F(HTTPServer, HandedOverStreamIsDestroyedOnEveryPath) {
  std::atomic<int> Destroyed{0};
  Start();
  SetHandler([&](auto& Rq, auto& Rs) {
    // Every request hands over a counted stream, and the path then picks what happens to it: sent,
    // beaten by text, dropped by a failure, or left unsent for HEAD.
    Rs.ContentStream = std::make_unique<TCountedStream>("body", &Destroyed);
    if (Rq.Document == "/text") Rs.ContentText = "text";
    if (Rq.Document == "/fail") throw EIdException("fails");
  });
  EXPECT_NE(Request("GET /sent HTTP/1.1\r\n\r\n").find("\r\n\r\nbody"), std::string::npos);
  EXPECT_NE(Request("GET /text HTTP/1.1\r\n\r\n").find("\r\n\r\ntext"), std::string::npos);
  EXPECT_NE(Request("GET /fail HTTP/1.1\r\n\r\n").find("\r\n\r\nfails"), std::string::npos);
  EXPECT_TRUE(Request("HEAD /head HTTP/1.1\r\n\r\n").ends_with("\r\n\r\n"));
  // The stream is destroyed on the connection's thread, possibly after the client has read its
  // answer, so the count is polled. Waiting here also keeps the local counter alive until the last
  // of the four streams is gone.
  EXPECT_TRUE(WaitUntil([&] { return Destroyed == 4; }));
}

/// A producer that counts its runs and its destruction, and writes "body" around a failure
/// of its own when asked for one.
class TCountedProducer : public TIdBodyProducer {
public:
  // Names the moment of failure relative to the first written byte, because that byte decides
  // whether a 500 can still be sent.
  enum TFailure { None, BeforeBytes, AfterBytes };
  TCountedProducer(TFailure AFailure, std::atomic<int>& ARuns, std::atomic<int>& ADestroyed)
      : Failure(AFailure), Runs(ARuns), Destroyed(ADestroyed) {}
  ~TCountedProducer() override { ++Destroyed; }
  void Produce(const TIdBodyWriter& Write) override {
    // Counted before anything can throw, so a run that fails early is counted as well.
    ++Runs;
    if (Failure == BeforeBytes) throw EIdException("early");
    Write("body", 4);
    if (Failure == AfterBytes) throw EIdException("late");
  }

private:
  TFailure Failure;
  std::atomic<int>& Runs;
  std::atomic<int>& Destroyed;
};

TEST_F(HTTPServer, AProducerRunsForGetNeverForHeadAndIsDestroyedOnEveryPath) {
  std::atomic<int> Runs{0}, Destroyed{0};
  Start();
  SetHandler([&](auto& Rq, auto& Rs) {
    using enum TCountedProducer::TFailure;
    // The path chooses the producer's failure. Other paths give a producer that writes "body" and
    // succeeds.
    const auto Failure = Rq.Document == "/early" ? BeforeBytes : Rq.Document == "/late" ? AfterBytes : None;
    Rs.ContentProducer = std::make_unique<TCountedProducer>(Failure, Runs, Destroyed);
    if (Rq.Document == "/text") Rs.ContentText = "text";
    if (Rq.Document == "/fail") throw EIdException("fails");
  });
  EXPECT_TRUE(Request("GET /sent HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nbody"));
  EXPECT_TRUE(Request("GET /text HTTP/1.1\r\n\r\n").ends_with("\r\n\r\ntext"));
  EXPECT_TRUE(Request("GET /fail HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nfails"));
  EXPECT_TRUE(Request("HEAD /head HTTP/1.1\r\n\r\n").ends_with("\r\n\r\n"));
  std::string Early = Request("GET /early HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(Early.starts_with("HTTP/1.1 500 ") && Early.ends_with("\r\n\r\nearly")) << Early;
  // The late failure adds no text: the status line and "body" are out by then, so the answer
  // cannot turn into a 500.
  EXPECT_TRUE(Request("GET /late HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nbody"));
  // Six requests make six producers: sent, text, fail, head, early and late. Once all are
  // destroyed, the run count read next can no longer change.
  EXPECT_TRUE(WaitUntil([&] { return Destroyed == 6; })) << Destroyed;
  EXPECT_EQ(Runs, 3);   // sent, early, late
}

TEST_F(HTTPServer, AProducerFailingAfterItsFirstBytesCutsTheConnection) {
  Start();
  // One table row for each kind of failure, since the server may sort them through different
  // handlers. All four must lead to the same outcome once bytes have been sent.
  const std::pair<const char*, std::function<void()>> Failures[] = {
      {"engine failure", [] { throw EIdException("broken"); }},
      {"standard failure", [] { throw std::runtime_error("broken"); }},
      {"not an exception", [] { throw 42; }},
      {"the peer's close", [] { throw EIdConnClosedGracefully(); }},
  };
  size_t Connections = 0;
  for (const auto& [Name, Fail] : Failures) {
    SCOPED_TRACE(Name);
    SetHandler(Producing({"part", "ial"}, Fail));
    LoopbackClient C(Port);
    C.Send("GET /sub/ HTTP/1.1\r\n\r\n");
    // Starts at a value the test does not accept, so an end that was never filled in cannot pass
    // for a reset.
    LoopbackClient::TEnd End = LoopbackClient::TEnd::TimedOut;
    // The bytes made so far and no 500 page after them; a reset tells the client they are
    // not the whole body, where a close would pass them off as it.
    EXPECT_EQ(C.ReceiveAll(End),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n" + ServerLine + "\r\npartial");
    EXPECT_TRUE(End == LoopbackClient::TEnd::Reset) << "ended by " << (End == LoopbackClient::TEnd::Closed ? "a close" : "no end");
    TEnding E = Ending(++Connections);
    // Even the thrown int ends the cycle with a normal return here. Thrown straight from a
    // handler, before anything was sent, the same value passes on out of the cycle.
    EXPECT_TRUE(E.Returned) << E.Class << " " << E.Message;
  }
  SetHandler(nullptr);
  EXPECT_NE(Request("GET / HTTP/1.1\r\n\r\n"), "");   // the server lives on
}

TEST_F(HTTPServer, AProducedBodyOfAGivenLengthKeepsTheConnectionOnlyWhenItIsExactlyThatLong) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Pieces;
    bool Whole;   // the next answer follows on the same connection
  };
  // The handler promises 4 bytes. "ab", "" and "cd" add up to exactly that, while the other rows
  // give 2, 0 and 5. The body length is the only difference between the rows.
  const TCase Cases[] = {
      {"exact", {"ab", "", "cd"}, true},
      {"short", {"ab"}, false},
      {"empty", {}, false},
      {"long", {"ab", "cde"}, false},   // its first bytes are out: the rest is never sent
  };
  Srv.KeepAlive = true;
  Start();
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetHandler([&](auto& Rq, auto& Rs) {
      if (Rq.Document != "/next") {
        Producing(Case.Pieces)(Rq, Rs);
        Rs.ContentLength = 4;
      } else {
        Rs.ContentText = "next";
      }
    });
    LoopbackClient C(Port);
    // Both requests go out at once, so the second is already waiting when the first body ends. An
    // answer to it shows that the connection was kept.
    C.Send("GET /sub/ HTTP/1.1\r\nConnection: Keep-alive\r\n\r\nGET /next HTTP/1.1\r\nConnection: close\r\n\r\n");
    LoopbackClient::TEnd End{};
    const std::string Got = C.ReceiveAll(End);
    const std::string First = Got.substr(0, Got.find("\r\n\r\n") + 4);
    EXPECT_TRUE(First.starts_with("HTTP/1.1 200 OK\r\n")) << Got;
    EXPECT_NE(First.find("\r\nContent-Length: 4\r\n"), std::string::npos) << First;
    EXPECT_NE(First.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << First;
    if (Case.Whole) {
      EXPECT_EQ(End, LoopbackClient::TEnd::Closed);
      EXPECT_TRUE(Got.substr(First.size()).starts_with("abcdHTTP/1.1 200 OK\r\n")) << Got;
      EXPECT_TRUE(Got.ends_with("\r\n\r\nnext")) << Got;
    } else {
      // Cut, so the client knows the body is not whole and reads no answer out of it.
      EXPECT_EQ(End, LoopbackClient::TEnd::Reset) << Got;
      EXPECT_EQ(Got.find("next"), std::string::npos) << Got;
      // An upper limit instead of an exact size, since the cut rows send different amounts. What
      // counts is that no more than the promised 4 body bytes follow the header block.
      EXPECT_LE(Got.size(), First.size() + 4) << Got;
    }
    // The reference points into the array, so subtracting the array's start gives the row's index.
    // Endings count from 1, hence the plus one. The exact row serves two requests but is still one
    // connection with one ending.
    TEnding E = Ending(size_t(&Case - Cases) + 1);
    EXPECT_TRUE(E.Returned) << E.Class << " " << E.Message;
  }
}

TEST_F(HTTPServer, AClientResetWhileABodyIsProducedEndsQuietly) {
  Start();
  std::atomic<bool> WriterFailed{false};
  SetHandler([&](auto&, auto& Rs) {
    Rs.ContentProducer = MakeBodyProducer([&](const TIdBodyWriter& Write) {
      // Each write is 64 KiB and there are up to 16384 of them. That is far more than the socket
      // buffers are meant to absorb, so the producer should still be writing when the reset comes.
      const std::string Piece(64 * 1024, 'p');
      try {
        for (int I = 0; I < 16 * 1024; ++I) Write(Piece.data(), Piece.size());   // 1 GiB at most
      } catch (const EIdSocketError&) {
        WriterFailed = true;
        // The failure must leave the producer so that the cycle learns the connection is gone.
        throw;
      }
    });
  });
  LoopbackClient C(Port);
  int Small = 4096;
  // A small receive buffer makes the server's writes back up soon after the client stops reading.
  setsockopt(C.Fd(), SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
  C.Send("GET /big HTTP/1.1\r\n\r\n");
  EXPECT_EQ(C.ReceiveUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(C.ReceiveExact(1000), std::string(1000, 'p'));
  C.Reset();
  TEnding E = Ending(1);
  EXPECT_TRUE(E.Returned) << E.Class << " " << E.SocketError << " " << E.Message;
  // Read after Ending has returned, since the flag is set on the connection's thread before its
  // cycle is recorded.
  EXPECT_TRUE(WriterFailed);   // the connection's failure reached the producer, and went on
  SetHandler(nullptr);
  EXPECT_NE(Request("GET / HTTP/1.1\r\n\r\n"), "");
}

class ServerSoftware : public HTTPServer, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(ServerSoftware, ReplacesTheTokenWhenNotBlank) {
  Srv.ServerSoftware = GetParam().first;
  Start();
  EXPECT_EQ(Request("GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n" + GetParam().second + "\r\n");
}

// A setting made only of blanks or tabs counts as not set and the default token is used. Any other
// text is written as given, untrimmed: " Mio/2 " gives two spaces after the colon and one before
// the line end.
INSTANTIATE_TEST_SUITE_P(Rows, ServerSoftware,
                         ::testing::Values(std::pair<std::string, std::string>{"", ServerLine},
                                           std::pair<std::string, std::string>{"   ", ServerLine},
                                           std::pair<std::string, std::string>{" \t", ServerLine},
                                           std::pair<std::string, std::string>{" Mio/2 ", "Server:  Mio/2 \r\n"}),
                         [](const auto& Info) { return "Setting" + std::to_string(Info.index); });

// ---------------------------------------------------------------------------
// HEAD: the header block of GET, never a body

class HeadAnswer : public HTTPServer, public ::testing::WithParamInterface<std::pair<std::string, THandler>> {};

TEST_P(HeadAnswer, IsTheHeaderBlockOfGet) {
  Start();
  SetHandler(GetParam().second);
  std::string Get = Request("GET /a.htm HTTP/1.1\r\n\r\n");
  std::string Head = Request("HEAD /a.htm HTTP/1.1\r\n\r\n");
  // Without a body in the GET answer the comparison below would hold even if HEAD sent everything,
  // so the row must first prove that it has one.
  ASSERT_NE(Get, HeadOf(Get)) << "the GET answer has a body";
  EXPECT_EQ(Head, HeadOf(Get));
  EXPECT_TRUE(Ending(2).Returned);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeadAnswer,
    ::testing::Values(
        std::pair<std::string, THandler>{"Text", [](auto&, auto& Rs) { Rs.ContentText = MissingPage; }},
        std::pair<std::string, THandler>{"Stream",
                                         [](auto&, auto& Rs) {
                                           Rs.ContentStream = std::make_unique<TMemoryStream>(std::string(100000, 'z'));
                                         }},
        std::pair<std::string, THandler>{"Challenge", [](auto&, auto& Rs) { Rs.AuthRealm = Realm; }},
        std::pair<std::string, THandler>{"Failure", [](auto&, auto&) { throw EIdException("no way"); }},
        std::pair<std::string, THandler>{"Produced", Producing({"made ", "while sent"})}),
    [](const auto& Info) { return Info.param.first; });

// ---------------------------------------------------------------------------
// The request cycle

TEST_F(HTTPServer, TwoRequestsOnOneConnectionGetOneResponse) {
  Start();
  SetHandler([](auto&, auto& Rs) { Rs.ContentText = "one"; });
  LoopbackClient C(Port);
  // The client asks to keep the connection, but the server's own KeepAlive has not been switched
  // on, so it answers with "close" and leaves the second request unserved.
  C.Send("GET /1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
  std::string All = C.ReceiveAll();
  EXPECT_EQ(All, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 3\r\n" +
                     ServerLine + "\r\none");
  EXPECT_TRUE(Ending(1).Returned);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].Document, "/1");
}

TEST_F(HTTPServer, HandlerThatKeepsTheConnectionGetsTheNextRequest) {
  Start();
  SetHandler([](auto& Rq, auto& Rs) {
    Rs.ContentText = Rq.Document;
    // The choice holds for one answer only. The second request goes back to the default and
    // closes, so the third, though already sent, is not served.
    if (Rq.Document == "/1") Rs.AssignCloseConnection(false);
  });
  LoopbackClient C(Port);
  C.Send("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n");
  std::string All = C.ReceiveAll();
  EXPECT_EQ(All, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\nContent-Length: 2\r\n" +
                     ServerLine + "\r\n/1" +
                     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 2\r\n" +
                     ServerLine + "\r\n/2");
  EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(HTTPServer, KeepAliveFollowsTheClientsConnectionLine) {
  Srv.KeepAlive = true;
  Start();
  LoopbackClient C(Port);
  // The client's line is matched without regard to case and judged for each request on its own.
  // The second request has no such line, so it is answered with "close" and the third stays
  // unserved.
  C.Send("GET /1 HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n");
  std::string All = C.ReceiveAll();
  EXPECT_EQ(All, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n" + ServerLine + "\r\n" +
                     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n" + ServerLine + "\r\n");
  EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(HTTPServer, ThrownNonExceptionPassesOnWithoutAnswer) {
  Start();
  // Nothing has been sent yet, but a thrown int is still not turned into a 500. The client sees an
  // empty answer and the value leaves the cycle.
  SetHandler([](auto&, auto&) { throw 42; });
  EXPECT_EQ(Request("GET / HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(Ending(1).Class, "not an exception");
}

TEST_F(HTTPServer, SocketErrorFromTheHandlerSendsNothing) {
  Start();
  SetHandler([](auto& Rq, auto&) {
    // Both codes suppress the 500 page that other handler failures get. They differ in the ending:
    // the reset is absorbed, while the abort leaves the cycle with its code intact.
    throw EIdSocketError(Rq.Document == "/reset" ? Id_WSAECONNRESET : Id_WSAECONNABORTED, "gone");
  });
  EXPECT_EQ(Request("GET /reset HTTP/1.1\r\n\r\n"), "");
  EXPECT_TRUE(Ending(1).Returned);   // a reset by the client ends the cycle quietly
  EXPECT_EQ(Request("GET /abort HTTP/1.1\r\n\r\n"), "");
  TEnding E = Ending(2);
  EXPECT_EQ(E.Class, "EIdSocketError");
  EXPECT_EQ(E.SocketError, Id_WSAECONNABORTED);
}

TEST_F(HTTPServer, ClientThatConnectsAndClosesLeavesNoTrace) {
  Start();
  { LoopbackClient C(Port); }
  TEnding E = Ending(1);
  // The cycle was waiting for a request line when the client left. This ending is an exception,
  // unlike the quiet return after a reset.
  EXPECT_EQ(E.Class, "EIdConnClosedGracefully");
  EXPECT_THAT(Seen(), IsEmpty());
  EXPECT_NE(Request("GET / HTTP/1.1\r\n\r\n"), "");
}

TEST_F(HTTPServer, StopEndsAConnectionWaitingForItsNextRequest) {
  Start();
  SetHandler([](auto&, auto& Rs) {
    Rs.ContentText = "kept";
    Rs.AssignCloseConnection(false);
  });
  LoopbackClient C(Port);
  // The incomplete second request leaves the kept connection blocked in the middle of a read,
  // which is the state the stop has to break.
  C.Send("GET / HTTP/1.1\r\n\r\nGET / HT");
  ASSERT_TRUE(C.ReceiveUntil("kept").ends_with("kept"));
  Srv.SetActive(false);
  EXPECT_TRUE(C.PeerClosed());
  // Checked without waiting: SetActive(false) must not return before the connection's cycle has
  // ended.
  EXPECT_EQ(Srv.EndingCount(), 1u);
  EXPECT_EQ(Seen().size(), 1u);
}

// ---------------------------------------------------------------------------
// Split points and resets at every byte

const std::string SplitMessage =
    "GET /a%20b.htm?x=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Basic " + Base64("u:p") + "\r\n\r\n";

TEST_F(HTTPServer, RequestInTwoPiecesAtEverySplitReadsTheSame) {
  Start();
  SetHandler([](auto&, auto& Rs) { Rs.ContentText = "ok"; });
  // Runs from 1 to one less than the size, so neither piece is ever empty.
  for (size_t N = 1; N < SplitMessage.size(); ++N) {
    SCOPED_TRACE(N);
    LoopbackClient C(Port);
    int One = 1;
    // Turns off the delay that joins small writes. Together with the short sleep, it lets the
    // first piece travel alone, so the split reaches the server.
    setsockopt(C.Fd(), IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    C.Send(SplitMessage.substr(0, N));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    C.Send(SplitMessage.substr(N));
    EXPECT_TRUE(C.ReceiveAll().ends_with("\r\n\r\nok"));
  }
  auto All = Seen();
  // One request per split point, which is one less than the number of bytes in the message.
  ASSERT_EQ(All.size(), SplitMessage.size() - 1);
  for (auto& S : All) {
    EXPECT_EQ(S.Document, "/a b.htm");
    EXPECT_THAT(S.Params, ElementsAre("x=1"));
    EXPECT_EQ(S.Host, "h");
    EXPECT_EQ(S.AuthUsername, "u");
    EXPECT_EQ(S.AuthPassword, "p");
  }
}

TEST_F(HTTPServer, ClientResetAtEveryByteEndsQuietly) {
  Start();
  for (size_t N = 1; N < SplitMessage.size(); ++N) {
    SCOPED_TRACE(N);
    LoopbackClient C(Port);
    C.Send(SplitMessage.substr(0, N));
    // Accepted first, so the reset reaches a running cycle.
    ASSERT_TRUE(WaitUntil([&] { return Srv.LiveContexts().Count() == 1; }));
    C.Reset();
    // One connection per round and a loop that starts at 1 make N the number of this round's
    // ending.
    TEnding E = Ending(N);
    // The old context must be gone before the next round. Otherwise that round's wait for a count
    // of 1 could be met by this connection, and the reset could come before the new one was
    // accepted.
    ASSERT_TRUE(WaitUntil([&] { return Srv.LiveContexts().Count() == 0; }));
    EXPECT_TRUE(E.Returned) << E.Class << " " << E.Message;
  }
  // Every prefix sent lacks at least the last byte of the blank line, so none of them is a
  // complete request.
  EXPECT_THAT(Seen(), IsEmpty());
  EXPECT_NE(Request(SplitMessage), "");   // the server lives on
}

TEST_F(HTTPServer, ClientResetWhileTheResponseIsWrittenEndsQuietly) {
  Start();
  // A body of 64 MiB against a 4096-byte receive buffer keeps the server writing. The client reads
  // the header block and 1000 bytes first, so the reset falls inside the body.
  SetHandler([](auto&, auto& Rs) { Rs.ContentStream = std::make_unique<TMemoryStream>(std::string(64 << 20, 'r')); });
  LoopbackClient C(Port);
  int Small = 4096;
  setsockopt(C.Fd(), SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
  C.Send("GET /big HTTP/1.1\r\n\r\n");
  EXPECT_EQ(C.ReceiveUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  C.ReceiveExact(1000);
  C.Reset();
  TEnding E = Ending(1);
  EXPECT_TRUE(E.Returned) << E.Class << " " << E.SocketError << " " << E.Message;
  EXPECT_NE(Request("GET / HTTP/1.1\r\n\r\n"), "");
}

// ---------------------------------------------------------------------------
// The body bound

TEST_F(HTTPServer, BodyBoundDefaultsTo16MiB) { EXPECT_EQ(Srv.MaximumBodySize, 16 * 1024 * 1024); }

// The refusal has no body, and so no Content-Length line, and it always closes the connection.
const std::string TooLarge = "HTTP/1.1 413 Request Entity To Long\r\nConnection: close\r\nContent-Type: text/html\r\n" +
                             ServerLine + "\r\n";

TEST_F(HTTPServer, DeclaredBodyAboveTheBoundIsRefusedUnread) {
  std::atomic<int> Created{0};
  // Counts attempts to make a post stream. Staying at 0 shows that a refusal comes before any
  // storage for the body is prepared.
  Srv.OnCreatePostStream = [&](TIdContext&, std::unique_ptr<TStream>&) { ++Created; };
  Start();
  // No body byte is ever sent: the answer comes from the declared length alone.
  for (std::string Line : {"POST /p HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n",
                           "GET /p HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n",
                           "POST /p HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n",
                           "HEAD /p HTTP/1.1\r\nContent-Length:  5368709120 \r\n\r\n"}) {
    // The first length, 16777217, is the default bound plus one, the smallest that must be
    // refused. The third is the largest value an int64 holds. The last has blanks around the
    // number, which are ignored, and shows that HEAD is checked as well.
    SCOPED_TRACE(Line);
    LoopbackClient C(Port);
    C.Send(Line);
    EXPECT_EQ(C.ReceiveAll(), TooLarge);
  }
  // Past int64 it is no count at all.
  LoopbackClient C(Port);
  C.Send("POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n");
  EXPECT_EQ(C.ReceiveAll(), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/html\r\n" + ServerLine + "\r\n");
  EXPECT_THAT(Seen(), IsEmpty());
  EXPECT_EQ(Created, 0);
  for (auto& E : Srv.Endings()) EXPECT_TRUE(E.Returned);
}

TEST_F(HTTPServer, BodyAtTheBoundIsReadWhole) {
  Srv.MaximumMemoryBodySize = Srv.MaximumBodySize;   // the outer bound, in memory
  Start();
  std::string Body(Srv.MaximumBodySize, 'b');
  // Different bytes at both ends make a lost or shifted first or last byte visible in a body that
  // is otherwise all the same letter.
  Body.front() = '<';
  Body.back() = '>';
  LoopbackClient C(Port);
  C.TimeoutMs = 120000;   // sanitizer builds read slowly
  // Sending runs on its own thread because 16 MiB may not fit in the socket buffers. The send can
  // then block until the server reads, while this thread waits for the answer.
  std::thread Sender([&] { C.Send("POST /p HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n" + Body); });
  std::string Answer = C.ReceiveAll();
  Sender.join();
  EXPECT_EQ(Answer.rfind("HTTP/1.1 200 OK", 0), 0u);
  auto All = Seen();
  ASSERT_EQ(All.size(), 1u);
  EXPECT_EQ(All[0].PostSize, int64_t(Body.size()));
  // Compared as a plain truth value, so a failure does not print two strings of 16 MiB.
  EXPECT_TRUE(All[0].FormParams == Body);
}

TEST_F(HTTPServer, UndeclaredBodyPastTheBoundIsRefused) {
  Srv.MaximumBodySize = 100000;
  Start();
  LoopbackClient C(Port);
  std::atomic<bool> SendFailed{false};
  std::thread Sender([&] {
    // Sends far past the bound and never closes; the answer must come anyway.
    std::string Piece(8192, 'u');
    // Plain send is used because the server may close while this thread is still sending.
    // MSG_NOSIGNAL turns the broken pipe into an error return instead of a signal that would end
    // the process. The 20 is the length of the request line plus the blank line.
    if (::send(C.Fd(), "POST /p HTTP/1.1\r\n\r\n", 20, MSG_NOSIGNAL) != 20) return;
    // Sends up to 64 times 8192 bytes, 524288 in all, which is more than five times the bound of
    // 100000.
    for (int I = 0; I < 64; ++I)
      if (::send(C.Fd(), Piece.data(), Piece.size(), MSG_NOSIGNAL) <= 0) {
        SendFailed = true;
        return;
      }
  });
  std::string Answer = C.ReceiveUntil("\r\n\r\n");
  Sender.join();
  EXPECT_EQ(Answer, "HTTP/1.1 413 Request Entity To Long\r\nConnection: close\r\nContent-Type: text/html\r\n" +
                        ServerLine + "\r\n");
  EXPECT_THAT(Seen(), IsEmpty());
  EXPECT_TRUE(Ending(1).Returned);
}

TEST_F(HTTPServer, AnUndeclaredBodyWithinTheBoundIsReadUntilTheClientCloses) {
  Srv.MaximumBodySize = 100000;
  Srv.MaximumMemoryBodySize = 100000;
  Start();
  LoopbackClient C(Port);
  // The body is exactly as long as the bound, which shows that the bound itself is still allowed
  // when no length is declared.
  C.Send("POST /p HTTP/1.1\r\n\r\n" + std::string(100000, 'w'));
  C.ShutdownWrite();
  C.ReceiveAll();
  ASSERT_TRUE(WaitUntil([&] { return Seen().size() == 1; }));
  EXPECT_EQ(Seen()[0].PostSize, 100000);
}

TEST_F(HTTPServer, SuppliedPostStreamReceivesTheBody) {
  std::atomic<int> Destroyed{0};
  Srv.OnCreatePostStream = [&](TIdContext&, std::unique_ptr<TStream>& V) {
    // The callback fills the pointer and thereby hands the stream over. The body is still
    // available as FormParams, and the server destroys the stream.
    V = std::make_unique<TCountedStream>("", &Destroyed);
  };
  MemoryRequest("POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].FormParams, "body");
  EXPECT_TRUE(WaitUntil([&] { return Destroyed == 1; }));
}

// ---------------------------------------------------------------------------
// In memory: any split of the input reads the same

TEST_F(HTTPServer, RequestHandedOverInPiecesOfAnySizeReadsTheSame) {
  // The Cookie header is folded over two lines, so small pieces also split the input right where
  // the reader must look at the next line's first character to see whether the header goes on.
  const std::string Message = "POST /a%20b.htm?x=1 HTTP/1.1\r\nHost: h\r\nCookie: a=1;\r\n b=2\r\nAuthorization: Basic " +
                              Base64("u:p") + "\r\nContent-Length: 3\r\n\r\nxyz";
  // The piece size runs from one byte per receive to the whole message in one. That makes one
  // request for each size, so the number seen equals the message length.
  for (size_t Piece = 1; Piece <= Message.size(); ++Piece) {
    SCOPED_TRACE(Piece);
    EXPECT_EQ(MemoryRequest(Message, Piece).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  auto All = Seen();
  ASSERT_EQ(All.size(), Message.size());
  using P = std::pair<std::string, std::string>;
  for (auto& S : All) {
    EXPECT_EQ(S.Document, "/a b.htm");
    EXPECT_THAT(S.Params, ElementsAre("x=1"));
    EXPECT_THAT(S.Cookies, ElementsAre(P{"a", "1"}, P{"b", "2"}));
    EXPECT_EQ(S.AuthUsername, "u");
    EXPECT_EQ(S.FormParams, "xyz");
  }
}

// ---------------------------------------------------------------------------
// Hostile shapes: linear time, bounded entries

namespace {
/// A request whose header block is N lines of exactly Width bytes before CR LF.
std::string HeaderBlockOf(int N, const std::function<std::string(int)>& Line) {
  std::string S = "GET /h HTTP/1.1\r\n";
  for (int I = 0; I < N; ++I) S += Line(I) + "\r\n";
  return S + "\r\n";
}
constexpr int Width = 16382;   // with CR LF just within the 16384-byte line limit
// Under ThreadSanitizer every byte read costs many times more: a block of 128 lines (2 MiB)
// still shows a relapse into quadratic time there; the other builds send the whole 16 MiB.
#if defined(__SANITIZE_THREAD__)
constexpr int HostileLines = 128;
#else
constexpr int HostileLines = 1025;
#endif
}  // namespace

struct THostileCase {
  // Used as the test's name, so it must be unique and made of letters and digits.
  std::string Name;
  std::function<std::string(int)> Line;   // line I of 1025
  size_t Cookies;                          // entries expected in CookieList
  bool Refused = false;                    // 400 before any handler: no single body length
};

class HostileHeaders : public HTTPServer, public ::testing::WithParamInterface<THostileCase> {};

// 16 MiB of header lines of each shape (1025 lines at the line limit), with the block's cap
// lifted: each used to keep a thread busy for seconds to minutes (a test time-out shows a
// relapse); now they are answered, with CookieList capped.
TEST_P(HostileHeaders, AreAnsweredWithBoundedLists) {
  Srv.MaximumHeaderBlockSize = 0;   // the parser's own cost, past the block's cap
  const std::string Request = HeaderBlockOf(HostileLines, GetParam().Line);
  // Checks the row itself: if its lines were clearly shorter than Width, the request would fall
  // below fifteen sixteenths of the planned size and would no longer put the parser under load.
  ASSERT_GT(Request.size(), size_t(HostileLines) * Width / 16 * 15);
  if (GetParam().Refused) {
    EXPECT_EQ(MemoryRequest(Request).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_THAT(Seen(), IsEmpty());
    return;
  }
  EXPECT_EQ(MemoryRequest(Request).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  auto All = Seen();
  ASSERT_EQ(All.size(), 1u);
  // Raw header lines are all kept, up to the line limit, while the cookies split out of them stop
  // at their own maximum.
  EXPECT_EQ(All[0].Headers.size(), size_t(HostileLines));
  EXPECT_EQ(All[0].Cookies.size(), GetParam().Cookies);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileHeaders,
    ::testing::Values(
        THostileCase{"FoldedCookie", [](int I) { return I == 0 ? "Cookie: " + std::string(Width - 8, ';')
                                                                : " " + std::string(Width - 1, ';'); },
                     IdMaximumRequestPieces},   // every ";" ends an (empty) piece
        THostileCase{"ManyCookieLines", [](int) { return "Cookie: " + std::string(Width - 8, ';'); },
                     IdMaximumRequestPieces},
        THostileCase{"ManyCookiePieces", [](int) {
                       // Each "a=1;" takes four bytes after the eight of "Cookie: ", so one line
                       // of 16382 bytes holds 4093 pieces, already more than the list will keep.
                       std::string L = "Cookie: ";
                       while (L.size() + 4 <= size_t(Width)) L += "a=1;";
                       return L;
                     },
                     IdMaximumRequestPieces},
        THostileCase{"FoldedEveryHeaderThatIsRead", [](int I) {
                       // A new header opens at every 80th line. With 1025 lines that makes 13
                       // openings, enough for each of the ten names to have at least one chain.
                       static const char* Names[] = {"Content-Range", "Date",
                                                     "Expires", "Range", "Host", "Content-Type", "Last-Modified",
                                                     "Accept", "User-Agent", "Connection"};
                       // Each name in turn opens a chain of continuation lines of blanks and text.
                       if (I % 80 == 0) return std::string(Names[(I / 80) % std::size(Names)]) + ":";
                       return " " + std::string(Width - 1, I % 2 ? ' ' : 'x');
                     },
                     0},
        // Read whole like the others, then refused: blanks inside are no count.
        THostileCase{"FoldedContentLength", [](int I) {
                       return I == 0 ? std::string("Content-Length: 5") : " " + std::string(Width - 1, I % 2 ? ' ' : '5');
                     },
                     0, true},
        THostileCase{"FoldedBasicCredentials", [](int I) {
                       std::string Group = I == 0 ? "Authorization: Basic " : " ";
                       while (Group.size() + 4 <= size_t(Width)) Group += "QUFB";
                       return Group;
                     },
                     0},
        THostileCase{"ManyShortLines", [](int I) { return "X-" + std::to_string(I) + ": " + std::string(Width - 10, 'v'); },
                     0}),
    [](const auto& Info) { return Info.param.Name; });

TEST_F(HTTPServer, FoldedCookieLineIsReadByteForByte) {
  // The line holding only two blanks starts with white space, so it continues the cookie and does
  // not end the header block. In the last line "x" has no "=", which gives the final empty pair.
  MemoryRequest("GET / HTTP/1.1\r\nCookie: a=1 ;\r\n\t b=2;; \r\n  \r\n c = 3\r\ncookie:x\r\n\r\n");
  ASSERT_EQ(Seen().size(), 1u);
  using P = std::pair<std::string, std::string>;
  // The continuation lines join as "a=1 ; b=2;; c = 3": pieces keep their inner blanks.
  EXPECT_THAT(Seen()[0].Cookies, ElementsAre(P{"a", "1 "}, P{"b", "2"}, P{"", ""}, P{"c ", " 3"}, P{"", ""}));
}

TEST_F(HTTPServer, CookiesAndParamsKeepTheirFirstThousandPiecesAndTheRequestIsServed) {
  std::string Cookies, Query;
  // The lists are made longer than needed and cut to 16000 characters below, so each line stays
  // inside the 16384-byte limit. The cut still leaves about 1650 cookies and 1711 parameters, well
  // past the thousand that are kept.
  for (int I = 0; I < 3000; ++I) {
    Cookies += "c" + std::to_string(I) + "=" + std::to_string(I) + ";";
    Query += "p" + std::to_string(I) + "=%41&";
  }
  EXPECT_EQ(MemoryRequest("GET /q?" + Query.substr(0, 16000) + " HTTP/1.1\r\nCookie: " + Cookies.substr(0, 16000) +
                          "\r\n\r\n")
                .rfind("HTTP/1.1 200 OK", 0),
            0u);
  auto All = Seen();
  ASSERT_EQ(All.size(), 1u);
  const TSeen& S = All[0];
  ASSERT_EQ(S.Cookies.size(), IdMaximumRequestPieces);
  EXPECT_EQ(S.Cookies.back(), (std::pair<std::string, std::string>{"c999", "999"}));
  ASSERT_EQ(S.Params.size(), IdMaximumRequestPieces);
  // The percent code "%41" is decoded to "A" in Params, while QueryParams below still holds the
  // encoded text.
  EXPECT_EQ(S.Params.front(), "p0=A");
  EXPECT_EQ(S.Params.back(), "p999=A");
  EXPECT_EQ(S.QueryParams, Query.substr(0, 16000));   // the raw text stays whole
}

namespace {
/// Bytes the allocator has handed out and not taken back, mapped blocks included.
size_t HeapInUse() {
  struct mallinfo2 M = mallinfo2();
  // Both figures are needed: the first covers blocks inside the allocator's arenas, the second
  // those mapped on their own, which is where glibc usually puts buffers of many megabytes.
  return M.uordblks + M.hblkhd;
}
}  // namespace

TEST_F(HTTPServer, A16MiBFormBodyOfAmpersandsTakesASmallMultipleOfItsSize) {
  // Once ~16.7 million Params entries and two more copies of the body: over a gigabyte.
  const size_t BodySize = 16u << 20;
  std::string Request = "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(BodySize) + "\r\n\r\n" + std::string(BodySize, '&');
  size_t Peak = 0;
  size_t Params = 0, FormSize = 0;
  Srv.MaximumMemoryBodySize = Srv.MaximumBodySize;   // the parser's own cost, past the cap
  // Replaces the fixture's callback on purpose. Handle would copy the form text and the joined
  // parameters into a TSeen, and those copies would be counted in the peak.
  Srv.OnCommandGet = [&](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo&) {
    // Measured inside the handler, while the body and the parsed lists are all still held.
    Peak = HeapInUse();
    Params = Rq.Params.size();
    FormSize = Rq.FormParams.size();
  };
  // Taken after the request text has been built, so the 16 MiB of the test's own string are not
  // part of the difference.
  size_t Before = HeapInUse();
  // Handed over in pieces as a socket would, so the input queue stays small.
  EXPECT_EQ(MemoryRequest(Request, 64 * 1024).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(FormSize, BodySize);
  EXPECT_EQ(Params, IdMaximumRequestPieces);
  // The body once as FormParams (which the post stream reads and writes in place; its room
  // grows by doubling) and once joined in UnparsedParams.
  EXPECT_LT(Peak - Before, 3 * BodySize + (1u << 20));
}

// ---------------------------------------------------------------------------
// No line break inside a written header line

TEST_F(HTTPServer, LineBreaksInsideHeaderValuesAreWrittenAsSpaces) {
  SetHandler([](auto&, TIdHTTPResponseInfo& Rs) {
    // Each CR and each LF becomes one space, so "\r\n" leaves two spaces and the single breaks in
    // X-B leave one each. The text after the break stays inside the same header line.
    Rs.CustomHeaders.Add("X-A: one\r\nSet-Cookie: forged=1");
    Rs.CustomHeaders.Add("");   // would end the header block early
    Rs.CustomHeaders.Add("X-B: two\rthree\nfour");
    Rs.ContentType = "text/plain\r\n\r\n<script>";
    Rs.AuthRealm = "r\r\nX-Forged: 1";
    // This text does not reach the answer, because the realm above forces the status line to "401
    // Unauthorized".
    Rs.ResponseText = "Why\r\nX-Status: 1";
  });
  std::string Answer = MemoryRequest("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Answer, "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/plain    <script>\r\n"
                    "Content-Length: 49\r\nX-A: one  Set-Cookie: forged=1\r\nX-B: two three four\r\n" +
                        ServerLine + "WWW-Authenticate: Basic realm=\"r  X-Forged: 1\"\r\n\r\n" +
                        "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
}

TEST_F(HTTPServer, LineBreaksInTheStatusTextAndServerSettingAreWrittenAsSpaces) {
  Srv.ServerSoftware = "Mine\r\nX-Forged: 1";
  SetHandler([](auto&, TIdHTTPResponseInfo& Rs) {
    // With no realm set, the handler's status text is used, and its LF becomes a space: "200 Fine
    // X-Status: 2". The number stays at 200 because only the text was changed.
    Rs.ResponseText = "Fine\nX-Status: 2";
    Rs.Location = "/b\r\n";
  });
  EXPECT_EQ(MemoryRequest("GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 Fine X-Status: 2\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Server: Mine  X-Forged: 1\r\nLocation: /b  \r\n\r\n");
}
