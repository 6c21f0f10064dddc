#include "IdStack.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

const int Id_SOL_SOCKET = SOL_SOCKET;
const int Id_SO_REUSEADDR = SO_REUSEADDR;

EIdWinsockStubError::EIdWinsockStubError(int ASystemError, std::string ASystemErrorText, std::string AHeading)
    : EIdException(ASystemError != 0 ? AHeading + ": " + ASystemErrorText : AHeading),
      SystemError(ASystemError), SystemErrorText(std::move(ASystemErrorText)), Heading(std::move(AHeading)) {}

// ---------------------------------------------------------------------------
// TIdSocketList

void TIdSocketList::Add(TIdStackSocketHandle AHandle) {
  std::lock_guard Guard(Lock);
  if (Handles.size() >= size_t(MaxSockets)) throw EIdStackSetSizeExceeded();
  Handles.push_back(AHandle);
}

void TIdSocketList::Remove(TIdStackSocketHandle AHandle) {
  std::lock_guard Guard(Lock);
  for (auto It = Handles.begin(); It != Handles.end(); ++It)
    if (*It == AHandle) {
      Handles.erase(It);
      return;
    }
}

void TIdSocketList::Clear() {
  std::lock_guard Guard(Lock);
  Handles.clear();
}

int TIdSocketList::Count() const {
  std::lock_guard Guard(Lock);
  return int(Handles.size());
}

TIdStackSocketHandle TIdSocketList::Items(int Index) const {
  std::lock_guard Guard(Lock);
  if (Index < 0 || size_t(Index) >= Handles.size()) throw EIdStackSetSizeExceeded();
  return Handles[size_t(Index)];
}

std::vector<TIdStackSocketHandle> TIdSocketList::Snapshot() const {
  std::lock_guard Guard(Lock);
  return Handles;
}

// ---------------------------------------------------------------------------
// The stack's lifetime

namespace {
/// The usage count changes without a lock while it stays above zero (every handle, buffer
/// and connection takes one); only the 0 <-> 1 steps take the lock and create or destroy.
struct TStackInstance {
  std::mutex Lock;
  std::atomic<int> Count{0};
  std::atomic<TIdStack*> Current{nullptr};
  std::unique_ptr<TIdStack> Stack;
};

TStackInstance& Instance() {
  static TStackInstance I;
  return I;
}

bool IncrementIfPositive(std::atomic<int>& Count) {
  int C = Count.load(std::memory_order_relaxed);
  while (C > 0)
    if (Count.compare_exchange_weak(C, C + 1, std::memory_order_acq_rel)) return true;
  return false;
}

int Family(TIdIPVersion V) { return V == Id_IPv6 ? AF_INET6 : AF_INET; }
} // namespace

void TIdStack::AcquireStack() {
  auto& I = Instance();
  if (IncrementIfPositive(I.Count)) return;
  std::lock_guard Guard(I.Lock);
  if (IncrementIfPositive(I.Count)) return;
  I.Stack = std::make_unique<TIdStack>();
  I.Current.store(I.Stack.get(), std::memory_order_release);
  I.Count.store(1, std::memory_order_release);
}

void TIdStack::ReleaseStack() {
  auto& I = Instance();
  for (;;) {
    int C = I.Count.load(std::memory_order_relaxed);
    if (C <= 0) return;
    if (C > 1) {
      if (I.Count.compare_exchange_weak(C, C - 1, std::memory_order_acq_rel)) return;
      continue;
    }
    std::lock_guard Guard(I.Lock);
    int One = 1;
    if (!I.Count.compare_exchange_strong(One, 0, std::memory_order_acq_rel)) continue;   // taken meanwhile
    I.Current.store(nullptr, std::memory_order_release);
    I.Stack.reset();
    return;
  }
}

int TIdStack::UsageCount() { return Instance().Count.load(); }

bool TIdStack::InstanceExists() { return Instance().Current.load() != nullptr; }

