/*
 * Wraps the Linux socket calls behind one counted TIdStack instance and turns failures into
 * exceptions. Users take and release the instance with AcquireStack and ReleaseStack, while
 * SocketStack reaches it and creates it if needed. Results usually pass through CheckResult, which
 * translates errno by the SocketErrors table and raises; a few outcomes, such as no data yet, come
 * back as values instead. Addresses cross between system structures and text in the IPv4 and IPv6
 * helpers, used by binding, accepting and address queries. Waits for readability go through
 * PollAll, and SIGPIPE is held off around sendfile.
 */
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

EIdCouldNotBindSocket::EIdCouldNotBindSocket(int AOsError, int AErrorCode)
    : EIdSocketHandleError(RSCouldNotBindSocket.Text()), OsError(AOsError), ErrorCode(AErrorCode) {}

// The message is the heading alone for error 0, otherwise heading, colon and text. The base is
// built before the members, so both strings are still whole when it reads them.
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

// A copy, so AnyReadable can poll for a long time without holding Lock against Add and Remove.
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

// A failed exchange reloads C, so the loop tries again with the fresh count and gives up once it
// is 0. Refusing 0 sends the first user to the locked path, which creates the stack.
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
  // Stored last: a count above 0 lets other threads skip the lock, so Current has to be in place
  // by then.
  I.Count.store(1, std::memory_order_release);
}

void TIdStack::ReleaseStack() {
  auto& I = Instance();
  for (;;) {
    int C = I.Count.load(std::memory_order_relaxed);
    // A release without a matching acquire does nothing, so the count never goes below zero.
    if (C <= 0) return;
    if (C > 1) {
      if (I.Count.compare_exchange_weak(C, C - 1, std::memory_order_acq_rel)) return;
      continue;
    }
    // Going from 1 to 0 needs the lock, so no other thread can create a new stack while this one
    // is being destroyed.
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

namespace {
/// The one table of socket errors: each Windows Sockets number, its reason text, and the
/// errno values (at most two, 0 for none) that stand for it on this platform.
struct TSocketErrorRow {
  int Code;
  const TResourceString* Reason;
  int Errnos[2];
};
// Errno lists shorter than two are filled with 0. EBADF stands under 10038 and not 10009, so a
// closed descriptor is reported as not a socket; 10009 and 11001 have no errno and are here for
// their text.
const TSocketErrorRow SocketErrors[] = {
    {10004, &RSStackEINTR, {EINTR}},
    {10009, &RSStackEBADF, {}},
    {10013, &RSStackEACCES, {EACCES, EPERM}},
    {10014, &RSStackEFAULT, {EFAULT}},
    {10022, &RSStackEINVAL, {EINVAL}},
    {10024, &RSStackEMFILE, {EMFILE, ENFILE}},
    {10035, &RSStackEWOULDBLOCK, {EWOULDBLOCK}},
    {10036, &RSStackEINPROGRESS, {EINPROGRESS}},
    {10037, &RSStackEALREADY, {EALREADY}},
    {10038, &RSStackENOTSOCK, {ENOTSOCK, EBADF}},
    {10039, &RSStackEDESTADDRREQ, {EDESTADDRREQ}},
    {10040, &RSStackEMSGSIZE, {EMSGSIZE}},
    {10041, &RSStackEPROTOTYPE, {EPROTOTYPE}},
    {10042, &RSStackENOPROTOOPT, {ENOPROTOOPT}},
    {10043, &RSStackEPROTONOSUPPORT, {EPROTONOSUPPORT}},
    {10044, &RSStackESOCKTNOSUPPORT, {ESOCKTNOSUPPORT}},
    {10045, &RSStackEOPNOTSUPP, {EOPNOTSUPP}},
    {10046, &RSStackEPFNOSUPPORT, {EPFNOSUPPORT}},
    {10047, &RSStackEAFNOSUPPORT, {EAFNOSUPPORT}},
    {10048, &RSStackEADDRINUSE, {EADDRINUSE}},
    {10049, &RSStackEADDRNOTAVAIL, {EADDRNOTAVAIL}},
    {10050, &RSStackENETDOWN, {ENETDOWN}},
    {10051, &RSStackENETUNREACH, {ENETUNREACH}},
    {10052, &RSStackENETRESET, {ENETRESET}},
    {10053, &RSStackECONNABORTED, {ECONNABORTED, EPIPE}},
    {10054, &RSStackECONNRESET, {ECONNRESET}},
    {10055, &RSStackENOBUFS, {ENOBUFS, ENOMEM}},
    {10056, &RSStackEISCONN, {EISCONN}},
    {10057, &RSStackENOTCONN, {ENOTCONN}},
    {10058, &RSStackESHUTDOWN, {ESHUTDOWN}},
    {10059, &RSStackETOOMANYREFS, {ETOOMANYREFS}},
    {10060, &RSStackETIMEDOUT, {ETIMEDOUT}},
    {10061, &RSStackECONNREFUSED, {ECONNREFUSED}},
    {10062, &RSStackELOOP, {ELOOP}},
    {10063, &RSStackENAMETOOLONG, {ENAMETOOLONG}},
    {10064, &RSStackEHOSTDOWN, {EHOSTDOWN}},
    {10065, &RSStackEHOSTUNREACH, {EHOSTUNREACH}},
    {10066, &RSStackENOTEMPTY, {ENOTEMPTY}},
    {11001, &RSStackHOST_NOT_FOUND, {}},
};
} // namespace

int TIdStack::ToSocketNumber(int AErrno) {
  // Needed before the search: unused slots hold 0, so errno 0 would match the first row and come
  // out as 10004.
  if (AErrno == 0) return 0;
  for (const auto& Row : SocketErrors)
    if (Row.Errnos[0] == AErrno || Row.Errnos[1] == AErrno) return Row.Code;
  return AErrno;
}

std::string TIdStack::ErrorText(int AErrorCode) {
  const TResourceString* Reason = nullptr;
  for (const auto& Row : SocketErrors)
    if (Row.Code == AErrorCode) Reason = Row.Reason;
  return FormatText(RSStackError, AErrorCode, Reason ? Reason->Text().c_str() : "");
}

int TIdStack::WSGetLastError() { return ToSocketNumber(errno); }

int64_t TIdStack::CheckResult(int64_t AResult) {
  if (AResult != -1) return AResult;
  const int Err = errno;   // read first: building the message may change it
  // RaiseErrorCode knows just the translated number, so the errno is added to the exception on its
  // way out; the bare throw keeps its type. EPIPE, for example, leaves with 10053 as its code and
  // EPIPE in OsError.
  try {
    RaiseErrorCode(ToSocketNumber(Err));
  } catch (EIdSocketError& E) {
    E.OsError = Err;
    throw;
  }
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
    // Tests V and not the digit, so a zero in the middle is kept: 105 gives 1, 0, 5, while 7 skips
    // both lines.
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
      // Shift 0 always writes, so an empty group gives one digit: 0x00A0 becomes A0 and 0 becomes
      // 0. Zero groups are not shortened, so the loopback address reads 0:0:0:0:0:0:0:1.
      if (D || Started || Shift == 0) {
        *P++ = Digits[D];
        Started = true;
      }
    }
  }
  return std::string(Out, P);
}

