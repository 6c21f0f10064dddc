// Raw request bytes through a real loopback connection: a peer thread sends the input and
// reads whatever comes back while the server's request cycle reads, parses and answers it
// on this thread through a TIdIOHandlerStack, exactly as a connection thread would.
#include "FuzzCheck.h"
#include "IdContext.h"
#include "IdCustomHTTPServer.h"
#include "IdIOHandlerStack.h"
#include "IdStack.h"
#include "IdTCPConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

/// The HTTP server with its request cycle callable on a connection made here; never active.
class TFuzzServer : public TIdHTTPServer {
public:
  TFuzzServer() {
    KeepAlive = true;            // several requests per input when the client asks for it
    MaximumBodySize = 4096;      // so that refused bodies are reachable with small inputs
    OnCommandGet = [](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      // Touch what a handler reads of a request; echo a bounded part of it.
      std::string Body = Rq.Command + " " + Rq.Document + " " + Rq.Version + " " + Rq.Host + " " +
                         Rq.AuthUsername + ":" + Rq.AuthPassword + " " + Rq.RemoteIP;
      for (const auto& P : Rq.Params) Body += " " + P;
      for (const auto& C : Rq.CookieList) Body += " " + C.CookieName + "=" + C.Value;
      if (Body.size() > 2048) Body.resize(2048);
      if (Rq.Document.find("fail") != std::string::npos) throw EIdException("handler failed");
      if (Rq.Document.find("auth") != std::string::npos) {
        Rs.AuthRealm = "Fuzz";
        return;
      }
      if (Rq.Document.find("stream") != std::string::npos)
        Rs.ContentStream = std::make_unique<TMemoryStream>(Body);
      else
        Rs.ContentText = Body;
    };
    OnCommandOther = [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& Rs) { Rs.AssignStatus(405); };
  }
  using TIdHTTPServer::ServeConnection;
};

/// The client side, on a thread of its own for the whole run (a thread per input costs more
/// than the input): Start hands it one connection, Finish waits for what came back.
class TPeer {
public:
  TPeer() : Thread([this] { Run(); }) {}
  ~TPeer() {
    {
      std::lock_guard Lock(Mutex);
      Quit = true;
    }
    Changed.notify_all();
    Thread.join();
  }
  void Start(int AFd, const uint8_t* AData, size_t ASize) {
    {
      std::lock_guard Lock(Mutex);
      Fd = AFd;
      Data = AData;
      Size = ASize;
      Busy = true;
    }
    Changed.notify_all();
  }
  std::string Finish() {
    std::unique_lock Lock(Mutex);
    Changed.wait(Lock, [this] { return !Busy; });
    return std::move(Received);
  }

private:
  void Run();
  std::mutex Mutex;   // guards everything below
  std::condition_variable Changed;
  int Fd = -1;
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  bool Busy = false;
  bool Quit = false;
  std::string Received;
  std::thread Thread;   // last: starts once the rest exists
};

struct TSetup {
  TSetup() {
    std::signal(SIGPIPE, SIG_IGN);
    Listener.IP = "127.0.0.1";
    Listener.Port = 0;
    Listener.OpenSocket();
    Listener.BindLocal();
    Listener.ListenWith(15);
  }
  TIdSocketHandle Listener;
  TFuzzServer Server;
  TPeer Peer;
};

/// A loopback connection from a new source address each time: the client closes its sending
/// side first, so each connection leaves a TIME_WAIT entry for a minute, and one source
/// address would run out of ports within a long run. 127.1.0.1 to 127.1.255.254 are all
/// loopback.
int ConnectTo(int Port) {
  static uint32_t Next = 0;
  Next = Next % 65534 + 1;
  int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(Fd >= 0);
  const int On = 1;
  ::setsockopt(Fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &On, sizeof On);   // port chosen by connect
  sockaddr_in From{};
  From.sin_family = AF_INET;
  From.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | Next);
  FUZZ_CHECK(::bind(Fd, reinterpret_cast<sockaddr*>(&From), sizeof From) == 0);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(uint16_t(Port));
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) {
    // Interrupted (libFuzzer's timer signal): the connection goes on; wait for its outcome.
    FUZZ_CHECK(errno == EINTR);
    pollfd P{Fd, POLLOUT, 0};
    while (::poll(&P, 1, 10000) < 0) FUZZ_CHECK(errno == EINTR);
    int Error = -1;
    socklen_t Length = sizeof Error;
    ::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length);
    FUZZ_CHECK(Error == 0);
  }
  return Fd;
}

/// Sends Input, closes the sending side and reads until the server closes, never blocking
/// on one direction while the other could move. Returns what was received (bounded).
std::string Converse(int Fd, const uint8_t* Input, size_t Size) {
  ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
  std::string Received;
  size_t Sent = 0;
  bool WriteOpen = true;
  if (Size == 0) {
    ::shutdown(Fd, SHUT_WR);
    WriteOpen = false;
  }
  for (;;) {
    pollfd P{Fd, short(POLLIN | (WriteOpen ? POLLOUT : 0)), 0};
    const int Ready = ::poll(&P, 1, 60000);   // the fuzzer's own time-out reports a hang first
    if (Ready < 0 && errno == EINTR) continue;
    if (Ready <= 0) break;
    if (WriteOpen && (P.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t N = ::send(Fd, Input + Sent, Size - Sent, MSG_NOSIGNAL);
      if (N > 0) Sent += size_t(N);
      if (N < 0 && errno != EAGAIN && errno != EINTR) Sent = Size;   // the server has gone
      if (Sent == Size) {
        ::shutdown(Fd, SHUT_WR);
        WriteOpen = false;
      }
    }
    if (P.revents & (POLLIN | POLLERR | POLLHUP)) {
      char Buf[16384];
      ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
      if (N == 0 || (N < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (N > 0 && Received.size() < 65536) Received.append(Buf, size_t(N));
    }
  }
  return Received;
}

void TPeer::Run() {
  std::unique_lock Lock(Mutex);
  for (;;) {
    Changed.wait(Lock, [this] { return Busy || Quit; });
    if (Quit) return;
    Lock.unlock();
    std::string Got = Converse(Fd, Data, Size);
    Lock.lock();
    Received = std::move(Got);
    Busy = false;
    Changed.notify_all();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TSetup Setup;   // lives for the whole run

  int Client = ConnectTo(Setup.Listener.Port);
  auto Handler = std::make_unique<TIdIOHandlerStack>();
  Handler->OpenIO();
  FUZZ_CHECK(Handler->SocketBinding->AcceptFrom(Setup.Listener));
  auto Connection = std::make_unique<TIdTCPConnection>();
  Connection->SetIOHandler(std::move(Handler));
  auto Context = std::make_unique<TIdContext>(std::move(Connection), nullptr, nullptr);

  Setup.Peer.Start(Client, Data, Size);
  try {
    Setup.Server.ServeConnection(*Context);
  } catch (const Exception&) {
    // A connection thread ends quietly on these, with no response owed.
  }
  Context.reset();   // closes the server side, as the connection thread's end does
  const std::string Received = Setup.Peer.Finish();
  ::close(Client);

  if (!Received.empty()) FUZZ_CHECK(Received.compare(0, 9, "HTTP/1.1 ") == 0);
  return 0;
}