TIdStack& SocketStack() {
  auto& I = Instance();
  if (TIdStack* S = I.Current.load(std::memory_order_acquire)) return *S;
  TIdStack::AcquireStack();   // a caller that never acquired: keep one for the whole process
  return *I.Current.load(std::memory_order_acquire);
}

TIdStack::TIdStack() {
  char Name[250] = {};
  if (::gethostname(Name, sizeof(Name) - 1) == 0) LocalHostName.assign(Name, ::strnlen(Name, sizeof(Name)));
}

// ---------------------------------------------------------------------------
// Errors

int TIdStack::ToSocketNumber(int AErrno) {
  switch (AErrno) {
  case EINTR: return 10004;
  case EACCES: case EPERM: return 10013;
  case EFAULT: return 10014;
  case EINVAL: return 10022;
  case EMFILE: case ENFILE: return 10024;
  case EWOULDBLOCK: return 10035;
  case EINPROGRESS: return 10036;
  case EALREADY: return 10037;
  case ENOTSOCK: case EBADF: return 10038;
  case EDESTADDRREQ: return 10039;
  case EMSGSIZE: return 10040;
  case EPROTOTYPE: return 10041;
  case ENOPROTOOPT: return 10042;
  case EPROTONOSUPPORT: return 10043;
  case ESOCKTNOSUPPORT: return 10044;
  case EOPNOTSUPP: return 10045;
  case EPFNOSUPPORT: return 10046;
  case EAFNOSUPPORT: return 10047;
  case EADDRINUSE: return 10048;
  case EADDRNOTAVAIL: return 10049;
  case ENETDOWN: return 10050;
  case ENETUNREACH: return 10051;
  case ENETRESET: return 10052;
  case ECONNABORTED: case EPIPE: return 10053;
  case ECONNRESET: return 10054;
  case ENOBUFS: case ENOMEM: return 10055;
  case EISCONN: return 10056;
  case ENOTCONN: return 10057;
  case ESHUTDOWN: return 10058;
  case ETOOMANYREFS: return 10059;
  case ETIMEDOUT: return 10060;
  case ECONNREFUSED: return 10061;
  case ELOOP: return 10062;
  case ENAMETOOLONG: return 10063;
  case EHOSTDOWN: return 10064;
  case EHOSTUNREACH: return 10065;
  case ENOTEMPTY: return 10066;
  default: return AErrno;
  }
}

std::string TIdStack::ErrorText(int AErrorCode) {
  const TResourceString* Reason = nullptr;
  switch (AErrorCode) {
  case 10004: Reason = &RSStackEINTR; break;
  case 10009: Reason = &RSStackEBADF; break;
  case 10013: Reason = &RSStackEACCES; break;
  case 10014: Reason = &RSStackEFAULT; break;
  case 10022: Reason = &RSStackEINVAL; break;
  case 10024: Reason = &RSStackEMFILE; break;
  case 10035: Reason = &RSStackEWOULDBLOCK; break;
  case 10036: Reason = &RSStackEINPROGRESS; break;
  case 10037: Reason = &RSStackEALREADY; break;
  case 10038: Reason = &RSStackENOTSOCK; break;
  case 10039: Reason = &RSStackEDESTADDRREQ; break;
  case 10040: Reason = &RSStackEMSGSIZE; break;
  case 10041: Reason = &RSStackEPROTOTYPE; break;
  case 10042: Reason = &RSStackENOPROTOOPT; break;
  case 10043: Reason = &RSStackEPROTONOSUPPORT; break;
  case 10044: Reason = &RSStackESOCKTNOSUPPORT; break;
  case 10045: Reason = &RSStackEOPNOTSUPP; break;
  case 10046: Reason = &RSStackEPFNOSUPPORT; break;
  case 10047: Reason = &RSStackEAFNOSUPPORT; break;
  case 10048: Reason = &RSStackEADDRINUSE; break;
  case 10049: Reason = &RSStackEADDRNOTAVAIL; break;
  case 10050: Reason = &RSStackENETDOWN; break;
  case 10051: Reason = &RSStackENETUNREACH; break;
  case 10052: Reason = &RSStackENETRESET; break;
  case 10053: Reason = &RSStackECONNABORTED; break;
  case 10054: Reason = &RSStackECONNRESET; break;
  case 10055: Reason = &RSStackENOBUFS; break;
  case 10056: Reason = &RSStackEISCONN; break;
  case 10057: Reason = &RSStackENOTCONN; break;
  case 10058: Reason = &RSStackESHUTDOWN; break;
  case 10059: Reason = &RSStackETOOMANYREFS; break;
  case 10060: Reason = &RSStackETIMEDOUT; break;
  case 10061: Reason = &RSStackECONNREFUSED; break;
  case 10062: Reason = &RSStackELOOP; break;
  case 10063: Reason = &RSStackENAMETOOLONG; break;
  case 10064: Reason = &RSStackEHOSTDOWN; break;
  case 10065: Reason = &RSStackEHOSTUNREACH; break;
  case 10066: Reason = &RSStackENOTEMPTY; break;
  case 11001: Reason = &RSStackHOST_NOT_FOUND; break;
  default: break;
  }
  return Format(RSStackError.Text().c_str(), AErrorCode, Reason ? Reason->Text().c_str() : "");
}

