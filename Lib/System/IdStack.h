// The socket layer: one process-wide socket stack over POSIX sockets (usage counted) and
// the error table with its texts; the socket handle is in IdSocketHandle.h, included below.
// Any thread may use the stack; a socket handle belongs to one thread, except CloseNow.
#pragma once

#include "IdGlobal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Message texts of the socket layer

inline const TResourceString RSStackError{"RSStackError", "Socket Error # %d\r\n%s"};
inline const TResourceString RSStackEINTR{"RSStackEINTR", "Interrupted system call."};
inline const TResourceString RSStackEBADF{"RSStackEBADF", "Bad file number."};
inline const TResourceString RSStackEACCES{"RSStackEACCES", "Access denied."};
inline const TResourceString RSStackEFAULT{"RSStackEFAULT", "Buffer fault."};
inline const TResourceString RSStackEINVAL{"RSStackEINVAL", "Invalid argument."};
inline const TResourceString RSStackEMFILE{"RSStackEMFILE", "Too many open files."};
inline const TResourceString RSStackEWOULDBLOCK{"RSStackEWOULDBLOCK", "Operation would block."};
inline const TResourceString RSStackEINPROGRESS{"RSStackEINPROGRESS", "Operation now in progress."};
inline const TResourceString RSStackEALREADY{"RSStackEALREADY", "Operation already in progress."};
inline const TResourceString RSStackENOTSOCK{"RSStackENOTSOCK", "Socket operation on non-socket."};
inline const TResourceString RSStackEDESTADDRREQ{"RSStackEDESTADDRREQ", "Destination address required."};
inline const TResourceString RSStackEMSGSIZE{"RSStackEMSGSIZE", "Message too long."};
inline const TResourceString RSStackEPROTOTYPE{"RSStackEPROTOTYPE", "Protocol wrong type for socket."};
inline const TResourceString RSStackENOPROTOOPT{"RSStackENOPROTOOPT", "Bad protocol option."};
inline const TResourceString RSStackEPROTONOSUPPORT{"RSStackEPROTONOSUPPORT", "Protocol not supported."};
inline const TResourceString RSStackESOCKTNOSUPPORT{"RSStackESOCKTNOSUPPORT", "Socket type not supported."};
inline const TResourceString RSStackEOPNOTSUPP{"RSStackEOPNOTSUPP", "Operation not supported on socket."};
inline const TResourceString RSStackEPFNOSUPPORT{"RSStackEPFNOSUPPORT", "Protocol family not supported."};
inline const TResourceString RSStackEAFNOSUPPORT{"RSStackEAFNOSUPPORT", "Address family not supported by protocol family."};
inline const TResourceString RSStackEADDRINUSE{"RSStackEADDRINUSE", "Address already in use."};
inline const TResourceString RSStackEADDRNOTAVAIL{"RSStackEADDRNOTAVAIL", "Cannot assign requested address."};
inline const TResourceString RSStackENETDOWN{"RSStackENETDOWN", "Network is down."};
inline const TResourceString RSStackENETUNREACH{"RSStackENETUNREACH", "Network is unreachable."};
inline const TResourceString RSStackENETRESET{"RSStackENETRESET", "Net dropped connection or reset."};
inline const TResourceString RSStackECONNABORTED{"RSStackECONNABORTED", "Software caused connection abort."};
inline const TResourceString RSStackECONNRESET{"RSStackECONNRESET", "Connection reset by peer."};
inline const TResourceString RSStackENOBUFS{"RSStackENOBUFS", "No buffer space available."};
inline const TResourceString RSStackEISCONN{"RSStackEISCONN", "Socket is already connected."};
inline const TResourceString RSStackENOTCONN{"RSStackENOTCONN", "Socket is not connected."};
inline const TResourceString RSStackESHUTDOWN{"RSStackESHUTDOWN", "Cannot send or receive after socket is closed."};
inline const TResourceString RSStackETOOMANYREFS{"RSStackETOOMANYREFS", "Too many references, cannot splice."};
inline const TResourceString RSStackETIMEDOUT{"RSStackETIMEDOUT", "Connection timed out."};
inline const TResourceString RSStackECONNREFUSED{"RSStackECONNREFUSED", "Connection refused."};
inline const TResourceString RSStackELOOP{"RSStackELOOP", "Too many levels of symbolic links."};
inline const TResourceString RSStackENAMETOOLONG{"RSStackENAMETOOLONG", "File name too long."};
inline const TResourceString RSStackEHOSTDOWN{"RSStackEHOSTDOWN", "Host is down."};
inline const TResourceString RSStackEHOSTUNREACH{"RSStackEHOSTUNREACH", "No route to host."};
inline const TResourceString RSStackENOTEMPTY{"RSStackENOTEMPTY", "Directory not empty"};
inline const TResourceString RSStackHOST_NOT_FOUND{"RSStackHOST_NOT_FOUND", "Host not found."};