// Takes exactly four decimal parts; leading zeros are allowed and stay decimal, so 010 is 10. On
// bad text it raises 10049, and octets read up to that point may already be in AAddress.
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

// Per thread, as the signal mask is. Set by KeepSigPipeBlocked, it spares TSigPipeGuard the calls
// that change and restore the mask.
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
    // A SIGPIPE already waiting belongs to someone else and must be left for them; on this path
    // the destructor swallows one just when there was none before.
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
    // Restored after the signal is taken; the other way round it would be delivered as soon as it
    // was unblocked.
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
  // Checked before the cast to 16 bits, where 65536 would turn into port 0.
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
                                        TIdIPVersion& AIPVersion, bool AWait, int* AError) {
  if (AError) *AError = 0;
  sockaddr_storage A{};
  socklen_t Len = sizeof(A);
  int S;
  for (;;) {
    // accept4 overwrites Len with the size it stored, so it is set again for each try.
    Len = sizeof(A);
    S = ::accept4(ASocket, reinterpret_cast<sockaddr*>(&A), &Len, SOCK_CLOEXEC);
    // Leaves the loop with a connection, with a real error, or at once if the caller does not
    // wait. A listener that was shut down ends up here too: poll wakes and the next accept fails
    // with another errno.
    if (S != -1 || !AWait || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    pollfd P{ASocket, POLLIN, 0};
    if (::poll(&P, 1, -1) == -1 && errno != EINTR) break;
    if (P.revents & (POLLNVAL | POLLERR)) break;
  }
  if (S == -1) {
    if (AError && errno != EAGAIN && errno != EWOULDBLOCK) *AError = errno;
    return Id_INVALID_SOCKET;
  }
  // If the address cannot be turned into text, the new connection is dropped, as no handle owns it
  // yet; AError stays 0.
  try {
    AddressText(A, APeerIP, APeerPort, AIPVersion);
  } catch (...) {
    ::close(S);
    return Id_INVALID_SOCKET;
  }
  return S;
}

// Needs a blocking socket: on a non-blocking one the retry on EAGAIN would spin. Returns 0 at the
// end of the stream, which is also how a shutdown from another thread ends the wait.
int64_t TIdStack::ReceiveSome(TIdStackSocketHandle ASocket, void* ABuffer, size_t ALength) {
  ssize_t N;
  // A server's accepted socket carries the receive time-out its listening socket has for
  // its accepts; a blocking receive has no limit of its own, so it waits through it.
  do N = ::recv(ASocket, ABuffer, ALength, 0);
  while (N == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
  return CheckResult(N);
}

int64_t TIdStack::ReceiveSomeNow(TIdStackSocketHandle ASocket, void* ABuffer, size_t ALength) {
  ssize_t N;
  do N = ::recv(ASocket, ABuffer, ALength, MSG_DONTWAIT); while (N == -1 && errno == EINTR);
  // Here -1 means no data yet, while 0 still means the end of the stream.
  if (N == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
  return CheckResult(N);
}

int64_t TIdStack::SendSome(TIdStackSocketHandle ASocket, const void* ABytes, size_t ACount, bool AMore) {
  ssize_t N;
  // With MSG_NOSIGNAL a peer that went away gives EPIPE, raised as 10053, and no signal. MSG_MORE
  // tells the system that more bytes follow, so it may hold back a partial segment.
  const int Flags = MSG_NOSIGNAL | (AMore ? MSG_MORE : 0);
  // May send less than ACount; EAGAIN from a send time-out is not retried and raises 10035.
  do N = ::send(ASocket, ABytes, ACount, Flags); while (N == -1 && errno == EINTR);
  return CheckResult(N);
}

void TIdStack::KeepSigPipeBlocked() {
  if (SigPipeKeptBlocked) return;
  sigset_t Pipe;
  sigemptyset(&Pipe);
  sigaddset(&Pipe, SIGPIPE);
  // The flag promises that SIGPIPE stays blocked on this thread from here on; code that unblocks
  // it later would break TSigPipeGuard.
  if (pthread_sigmask(SIG_BLOCK, &Pipe, nullptr) == 0) SigPipeKeptBlocked = true;
}

int64_t TIdStack::SendFileSome(TIdStackSocketHandle ASocket, int AFile, size_t ACount, int64_t* AOffset) {
  ssize_t N;
  int Err = 0;
  // With AOffset the file's own position is left alone and the offset is advanced here; without it
  // sendfile reads from and moves that position.
  off_t Offset = AOffset ? off_t(*AOffset) : 0;
  {
    TSigPipeGuard Guard;
    do N = ::sendfile(ASocket, AFile, AOffset ? &Offset : nullptr, ACount); while (N == -1 && errno == EINTR);
    Err = errno;
  }
  // EINVAL and ENOSYS come back as -1 without raising, so a caller can turn to reading and sending
  // the bytes itself.
  if (N == -1 && (Err == EINVAL || Err == ENOSYS)) return -1;
  if (N > 0 && AOffset) *AOffset = int64_t(Offset);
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

// Takes a bare descriptor: one held by a TIdSocketHandle must go through its CloseNow, or its
// number would be closed twice.
void TIdStack::ShutdownAndClose(TIdStackSocketHandle ASocket) {
  ::shutdown(ASocket, SHUT_WR);
  ::close(ASocket);
}

namespace {
bool PollAll(std::vector<pollfd>& Fds, int ATimeout) {
  using Clock = std::chrono::steady_clock;
  const bool Infinite = ATimeout < 0;
  // A fixed deadline keeps interrupting signals from stretching the wait: of 5000 ms, a signal
  // after 2000 leaves 3000 for the next poll.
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

// An empty set has nothing to report, so with a limit it waits out the time-out and returns false.
bool TIdStack::AnyReadable(const TIdSocketList& ASet, int ATimeout) {
  std::vector<pollfd> Fds;
  for (int S : ASet.Snapshot()) Fds.push_back(pollfd{S, POLLIN, 0});
  return PollAll(Fds, ATimeout);
}

bool TIdStack::IsReadable(TIdStackSocketHandle ASocket, int ATimeout) {
  std::vector<pollfd> Fds{pollfd{ASocket, POLLIN, 0}};
  bool Any = PollAll(Fds, ATimeout);
  // poll reports a descriptor that is not open as an event, not as a failure. Hang-up and errors
  // return true, so the next receive reports them.
  if (Any && (Fds[0].revents & POLLNVAL)) RaiseErrorCode(Id_WSAENOTSOCK);
  return Any;
}

// Tries to create a socket, so it tells whether the system supports the family, not whether an
// IPv6 address or route exists.
bool TIdStack::HasIPv6() {
  int S = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (S == -1) return false;
  ::close(S);
  return true;
}