int TIdStack::WSGetLastError() { return ToSocketNumber(errno); }

int64_t TIdStack::CheckResult(int64_t AResult) {
  if (AResult == -1) RaiseErrorCode(WSGetLastError());
  return AResult;
}

void TIdStack::RaiseErrorCode(int AErrorCode) {
  if (AErrorCode == Id_WSAENOTSOCK) throw EIdNotASocket(AErrorCode, ErrorText(AErrorCode));
  throw EIdSocketError(AErrorCode, ErrorText(AErrorCode));
}

// ---------------------------------------------------------------------------
// Address text forms

// Written by hand: every accepted connection has two addresses turned into text.
std::string TIdStack::IPv4ToText(const uint8_t AAddress[4]) {
  char Out[16];
  char* P = Out;
  for (int I = 0; I < 4; ++I) {
    if (I > 0) *P++ = '.';
    const unsigned V = AAddress[I];
    if (V >= 100) *P++ = char('0' + V / 100);
    if (V >= 10) *P++ = char('0' + V / 10 % 10);
    *P++ = char('0' + V % 10);
  }
  return std::string(Out, P);
}

std::string TIdStack::IPv6ToText(const uint8_t AAddress[16]) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  char Out[40];
  char* P = Out;
  for (int I = 0; I < 8; ++I) {
    if (I > 0) *P++ = ':';
    const unsigned V = unsigned(AAddress[2 * I]) << 8 | AAddress[2 * I + 1];
    bool Started = false;   // no leading zeros, as "%X" writes it
    for (int Shift = 12; Shift >= 0; Shift -= 4) {
      const unsigned D = V >> Shift & 0xF;
      if (D || Started || Shift == 0) {
        *P++ = Digits[D];
        Started = true;
      }
    }
  }
  return std::string(Out, P);
}

void TIdStack::TextToIPv4(const std::string& AText, uint8_t AAddress[4]) {
  int Octet = 0;
  size_t I = 0;
  while (Octet < 4) {
    unsigned Value = 0;
    size_t Digits = 0;
    while (I < AText.size() && AText[I] >= '0' && AText[I] <= '9' && Digits < 4) {
      Value = Value * 10 + unsigned(AText[I] - '0');
      ++I;
      ++Digits;
    }
    if (Digits == 0 || Value > 255) break;
    AAddress[Octet++] = uint8_t(Value);
    if (Octet < 4) {
      if (I >= AText.size() || AText[I] != '.') break;
      ++I;
    }
  }
  if (Octet != 4 || I != AText.size()) throw EIdSocketError(10049, ErrorText(10049));
}