inline const TResourceString RSCouldNotBindSocket{"RSCouldNotBindSocket",
                                                  "Could not bind socket. Address and port are already in use."};
inline const TResourceString RSInvalidPortRange{"RSInvalidPortRange", "Invalid Port Range (%d - %d)"};
inline const TResourceString RSCannotBindRange{"RSCannotBindRange", "Can not bind in port range (%d - %d)"};
inline const TResourceString RSCannotSetIPVersionWhenConnected{"RSCannotSetIPVersionWhenConnected",
                                                               "Cannot change IPVersion when connected"};
inline const TResourceString RSWinsockInitializationError{"RSWinsockInitializationError",
                                                          "Winsock Initialization Error."};
inline const TResourceString RSSetSizeExceeded{"RSSetSizeExceeded", "Set Size Exceeded."};
inline const TResourceString RSIPVersionUnsupported{"RSIPVersionUnsupported",
                                                    "The requested IPVersion / Address family is not supported."};
inline const TResourceString RSConnectionClosedGracefully{"RSConnectionClosedGracefully",
                                                          "Connection Closed Gracefully."};

// ---------------------------------------------------------------------------
// Exceptions of the socket layer

/// A failing socket call; ErrorCode is the Windows Sockets number (10054: reset by peer).
class EIdSocketError : public EIdException {
public:
  EIdSocketError(int AErrorCode, std::string AMessage) : EIdException(std::move(AMessage)), ErrorCode(AErrorCode) {}
  int ErrorCode;
  /// The errno behind it when a failing system call raised it (CheckResult), else 0.
  int OsError = 0;
};

/// Error 10038: the operation was made on something that is not (or no longer) a socket.
class EIdNotASocket : public EIdSocketError {
public:
  using EIdSocketError::EIdSocketError;
};

class EIdSocketHandleError : public EIdException {
public:
  using EIdException::EIdException;
};

/// The message is the same for every cause; the cause itself is kept for callers that need
/// to tell a port in use from a refused one.
class EIdCouldNotBindSocket : public EIdSocketHandleError {
public:
  EIdCouldNotBindSocket() : EIdSocketHandleError(RSCouldNotBindSocket.Text()) {}
  /// The cause: the errno of the refused call and its Windows Sockets number (both 0 when no
  /// call refused, e.g. for a port above 65535).
  EIdCouldNotBindSocket(int AOsError, int AErrorCode);
  using EIdSocketHandleError::EIdSocketHandleError;
  /// The errno of the failed bind: EADDRINUSE, EACCES, EADDRNOTAVAIL, ...; 0 when none.
  int OsError = 0;
  /// The same as a Windows Sockets number (10048, 10013, 10049, ...); 0 when none.
  int ErrorCode = 0;
};

class EIdInvalidPortRange : public EIdSocketHandleError {
public:
  using EIdSocketHandleError::EIdSocketHandleError;
};

class EIdCanNotBindPortInRange : public EIdSocketHandleError {
public:
  using EIdSocketHandleError::EIdSocketHandleError;
};

class EIdCannotSetIPVersionWhenConnected : public EIdSocketHandleError {
public:
  EIdCannotSetIPVersionWhenConnected() : EIdSocketHandleError(RSCannotSetIPVersionWhenConnected.Text()) {}
  using EIdSocketHandleError::EIdSocketHandleError;
};

class EIdStackError : public EIdException {
public:
  using EIdException::EIdException;
};

