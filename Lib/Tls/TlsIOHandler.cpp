#include "TlsIOHandler.h"

#include "TlsHandshakeGate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/// The first byte of every TLS handshake record.
constexpr unsigned char HandshakeRecord = 0x16;
/// Bytes held back for the next send at most: one TLS record's worth.
constexpr size_t HeldBackLimit = 16384;
/// How long a plain client is given to read its 400 answer and leave.
constexpr int PlainAnswerLingerMs = 1000;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void RaiseTlsError() {
  const unsigned long Code = ERR_peek_last_error();
  const char* Text = Code ? ERR_reason_error_string(Code) : nullptr;
  std::string Reason = Text ? Text : Code ? "error " + std::to_string(Code) : "protocol failure";
  ERR_clear_error();
  throw ETlsError(FormatText(RSTlsProtocolError, Reason.c_str()));
}

/// A write to a peer that has gone raised SIGPIPE, which stays blocked on connection
/// threads: taken here so it never waits on the thread.
void DropSigPipe() {
  sigset_t Pipe;
  sigemptyset(&Pipe);
  sigaddset(&Pipe, SIGPIPE);
  timespec Zero{};
  while (sigtimedwait(&Pipe, nullptr, &Zero) == -1 && errno == EINTR) {
  }
}

} // namespace

TTlsIOHandler::TTlsIOHandler(std::shared_ptr<TTlsContext> AContext, int AHandshakeTimeoutMs)
    : HandshakeTimeoutMs(AHandshakeTimeoutMs), FContext(std::move(AContext)) {}

TTlsIOHandler::~TTlsIOHandler() {
  try {
    CloseIO();
  } catch (...) {
  }
  ReleaseSession();
}

void TTlsIOHandler::ReleaseSession() {
  if (FSession) SSL_free(FSession);
  FSession = nullptr;
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
  FOwnerThread = std::thread::id();
  FHandshakeDone = false;
  FKernelSend = false;
  FCloseNotified = false;
  FHeldBack.clear();
}

void TTlsIOHandler::OpenIO() {
  ReleaseSession();
  TIdIOHandlerStack::OpenIO();
}

void TTlsIOHandler::AcceptedHook() {
  TIdIOHandlerStack::AcceptedHook();
  // Nobody else can close the accepted socket yet. A descriptor of our own lets the
  // session use it directly (as kernel TLS needs) while a close from another thread can
  // never leave us holding a number the system has given to someone else.
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
  const int Accepted = SocketBinding ? SocketBinding->OsHandle() : -1;
  if (Accepted >= 0) FSocket = ::fcntl(Accepted, F_DUPFD_CLOEXEC, 0);
}

void TTlsIOHandler::CloseIO() {
  const bool Own = FOwnerThread.load() == std::this_thread::get_id();
  if (Own && FSession && FHandshakeDone && !FCloseNotified && SocketBinding && SocketBinding->HandleOpen()) {
    FCloseNotified = true;
    try {
      if (!FHeldBack.empty()) {
        std::string Out = std::move(FHeldBack);
        FHeldBack.clear();
        WriteAll(Out.data(), Out.size());
      }
    } catch (...) {
    }
    // One try, no wait: the peer learns the end was meant; a full socket just goes without.
    ERR_clear_error();
    errno = 0;
    const int Shut = SSL_shutdown(FSession);
    const int Err = errno;
    ERR_clear_error();
    // Only a write that met a closed pipe raised the signal; looking for it costs a call.
    if (Shut < 0 && Err == EPIPE) DropSigPipe();
  }
  TIdIOHandlerStack::CloseIO();
  // The plain close only wakes calls made through the socket handle; ours go through our own
  // descriptor, which stays open until the handler is destroyed.
  if (!Own && FSocket >= 0) ::shutdown(FSocket, SHUT_RDWR);
}

bool TTlsIOHandler::WaitSocket(short AEvents, TDeadline ADeadline) {
  if (FSocket < 0) throw EIdClosedSocket();
  for (;;) {
    const int Wait = ADeadline < 0 ? -1 : int(std::max<int64_t>(0, ADeadline - NowMs()));
    pollfd P{FSocket, AEvents, 0};
    const int N = ::poll(&P, 1, Wait);
    if (N < 0 && errno == EINTR) continue;
    if (!SocketBinding || !SocketBinding->HandleOpen()) throw EIdClosedSocket();
    if (N < 0) SocketStack().RaiseErrorCode(TIdStack::ToSocketNumber(errno));
    return N > 0;
  }
}