void TIdStack::TextToIPv6(const std::string& AText, uint8_t AAddress[16]) {
  in6_addr A{};
  if (::inet_pton(AF_INET6, AText.c_str(), &A) != 1) throw EIdSocketError(10049, ErrorText(10049));
  std::memcpy(AAddress, &A, 16);
}

namespace {
void AddressText(const sockaddr_storage& A, std::string& AIP, int& APort, TIdIPVersion& AVersion) {
  if (A.ss_family == AF_INET) {
    const auto& V4 = reinterpret_cast<const sockaddr_in&>(A);
    AIP = TIdStack::IPv4ToText(reinterpret_cast<const uint8_t*>(&V4.sin_addr));
    APort = ntohs(V4.sin_port);
    AVersion = Id_IPv4;
  } else if (A.ss_family == AF_INET6) {
    const auto& V6 = reinterpret_cast<const sockaddr_in6&>(A);
    AIP = TIdStack::IPv6ToText(reinterpret_cast<const uint8_t*>(&V6.sin6_addr));
    APort = ntohs(V6.sin6_port);
    AVersion = Id_IPv6;
  } else {
    throw EIdIPVersionUnsupported();
  }
}

thread_local bool SigPipeKeptBlocked = false;

/// Blocks SIGPIPE on this thread for a call that cannot say MSG_NOSIGNAL, and swallows the
/// signal that call raised (also with a partial count), so a peer that went away never ends
/// the process.
class TSigPipeGuard {
public:
  TSigPipeGuard() {
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    if (SigPipeKeptBlocked) return;   // nothing to change, and nothing pending to keep apart
    pthread_sigmask(SIG_BLOCK, &Pipe, &Old);
    WasPending = PipePending();
  }
  ~TSigPipeGuard() {
    int SavedErrno = errno;
    if (SigPipeKeptBlocked) {
      // The signal only comes with EPIPE; taken here so it never piles up on the thread.
      if (SavedErrno == EPIPE) {
        timespec Zero{};
        while (sigtimedwait(&Pipe, nullptr, &Zero) == -1 && errno == EINTR) {
        }
      }
      errno = SavedErrno;
      return;
    }
    if (!WasPending && PipePending()) {
      timespec Zero{};
      while (sigtimedwait(&Pipe, nullptr, &Zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &Old, nullptr);
    errno = SavedErrno;
  }

private:
  static bool PipePending() {
    sigset_t Pending;
    sigpending(&Pending);
    return sigismember(&Pending, SIGPIPE) == 1;
  }
  sigset_t Pipe, Old;
  bool WasPending = false;
};
} // namespace

// ---------------------------------------------------------------------------
// Socket calls

TIdStackSocketHandle TIdStack::NewStreamSocket(TIdIPVersion AIPVersion) {
  int S = int(CheckResult(::socket(Family(AIPVersion), SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (AIPVersion == Id_IPv6) {
    // IPv6 only, so the IPv4 and IPv6 listeners can share one port.
    int On = 1;
    if (::setsockopt(S, IPPROTO_IPV6, IPV6_V6ONLY, &On, sizeof(On)) == -1) {
      int Err = WSGetLastError();
      ::close(S);
      RaiseErrorCode(Err);
    }
  }
  return S;
}

void TIdStack::BindTo(TIdStackSocketHandle ASocket, const std::string& AIP, TIdIPVersion AIPVersion, int APort) {
  if (APort < 0 || APort > 65535) throw ERangeError();
  if (AIPVersion == Id_IPv4) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(uint16_t(APort));
    if (!AIP.empty()) TextToIPv4(AIP, reinterpret_cast<uint8_t*>(&A.sin_addr));
    CheckResult(::bind(ASocket, reinterpret_cast<const sockaddr*>(&A), sizeof(A)));
  } else {
    sockaddr_in6 A{};
    A.sin6_family = AF_INET6;
    A.sin6_port = htons(uint16_t(APort));
    if (!AIP.empty()) TextToIPv6(AIP, reinterpret_cast<uint8_t*>(&A.sin6_addr));
    CheckResult(::bind(ASocket, reinterpret_cast<const sockaddr*>(&A), sizeof(A)));
  }
}

void TIdStack::ListenOn(TIdStackSocketHandle ASocket, int ABacklog) {
  CheckResult(::listen(ASocket, ABacklog));
  // Accepting can then take a waiting connection without asking poll first; a waiting
  // accept waits in poll instead (accepted sockets do not inherit this on Linux).
  int Flags = ::fcntl(ASocket, F_GETFL);
  if (Flags != -1) (void)::fcntl(ASocket, F_SETFL, Flags | O_NONBLOCK);
}

TIdStackSocketHandle TIdStack::AcceptOn(TIdStackSocketHandle ASocket, std::string& APeerIP, int& APeerPort,
                                        TIdIPVersion& AIPVersion, bool AWait) {
  sockaddr_storage A{};
  socklen_t Len = sizeof(A);
  int S;
  for (;;) {
    Len = sizeof(A);
    S = ::accept4(ASocket, reinterpret_cast<sockaddr*>(&A), &Len, SOCK_CLOEXEC);
    if (S != -1 || !AWait || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    pollfd P{ASocket, POLLIN, 0};
    if (::poll(&P, 1, -1) == -1 && errno != EINTR) break;
    if (P.revents & (POLLNVAL | POLLERR)) break;
  }
  if (S == -1) return Id_INVALID_SOCKET;
  try {
    AddressText(A, APeerIP, APeerPort, AIPVersion);
  } catch (...) {
    ::close(S);
    return Id_INVALID_SOCKET;
  }
  return S;
}

int64_t TIdStack::ReceiveSome(TIdStackSocketHandle ASocket, void* ABuffer, size_t ALength) {
  ssize_t N;
  do N = ::recv(ASocket, ABuffer, ALength, 0); while (N == -1 && errno == EINTR);
  return CheckResult(N);
}

int64_t TIdStack::ReceiveSomeNow(TIdStackSocketHandle ASocket, void* ABuffer, size_t ALength) {
  ssize_t N;
  do N = ::recv(ASocket, ABuffer, ALength, MSG_DONTWAIT); while (N == -1 && errno == EINTR);
  if (N == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
  return CheckResult(N);
}

int64_t TIdStack::SendSome(TIdStackSocketHandle ASocket, const void* ABytes, size_t ACount, bool AMore) {
  ssize_t N;
  const int Flags = MSG_NOSIGNAL | (AMore ? MSG_MORE : 0);
  do N = ::send(ASocket, ABytes, ACount, Flags); while (N == -1 && errno == EINTR);
  return CheckResult(N);
}

void TIdStack::KeepSigPipeBlocked() {
  if (SigPipeKeptBlocked) return;
  sigset_t Pipe;
  sigemptyset(&Pipe);
  sigaddset(&Pipe, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &Pipe, nullptr) == 0) SigPipeKeptBlocked = true;
}

int64_t TIdStack::SendFileSome(TIdStackSocketHandle ASocket, int AFile, size_t ACount) {
  ssize_t N;
  int Err = 0;
  {
    TSigPipeGuard Guard;
    do N = ::sendfile(ASocket, AFile, nullptr, ACount); while (N == -1 && errno == EINTR);
    Err = errno;
  }
  if (N == -1 && (Err == EINVAL || Err == ENOSYS)) return -1;
  errno = Err;
  return CheckResult(N);
}

void TIdStack::SetIntOption(TIdStackSocketHandle ASocket, int ALevel, int AOption, int AValue) {
  CheckResult(::setsockopt(ASocket, ALevel, AOption, &AValue, sizeof(AValue)));
}

void TIdStack::LocalAddressOf(TIdStackSocketHandle ASocket, std::string& AIP, int& APort, TIdIPVersion& AIPVersion) {
  sockaddr_storage A{};
  socklen_t Len = sizeof(A);
  CheckResult(::getsockname(ASocket, reinterpret_cast<sockaddr*>(&A), &Len));
  AddressText(A, AIP, APort, AIPVersion);
}

void TIdStack::PeerAddressOf(TIdStackSocketHandle ASocket, std::string& AIP, int& APort, TIdIPVersion& AIPVersion) {
  sockaddr_storage A{};
  socklen_t Len = sizeof(A);
  CheckResult(::getpeername(ASocket, reinterpret_cast<sockaddr*>(&A), &Len));
  AddressText(A, AIP, APort, AIPVersion);
}

void TIdStack::ShutdownAndClose(TIdStackSocketHandle ASocket) {
  ::shutdown(ASocket, SHUT_WR);
  ::close(ASocket);
}

namespace {
bool PollAll(std::vector<pollfd>& Fds, int ATimeout) {
  using Clock = std::chrono::steady_clock;
  const bool Infinite = ATimeout < 0;
  const auto Deadline = Clock::now() + std::chrono::milliseconds(Infinite ? 0 : ATimeout);
  int Wait = Infinite ? -1 : ATimeout;
  for (;;) {
    int N = ::poll(Fds.data(), nfds_t(Fds.size()), Wait);
    if (N >= 0) return N > 0;
    if (errno != EINTR) SocketStack().CheckResult(-1);
    if (!Infinite) {
      auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
      Wait = Left > 0 ? int(Left) : 0;
    }
  }
}
} // namespace

bool TIdStack::AnyReadable(const TIdSocketList& ASet, int ATimeout) {
  std::vector<pollfd> Fds;
  for (int S : ASet.Snapshot()) Fds.push_back(pollfd{S, POLLIN, 0});
  return PollAll(Fds, ATimeout);
}

bool TIdStack::IsReadable(TIdStackSocketHandle ASocket, int ATimeout) {
  std::vector<pollfd> Fds{pollfd{ASocket, POLLIN, 0}};
  bool Any = PollAll(Fds, ATimeout);
  if (Any && (Fds[0].revents & POLLNVAL)) RaiseErrorCode(Id_WSAENOTSOCK);
  return Any;
}

bool TIdStack::HasIPv6() {
  int S = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (S == -1) return false;
  ::close(S);
  return true;
}

// ---------------------------------------------------------------------------
// TIdSocketHandle

/// One open descriptor; closed when the last holder lets go.
struct TIdSocketHandle::TSocketFd {
  explicit TSocketFd(int AFd) : Fd(AFd) {}
  ~TSocketFd() {
    ::shutdown(Fd, SHUT_WR);
    ::close(Fd);
  }
  TSocketFd(const TSocketFd&) = delete;
  TSocketFd& operator=(const TSocketFd&) = delete;
  const int Fd;
};

TIdSocketHandle::TIdSocketHandle(TIdSocketHandles* ACollection) : FCollection(ACollection) {
  if (FCollection) Port = FCollection->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() { CloseNow(); }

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
  std::shared_ptr<TSocketFd> Old;
  {
    std::lock_guard Guard(HandleLock);
    if (!Socket) return;
    Old = std::move(Socket);
    Open.store(false, std::memory_order_release);
    // Another thread is inside a call on it: wake that call; the descriptor is closed when
    // that thread lets go, so its number cannot be reused under it.
    if (Old.use_count() > 1) ::shutdown(Old->Fd, SHUT_RDWR);
  }
}

void TIdSocketHandle::Shutdown() {
  std::lock_guard Guard(HandleLock);
  if (Socket) ::shutdown(Socket->Fd, SHUT_RDWR);
}

void TIdSocketHandle::Reset() {
  CloseNow();
  IP.clear();
  Port = 0;
  RemoteAddress.clear();
  RemotePort = 0;
  FIPVersion = Id_IPv4;
}

void TIdSocketHandle::OpenSocket() {
  CloseNow();
  TakeSocket(SocketStack().NewStreamSocket(FIPVersion));
}

void TIdSocketHandle::BindAttempt() {
  auto S = UseOrRaise();
  SocketStack().BindTo(S->Fd, IP, FIPVersion, Port);
  TIdIPVersion Version;
  SocketStack().LocalAddressOf(S->Fd, IP, Port, Version);
}

void TIdSocketHandle::BindLocal() {
  auto TryBind = [this] {
    try {
      BindAttempt();
      return true;
    } catch (...) {
      return false;   // the reason is not passed on: every failure reads the same
    }
  };
  if (Port != 0 || ClientPortMin == 0 || ClientPortMax == 0) {
    if (!TryBind()) throw EIdCouldNotBindSocket();
    return;
  }
  if (ClientPortMax < ClientPortMin)
    throw EIdInvalidPortRange(Format(RSInvalidPortRange.Text().c_str(), ClientPortMin, ClientPortMax));
  for (int P = ClientPortMax; P >= ClientPortMin; --P) {
    Port = P;
    if (TryBind()) return;
  }
  throw EIdCanNotBindPortInRange(Format(RSCannotBindRange.Text().c_str(), ClientPortMin, ClientPortMax));
}

void TIdSocketHandle::ListenWith(int ABacklog) {
  auto S = UseOrRaise();
  SocketStack().ListenOn(S->Fd, ABacklog);
}

bool TIdSocketHandle::AcceptFrom(TIdSocketHandle& AListening, bool AWait) {
  CloseNow();
  IP.clear();
  Port = 0;
  RemoteAddress.clear();
  RemotePort = 0;
  FIPVersion = Id_IPv4;
  auto L = AListening.Use();
  if (!L) return false;
  std::string PeerIP;
  int PeerPort = 0;
  TIdIPVersion Version = Id_IPv4;
  TIdStackSocketHandle S = SocketStack().AcceptOn(L->Fd, PeerIP, PeerPort, Version, AWait);
  L.reset();
  if (S == Id_INVALID_SOCKET) return false;
  TakeSocket(S);
  FIPVersion = Version;
  TIdIPVersion Ignored;
  SocketStack().LocalAddressOf(S, IP, Port, Ignored);
  RemoteAddress = std::move(PeerIP);   // accept already told us who is calling
  RemotePort = PeerPort;
  return true;
}

bool TIdSocketHandle::PollReadable(int ATimeout) {
  auto S = UseOrRaise();
  return SocketStack().IsReadable(S->Fd, ATimeout);
}

bool TIdSocketHandle::WaitForData(int ATimeout) {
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

int64_t TIdSocketHandle::SendFileFrom(int AFile, size_t ACount) {
  auto S = UseOrRaise();
  return SocketStack().SendFileSome(S->Fd, AFile, ACount);
}

void TIdSocketHandle::SetOption(int ALevel, int AOption, int AValue) {
  auto S = UseOrRaise();
  SocketStack().SetIntOption(S->Fd, ALevel, AOption, AValue);
}

void TIdSocketHandle::AllowAddressReuse() { SetOption(Id_SOL_SOCKET, Id_SO_REUSEADDR, 1); }

// ---------------------------------------------------------------------------
// TIdSocketHandles

TIdSocketHandle& TIdSocketHandles::Add() {
  Items.push_back(std::make_unique<TIdSocketHandle>(this));
  return *Items.back();
}

void TIdSocketHandles::Delete(int Index) { Items.erase(Items.begin() + Index); }

void TIdSocketHandles::Assign(const TIdSocketHandles& ASource) {
  if (&ASource == this) return;
  Items.clear();
  FDefaultPort = ASource.FDefaultPort;
  for (const auto& Item : ASource.Items) Add().Assign(*Item);
}