class EIdStackInitializationFailed : public EIdStackError {
public:
  EIdStackInitializationFailed() : EIdStackError(RSWinsockInitializationError.Text()) {}
  using EIdStackError::EIdStackError;
};

class EIdStackSetSizeExceeded : public EIdStackError {
public:
  EIdStackSetSizeExceeded() : EIdStackError(RSSetSizeExceeded.Text()) {}
  using EIdStackError::EIdStackError;
};

class EIdIPVersionUnsupported : public EIdStackError {
public:
  EIdIPVersionUnsupported() : EIdStackError(RSIPVersionUnsupported.Text()) {}
  using EIdStackError::EIdStackError;
};

/// A failure of the platform's socket library itself (loading or start-up).
class EIdWinsockStubError : public EIdException {
public:
  EIdWinsockStubError(int ASystemError, std::string ASystemErrorText, std::string AHeading);
  int SystemError;
  std::string SystemErrorText;
  std::string Heading;
};

/// The peer has closed its side (or the handle is closed) and nothing is left to read.
class EIdConnClosedGracefully : public EIdSilentException {
public:
  EIdConnClosedGracefully() : EIdSilentException(RSConnectionClosedGracefully.Text()) {}
  using EIdSilentException::EIdSilentException;
};

// ---------------------------------------------------------------------------
// The socket stack

enum TIdIPVersion { Id_IPv4, Id_IPv6 };

using TIdStackSocketHandle = int;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;
/// A time-out that waits without limit.
inline constexpr int IdTimeoutInfinite = -2;

/// Windows Sockets error numbers used by the upper layers.
inline constexpr int Id_WSAEINTR = 10004;
inline constexpr int Id_WSAENOTSOCK = 10038;
inline constexpr int Id_WSAEADDRINUSE = 10048;
inline constexpr int Id_WSAECONNABORTED = 10053;
inline constexpr int Id_WSAECONNRESET = 10054;
inline constexpr int Id_WSAEWOULDBLOCK = 10035;
inline constexpr int Id_WSAETIMEDOUT = 10060;

/// Socket option names for SetOption, in this platform's numbering.
extern const int Id_SOL_SOCKET;
extern const int Id_SO_REUSEADDR;

/// A set of at most 64 sockets, with its own lock; used to wait for readability.
class TIdSocketList {
public:
  /// Raises EIdStackSetSizeExceeded at the 65th socket.
  void Add(TIdStackSocketHandle AHandle);
  void Remove(TIdStackSocketHandle AHandle);
  void Clear();
  int Count() const;
  /// Raises EIdStackSetSizeExceeded for an index outside the set.
  TIdStackSocketHandle Items(int Index) const;
  std::vector<TIdStackSocketHandle> Snapshot() const;
  static constexpr int MaxSockets = 64;

private:
  mutable std::mutex Lock;
  std::vector<TIdStackSocketHandle> Handles;
};

/// The platform's socket interface. One instance per process, alive while its usage count
/// is above zero (AcquireStack/ReleaseStack); reached through SocketStack(). Stateless apart
/// from LocalHostName, so any thread may call it.
class TIdStack {
public:
  TIdStack();
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;

  /// Count 0 -> 1 creates the instance.
  static void AcquireStack();
  /// Count 1 -> 0 destroys the instance.
  static void ReleaseStack();
  static int UsageCount();
  static bool InstanceExists();