void TTlsIOHandler::SettleWrite(int AResult, int AErrno, TDeadline& ADeadline) {
  // The write clock starts at the first write that could not go through at once.
  if (ADeadline < 0 && WriteStallLimit > 0) ADeadline = NowMs() + WriteStallLimit;
  switch (Settle(AResult, AErrno, ADeadline)) {
  case TOutcome::Again:
    return;
  case TOutcome::TimedOut:
    WriteStalled();
  case TOutcome::Closed:
    PeerClosed = true;
    CheckPeerClosed(true, false);
    throw EIdConnClosedGracefully();
  }
}

TTlsIOHandler::TOutcome TTlsIOHandler::Settle(int AResult, int AErrno, TDeadline ADeadline) {
  switch (SSL_get_error(FSession, AResult)) {
  case SSL_ERROR_WANT_READ:
    return WaitSocket(POLLIN, ADeadline) ? TOutcome::Again : TOutcome::TimedOut;
  case SSL_ERROR_WANT_WRITE:
    return WaitSocket(POLLOUT, ADeadline) ? TOutcome::Again : TOutcome::TimedOut;
  case SSL_ERROR_ZERO_RETURN:
    ERR_clear_error();
    return TOutcome::Closed;
  case SSL_ERROR_SYSCALL:
    ERR_clear_error();
    if (!SocketBinding || !SocketBinding->HandleOpen()) throw EIdClosedSocket();
    if (AErrno == EPIPE) DropSigPipe();
    if (AErrno == 0) return TOutcome::Closed;   // the peer closed mid-record or mid-handshake
    SocketStack().RaiseErrorCode(TIdStack::ToSocketNumber(AErrno));
  default:
    if (!SocketBinding || !SocketBinding->HandleOpen()) {
      ERR_clear_error();
      throw EIdClosedSocket();
    }
    RaiseTlsError();
  }
}

void TTlsIOHandler::Handshake() {
  if (FHandshakeDone) return;
  if (!SocketBinding || !SocketBinding->HandleOpen() || FSocket < 0) throw EIdClosedSocket();
  FOwnerThread = std::this_thread::get_id();
  // The session writes with plain write calls, which cannot say MSG_NOSIGNAL.
  TIdStack::KeepSigPipeBlocked();
  const TDeadline Deadline = HandshakeTimeoutMs > 0 ? NowMs() + HandshakeTimeoutMs : -1;
  auto PeerLeft = [this] {
    PeerClosed = true;
    CheckPeerClosed(true, false);
    throw EIdConnClosedGracefully();
  };

  if (!FSession) {
    // Non-blocking, so every wait has a deadline and a close from another thread wakes it.
    // An accepted socket carries no other status flag, so none is asked for first.
    if (::fcntl(FSocket, F_SETFL, O_NONBLOCK) < 0) SocketStack().RaiseErrorCode(TIdStack::ToSocketNumber(errno));
    // An answer is one write; waiting for an acknowledgement of the session tickets first
    // would hold it back by a delayed-ACK period.
    const int One = 1;
    (void)::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);

    for (;;) {
      unsigned char First = 0;
      const ssize_t N = ::recv(FSocket, &First, 1, MSG_PEEK);
      if (N == 1) {
        if (First != HandshakeRecord) {
          AnswerPlainRequest();
          PeerLeft();
        }
        break;
      }
      if (N == 0) PeerLeft();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitSocket(POLLIN, Deadline)) throw EIdReadTimeout(RSTlsHandshakeTimeout.Text());
        continue;
      }
      if (!SocketBinding->HandleOpen()) throw EIdClosedSocket();
      SocketStack().RaiseErrorCode(TIdStack::ToSocketNumber(errno));
    }

    ERR_clear_error();
    FSession = SSL_new(FContext->Handle());
    if (!FSession || SSL_set_fd(FSession, FSocket) != 1) RaiseTlsError();
    SSL_set_accept_state(FSession);
  }

  // Only the step that answers the client's hello takes its turn: it holds the key exchange
  // and the signature; the client's finish costs little and would only wait in line again.
  bool HelloAnswered = false;
  for (;;) {
    int R = 0;
    int Err = 0;
    if (!HelloAnswered) {
      const TTlsHandshakeGate::TPass Turn(TTlsHandshakeGate::Shared());
      ERR_clear_error();
      R = SSL_accept(FSession);
      Err = errno;
      const OSSL_HANDSHAKE_STATE Step = SSL_get_state(FSession);
      HelloAnswered = R == 1 || (Step != TLS_ST_BEFORE && Step != TLS_ST_SR_CLNT_HELLO);
    } else {
      ERR_clear_error();
      R = SSL_accept(FSession);
      Err = errno;
    }
    if (R == 1) break;
    switch (Settle(R, Err, Deadline)) {
    case TOutcome::Again:
      continue;
    case TOutcome::TimedOut:
      throw EIdReadTimeout(RSTlsHandshakeTimeout.Text());
    case TOutcome::Closed:
      PeerLeft();
    }
  }
  FHandshakeDone = true;
  FKernelSend = BIO_get_ktls_send(SSL_get_wbio(FSession)) != 0;
}

