/*
 * Keeps the socket of a handle behind a shared pointer, so that a close from another thread can
 * overlap a call under way on it. Calls that may block take a holder with Use or UseOrRaise under
 * HandleLock, then work on its descriptor with the lock released. A listener goes through
 * OpenSocket, BindLocal and ListenWith, with AllowAddressReuse before the bind and WaitInAccept
 * after the listen if wanted; AcceptFrom then fills a second handle from it. Open mirrors whether
 * Socket is set, for checks without the lock.
 */
#include "IdSocketHandle.h"

#include <fcntl.h>

#include <algorithm>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// TIdSocketHandle

/// One open descriptor; closed when the last holder lets go. Nobody else can be inside a
/// call on it then, and a close from another thread has already woken such calls (CloseNow),
/// so close alone sends the end of the stream.
struct TIdSocketHandle::TSocketFd {
  explicit TSocketFd(int AFd) : Fd(AFd) {}
  ~TSocketFd() { ::close(Fd); }
  TSocketFd(const TSocketFd&) = delete;
  TSocketFd& operator=(const TSocketFd&) = delete;
  const int Fd;
};

TIdSocketHandle::TIdSocketHandle(TIdSocketHandles* ACollection) : FCollection(ACollection) {
  if (FCollection) Port = FCollection->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() { CloseNow(); }

// Only a real change is refused while open, because a descriptor keeps the address family it was
// created with.
void TIdSocketHandle::SetIPVersion(TIdIPVersion AValue) {
  if (AValue == FIPVersion) return;
  if (HandleOpen()) throw EIdCannotSetIPVersionWhenConnected();
  FIPVersion = AValue;
}

TIdStackSocketHandle TIdSocketHandle::OsHandle() const {
  std::lock_guard Guard(HandleLock);
  return Socket ? Socket->Fd : Id_INVALID_SOCKET;
}

void TIdSocketHandle::Assign(const TIdSocketHandle& ASource) {
  IP = ASource.IP;
  Port = ASource.Port;
  RemoteAddress = ASource.RemoteAddress;
  RemotePort = ASource.RemotePort;
  FIPVersion = ASource.FIPVersion;
}

std::shared_ptr<TIdSocketHandle::TSocketFd> TIdSocketHandle::Use() const {
  std::lock_guard Guard(HandleLock);
  return Socket;
}

std::shared_ptr<TIdSocketHandle::TSocketFd> TIdSocketHandle::UseOrRaise() const {
  auto S = Use();
  if (!S) SocketStack().RaiseErrorCode(Id_WSAENOTSOCK);
  return S;
}

void TIdSocketHandle::TakeSocket(TIdStackSocketHandle AHandle) {
  auto Box = std::make_shared<TSocketFd>(AHandle);
  std::lock_guard Guard(HandleLock);
  Socket = std::move(Box);
  Open.store(true, std::memory_order_release);
}

void TIdSocketHandle::CloseNow() {
  // Declared outside the locked block so that the last release, and with it close, runs after
  // HandleLock is freed.
  std::shared_ptr<TSocketFd> Old;
  {
    std::lock_guard Guard(HandleLock);
    if (!Socket) return;
    // Once Socket is empty, Use gives out no further holders, so the count tested below can only
    // fall: 1 means this thread alone has it.
    Old = std::move(Socket);
    Open.store(false, std::memory_order_release);
    // Another thread is inside a call on it: wake that call; the descriptor is closed when
    // that thread lets go, so its number cannot be reused under it.
    if (Old.use_count() > 1) ::shutdown(Old->Fd, SHUT_RDWR);
  }
}

// Leaves Socket and Open as they are, so HandleOpen still says true until CloseNow.
void TIdSocketHandle::Shutdown() {
  std::lock_guard Guard(HandleLock);
  if (Socket) ::shutdown(Socket->Fd, SHUT_RDWR);
}

void TIdSocketHandle::Reset() {
  CloseNow();
  LocalAddressPending = false;
  IP.clear();
  Port = 0;
  RemoteAddress.clear();
  RemotePort = 0;
  FIPVersion = Id_IPv4;
}

void TIdSocketHandle::OpenSocket() {
  CloseNow();
  LocalAddressPending = false;
  TakeSocket(SocketStack().NewStreamSocket(FIPVersion));
}

void TIdSocketHandle::BindAttempt() {
  auto S = UseOrRaise();
  SocketStack().BindTo(S->Fd, IP, FIPVersion, Port);
  TIdIPVersion Version;
  SocketStack().LocalAddressOf(S->Fd, IP, Port, Version);
  LocalAddressPending = false;
}

void TIdSocketHandle::BindLocal() {
  int CauseErrno = 0, CauseCode = 0;   // of the last refused attempt
  auto TryBind = [&] {
    try {
      BindAttempt();
      return true;
    } catch (const EIdSocketError& E) {
      CauseErrno = E.OsError;
      CauseCode = E.ErrorCode;
      return false;
    } catch (...) {
      CauseErrno = CauseCode = 0;
      return false;   // the message is the same for every cause
    }
  };
  // A fixed port, or a range with either end at 0, gets a single attempt; Port 0 then lets the
  // system pick.
  if (Port != 0 || ClientPortMin == 0 || ClientPortMax == 0) {
    if (!TryBind()) throw EIdCouldNotBindSocket(CauseErrno, CauseCode);
    return;
  }
  if (ClientPortMax < ClientPortMin)
    throw EIdInvalidPortRange(FormatText(RSInvalidPortRange, ClientPortMin, ClientPortMax));
  // Goes from the top down: 5000 to 5002 tries 5002, 5001, 5000 and stops at the first that binds.
  // After a full failure Port holds ClientPortMin.
  for (int P = ClientPortMax; P >= ClientPortMin; --P) {
    Port = P;
    if (TryBind()) return;
  }
  throw EIdCanNotBindPortInRange(FormatText(RSCannotBindRange, ClientPortMin, ClientPortMax));
}

void TIdSocketHandle::ListenWith(int ABacklog) {
  auto S = UseOrRaise();
  SocketStack().ListenOn(S->Fd, ABacklog);
}

void TIdSocketHandle::WaitInAccept(int AIdleMs) {
  auto S = UseOrRaise();
  // Undoes the non-blocking mode ListenOn sets, so this has to follow ListenWith; otherwise accept
  // would return at once and the time-out below would have no effect.
  int Flags = ::fcntl(S->Fd, F_GETFL);
  if (Flags != -1) (void)::fcntl(S->Fd, F_SETFL, Flags & ~O_NONBLOCK);
  // At least 1 ms, because a zero timeval means no time-out at all. 2500 ms becomes 2 s and 500000
  // us.
  const int Ms = std::max(1, AIdleMs);
  timeval Wait{Ms / 1000, (Ms % 1000) * 1000};
  SocketStack().CheckResult(::setsockopt(S->Fd, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof Wait));
}

bool TIdSocketHandle::AcceptFrom(TIdSocketHandle& AListening, bool AWait) {
  CloseNow();
  IP.clear();
  Port = 0;
  RemoteAddress.clear();
  RemotePort = 0;
  FIPVersion = Id_IPv4;
  AcceptError = 0;
  LocalAddressPending = false;
  // Holding the listener's socket through the accept keeps its descriptor number valid if another
  // thread closes it meanwhile.
  auto L = AListening.Use();
  if (!L) return false;
  std::string PeerIP;
  int PeerPort = 0;
  TIdIPVersion Version = Id_IPv4;
  TIdStackSocketHandle S = SocketStack().AcceptOn(L->Fd, PeerIP, PeerPort, Version, AWait, &AcceptError);
  L.reset();
  if (S == Id_INVALID_SOCKET) return false;
  TakeSocket(S);
  FIPVersion = Version;
  // Accept already told us who is calling; our own address is asked for only when wanted
  // (nothing in serving a request needs it).
  RemoteAddress = std::move(PeerIP);
  RemotePort = PeerPort;
  LocalAddressPending = true;
  return true;
}

void TIdSocketHandle::FetchLocalAddress() {
  if (!LocalAddressPending) return;
  auto S = Use();
  if (!S) return;   // closed before anybody asked: the address stays unknown
  TIdIPVersion Ignored;
  SocketStack().LocalAddressOf(S->Fd, IP, Port, Ignored);
  // Cleared last, so a lookup that raises is tried again at the next request.
  LocalAddressPending = false;
}

const std::string& TIdSocketHandle::LocalIP() {
  FetchLocalAddress();
  return IP;
}

int TIdSocketHandle::LocalPort() {
  FetchLocalAddress();
  return Port;
}

bool TIdSocketHandle::PollReadable(int ATimeout) {
  auto S = UseOrRaise();
  return SocketStack().IsReadable(S->Fd, ATimeout);
}

bool TIdSocketHandle::WaitForData(int ATimeout) {
  // Checked first so that a closed handle reports a graceful close; PollReadable alone would raise
  // the not-a-socket error.
  if (!HandleOpen()) throw EIdConnClosedGracefully();
  return PollReadable(ATimeout);
}

int64_t TIdSocketHandle::ReceiveInto(void* ABuffer, size_t ALength) {
  auto S = UseOrRaise();
  return SocketStack().ReceiveSome(S->Fd, ABuffer, ALength);
}

int64_t TIdSocketHandle::ReceiveIntoNow(void* ABuffer, size_t ALength) {
  auto S = UseOrRaise();
  return SocketStack().ReceiveSomeNow(S->Fd, ABuffer, ALength);
}

int64_t TIdSocketHandle::SendPart(const void* ABytes, size_t ACount, bool AMore) {
  auto S = UseOrRaise();
  return SocketStack().SendSome(S->Fd, ABytes, ACount, AMore);
}

int64_t TIdSocketHandle::SendFileFrom(int AFile, size_t ACount, int64_t* AOffset) {
  auto S = UseOrRaise();
  return SocketStack().SendFileSome(S->Fd, AFile, ACount, AOffset);
}

void TIdSocketHandle::SetOption(int ALevel, int AOption, int AValue) {
  auto S = UseOrRaise();
  SocketStack().SetIntOption(S->Fd, ALevel, AOption, AValue);
}

void TIdSocketHandle::SetSendTimeout(int AMilliseconds) {
  auto S = UseOrRaise();
  const int Ms = std::max(0, AMilliseconds);
  timeval Wait{Ms / 1000, (Ms % 1000) * 1000};
  SocketStack().CheckResult(::setsockopt(S->Fd, SOL_SOCKET, SO_SNDTIMEO, &Wait, sizeof Wait));
}

void TIdSocketHandle::AbortOnClose() {
  auto S = Use();
  if (!S) return;
  // Linger on with zero seconds: nothing happens now, the reset comes when the descriptor is
  // closed.
  linger Abort{1, 0};
  (void)::setsockopt(S->Fd, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
}

void TIdSocketHandle::AllowAddressReuse() { SetOption(Id_SOL_SOCKET, Id_SO_REUSEADDR, 1); }

// ---------------------------------------------------------------------------
// TIdSocketHandles

TIdSocketHandle& TIdSocketHandles::Add() {
  // Items are held by pointer, so references returned earlier stay valid when the vector grows.
  Items.push_back(std::make_unique<TIdSocketHandle>(this));
  return *Items.back();
}

void TIdSocketHandles::Delete(int Index) { Items.erase(Items.begin() + Index); }

void TIdSocketHandles::Assign(const TIdSocketHandles& ASource) {
  // Without this check Items.clear() would empty the source before it is copied.
  if (&ASource == this) return;
  Items.clear();
  FDefaultPort = ASource.FDefaultPort;
  for (const auto& Item : ASource.Items) Add().Assign(*Item);
}