  /// Raises on failure. An IPv6 socket is made IPv6-only; every socket is close-on-exec.
  TIdStackSocketHandle NewStreamSocket(TIdIPVersion AIPVersion);
  /// Raises; ERangeError for a port outside 0..65535, before the call. Empty IP: every address.
  void BindTo(TIdStackSocketHandle ASocket, const std::string& AIP, TIdIPVersion AIPVersion, int APort);
  void ListenOn(TIdStackSocketHandle ASocket, int ABacklog);
  /// Returns Id_INVALID_SOCKET on failure without raising; the new socket is close-on-exec.
  /// AWait false: Id_INVALID_SOCKET at once when nobody is waiting to be accepted.
  /// AError, when given, receives the accept's errno on failure (0 otherwise).
  TIdStackSocketHandle AcceptOn(TIdStackSocketHandle ASocket, std::string& APeerIP, int& APeerPort,
                                TIdIPVersion& AIPVersion, bool AWait = true, int* AError = nullptr);
  /// Raises; 0 means the peer has closed its side.
  int64_t ReceiveSome(TIdStackSocketHandle ASocket, void* ABuffer, size_t ALength);
  /// As ReceiveSome without waiting: -1 when nothing has arrived yet.
  int64_t ReceiveSomeNow(TIdStackSocketHandle ASocket, void* ABuffer, size_t ALength);
  /// Raises; never raises SIGPIPE; returns how many bytes the platform took. AMore: more
  /// bytes follow at once, so these may wait for them and leave in the same segment.
  int64_t SendSome(TIdStackSocketHandle ASocket, const void* ABytes, size_t ACount, bool AMore = false);
  /// sendfile from *AOffset (which it advances; the file's own position is left alone), or
  /// from AFile's current position (which it advances) without AOffset; raises on a socket
  /// failure. Returns the count sent, 0 when the file has no more bytes; -1 when the file
  /// cannot be sent this way (not a regular file), so the caller falls back to reading it.
  int64_t SendFileSome(TIdStackSocketHandle ASocket, int AFile, size_t ACount, int64_t* AOffset = nullptr);
  /// For threads that live on to serve again (the engine's pool): SIGPIPE stays blocked on
  /// this thread from now on, so a sendfile needs no mask changes around it.
  static void KeepSigPipeBlocked();
  void SetIntOption(TIdStackSocketHandle ASocket, int ALevel, int AOption, int AValue);
  void LocalAddressOf(TIdStackSocketHandle ASocket, std::string& AIP, int& APort, TIdIPVersion& AIPVersion);
  void PeerAddressOf(TIdStackSocketHandle ASocket, std::string& AIP, int& APort, TIdIPVersion& AIPVersion);
  /// shutdown(SHUT_WR) then close; results ignored.
  void ShutdownAndClose(TIdStackSocketHandle ASocket);
  /// Raises. ATimeout in milliseconds; IdTimeoutInfinite (or any negative) waits without limit.
  bool AnyReadable(const TIdSocketList& ASet, int ATimeout);
  bool IsReadable(TIdStackSocketHandle ASocket, int ATimeout);
  /// True when an AF_INET6 socket can be created.
  bool HasIPv6();
  std::string LocalHostName;

  /// The errno of the last failing call, as a Windows Sockets number.
  int WSGetLastError();
  /// Raises for -1 (through RaiseErrorCode with the last error), otherwise returns AResult.
  int64_t CheckResult(int64_t AResult);
  [[noreturn]] void RaiseErrorCode(int AErrorCode);
  /// "Socket Error # %d\r\n%s" with the reason of the table (empty for unknown numbers).
  static std::string ErrorText(int AErrorCode);
  /// errno -> Windows Sockets number; an errno without equivalent stays as it is.
  static int ToSocketNumber(int AErrno);

  /// Address text forms: IPv4 dotted decimal; IPv6 eight upper-case groups, never compressed.
  static std::string IPv4ToText(const uint8_t AAddress[4]);
  static std::string IPv6ToText(const uint8_t AAddress[16]);
  /// Raises EIdSocketError 10049 for text that is no address of the family.
  static void TextToIPv4(const std::string& AText, uint8_t AAddress[4]);
  static void TextToIPv6(const std::string& AText, uint8_t AAddress[16]);
};

/// The process's stack. Acquire it first; called without an instance it creates one that
/// stays for the rest of the process.
TIdStack& SocketStack();

/// Holds one usage count of the stack for the lifetime of its owner.
class TIdStackUser {
public:
  TIdStackUser() { TIdStack::AcquireStack(); }
  ~TIdStackUser() { TIdStack::ReleaseStack(); }
  TIdStackUser(const TIdStackUser&) : TIdStackUser() {}
  TIdStackUser& operator=(const TIdStackUser&) { return *this; }
};

// The socket handle and the server's bindings live in a file of their own.
#include "IdSocketHandle.h"