void TTlsIOHandler::AnswerPlainRequest() {
  // What has arrived of the request is read first: a close with unread bytes is a reset,
  // which could destroy the answer before the client reads it.
  char Sink[4096];
  for (size_t Drained = 0; Drained < 65536;) {
    const ssize_t N = ::recv(FSocket, Sink, sizeof Sink, MSG_DONTWAIT);
    if (N <= 0) break;
    Drained += size_t(N);
  }
  const std::string& Body = RSTlsPlainRequestBody.Text();
  const std::string Answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Content-Length: " +
                             std::to_string(Body.size()) + "\r\n\r\n" + Body;
  (void)::send(FSocket, Answer.data(), Answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)::shutdown(FSocket, SHUT_WR);
  // A short wait for the client to read it and leave; whatever else it sends is dropped.
  const TDeadline Until = NowMs() + PlainAnswerLingerMs;
  for (size_t Drained = 0; Drained < 65536;) {
    if (!WaitSocket(POLLIN, Until)) break;
    const ssize_t N = ::recv(FSocket, Sink, sizeof Sink, MSG_DONTWAIT);
    if (N == 0 || (N < 0 && errno != EINTR && errno != EAGAIN)) break;
    if (N > 0) Drained += size_t(N);
  }
}

int TTlsIOHandler::FillInput(bool ARaiseIfClosed, int ATimeout, bool ARaiseOnTimeout) {
  // -1 is ReadTimeout, which has no limit at -1 or 0; an explicit 0 only looks.
  if (ATimeout == -1)
    ATimeout = ReadTimeout == -1 || ReadTimeout == 0 ? IdTimeoutInfinite : ReadTimeout;
  else if (ATimeout < 0)
    ATimeout = IdTimeoutInfinite;
  CheckPeerClosed(ARaiseIfClosed, false);
  if (!SocketBinding || !SocketBinding->HandleOpen() || !ReceiveBuffer) {
    if (ARaiseIfClosed) throw EIdException(RSNotConnected.Text());
    return 0;
  }
  auto TimedOut = [ARaiseOnTimeout]() -> int {
    if (ARaiseOnTimeout) throw EIdReadTimeout();
    return -1;
  };
  if (!FHandshakeDone) {
    if (ATimeout == 0) return TimedOut();
    Handshake();
  }
  const TDeadline Deadline = ATimeout >= 0 ? NowMs() + ATimeout : -1;
  const int Room = RecvBufferSize > 0 ? RecvBufferSize : 32768;
  for (;;) {
    ERR_clear_error();
    uint8_t* Into = InputData->BeginDirectAppend(Room);
    size_t Got = 0;
    const int R = SSL_read_ex(FSession, Into, size_t(Room), &Got);
    const int Err = errno;
    InputData->EndDirectAppend(R == 1 ? int(Got) : 0);
    if (R == 1) return int(Got);
    switch (Settle(R, Err, Deadline)) {
    case TOutcome::Again:
      continue;
    case TOutcome::TimedOut:
      return TimedOut();
    case TOutcome::Closed:
      PeerClosed = true;
      CheckPeerClosed(ARaiseIfClosed, false);
      return 0;
    }
  }
}

bool TTlsIOHandler::WaitReadable(int ATimeout) {
  if (!SocketBinding || !SocketBinding->HandleOpen()) throw EIdConnClosedGracefully();
  if (FSession && FHandshakeDone && SSL_has_pending(FSession)) return true;
  return WaitSocket(POLLIN, ATimeout >= 0 ? NowMs() + ATimeout : -1);
}

void TTlsIOHandler::WriteAll(const void* ABytes, size_t ACount) {
  const auto* From = static_cast<const char*>(ABytes);
  size_t Done = 0;
  TDeadline Deadline = -1;   // set when a wait begins, lifted by progress
  while (Done < ACount) {
    ERR_clear_error();
    size_t Written = 0;
    // Retried with the same bytes after a wait, as the session asks.
    const int R = SSL_write_ex(FSession, From + Done, ACount - Done, &Written);
    const int Err = errno;
    if (R == 1) {
      Done += Written;
      Deadline = -1;
      continue;
    }
    SettleWrite(R, Err, Deadline);
  }
}

void TTlsIOHandler::SendNow(const void* ABytes, int64_t ACount) {
  CheckPeerClosed(true, true);
  if (!SocketBinding) throw EIdException(RSNotConnected.Text());
  if (ACount <= 0) return;
  Handshake();
  const auto* From = static_cast<const char*>(ABytes);
  // A header block announced as followed by its body waits for it: both leave in one record.
  if (MoreFollows && FHeldBack.size() + size_t(ACount) <= HeldBackLimit) {
    FHeldBack.append(From, size_t(ACount));
    return;
  }
  if (!FHeldBack.empty()) {
    std::string Out = std::move(FHeldBack);
    FHeldBack.clear();
    if (size_t(ACount) <= HeldBackLimit) {
      Out.append(From, size_t(ACount));
      WriteAll(Out.data(), Out.size());
      return;
    }
    WriteAll(Out.data(), Out.size());
  }
  WriteAll(From, size_t(ACount));
}

int64_t TTlsIOHandler::SendFileNow(int AFile, int64_t ACount, int64_t* AOffset) {
  CheckPeerClosed(true, true);
  if (!SocketBinding) throw EIdException(RSNotConnected.Text());
  Handshake();
  if (!FKernelSend || ACount <= 0) return -1;
  if (!FHeldBack.empty()) {
    std::string Out = std::move(FHeldBack);
    FHeldBack.clear();
    WriteAll(Out.data(), Out.size());
  }
  const off_t Offset = AOffset ? off_t(*AOffset) : ::lseek(AFile, 0, SEEK_CUR);
  if (Offset < 0) return -1;
  TDeadline Deadline = -1;   // set when a wait begins
  for (;;) {
    ERR_clear_error();
    const ossl_ssize_t N = SSL_sendfile(FSession, AFile, Offset, size_t(ACount), 0);
    const int Err = errno;
    if (N >= 0) {
      // The session sends from an offset and leaves the file's position alone.
      if (AOffset)
        *AOffset += N;
      else
        (void)::lseek(AFile, Offset + N, SEEK_SET);
      return N;
    }
    if (SSL_get_error(FSession, int(N)) == SSL_ERROR_SYSCALL &&
        (Err == EINVAL || Err == EOPNOTSUPP || Err == ENOSYS)) {
      // The kernel would not take this file after all: the rest goes through the session.
      ERR_clear_error();
      FKernelSend = false;
      return -1;
    }
    SettleWrite(int(N), Err, Deadline);
  }
}

std::string TTlsIOHandler::Protocol() const { return FHandshakeDone ? SSL_get_version(FSession) : std::string(); }

std::string TTlsIOHandler::Cipher() const {
  const char* Name = FHandshakeDone ? SSL_get_cipher_name(FSession) : nullptr;
  return Name ? Name : std::string();
}

bool TTlsIOHandler::SessionReused() const { return FHandshakeDone && SSL_session_reused(FSession) == 1; }
