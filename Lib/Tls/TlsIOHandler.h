// The I/O handler of one TLS connection: the plain handler's buffering, lines and streams,
// with the bytes going through a TLS session. Made by TTlsServerIOHandler per accepted
// connection; the handshake runs on the connection's own thread at its first read or write,
// with a deadline of its own. Only CloseIO may come from another thread (the server's stop):
// it wakes the connection's thread and never touches the session.
#pragma once

#include "IdIOHandlerStack.h"
#include "TlsContext.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

inline const TResourceString RSTlsHandshakeTimeout{"RSTlsHandshakeTimeout", "TLS handshake timed out."};
inline const TResourceString RSTlsProtocolError{"RSTlsProtocolError", "TLS error: %s"};
/// The body of the 400 answer to a plain HTTP request on a TLS port.
inline const TResourceString RSTlsPlainRequestBody{"RSTlsPlainRequestBody",
    "Este servidor usa HTTPS: abra la dirección con https://"};

/// A failure of the TLS protocol itself (a handshake the peer cannot complete, a record
/// that does not decrypt); it ends the connection quietly like any other connection error.
class ETlsError : public EIdException {
public:
  using EIdException::EIdException;
};

class TTlsIOHandler : public TIdIOHandlerStack {
public:
  TTlsIOHandler(std::shared_ptr<TTlsContext> AContext, int AHandshakeTimeoutMs);
  ~TTlsIOHandler() override;

  /// Longest time from the first read or write to the end of the handshake; <= 0: no limit.
  int HandshakeTimeoutMs;

  void OpenIO() override;
  /// On the listener: takes a descriptor of its own for the accepted socket (no I/O).
  void AcceptedHook() override;
  /// On the connection's thread: close_notify, then the plain close. From another thread:
  /// wakes the connection's thread, then the plain close.
  void CloseIO() override;
  /// As the plain handler's. A look (ATimeout 0) before the handshake finds nothing, so
  /// no thread but the connection's ever starts the handshake.
  int FillInput(bool ARaiseIfClosed = true, int ATimeout = -1, bool ARaiseOnTimeout = true) override;
  void SendNow(const void* ABytes, int64_t ACount) override;
  bool WaitReadable(int ATimeout) override;

  /// Runs the handshake now unless done. Throws EIdReadTimeout past the deadline,
  /// EIdConnClosedGracefully when the peer leaves or speaks plain HTTP (answered with 400),
  /// EIdSocketError on a reset, ETlsError when the peer cannot agree.
  void Handshake();
  bool HandshakeDone() const { return FHandshakeDone; }
  /// The protocol agreed ("TLSv1.3"), empty before the handshake.
  std::string Protocol() const;
  std::string Cipher() const;
  bool SessionReused() const;
  /// The kernel encrypts what this connection sends (kernel TLS), so files go by sendfile.
  bool KernelSend() const { return FKernelSend; }

protected:
  /// With kernel TLS: SSL_sendfile from *AOffset (advanced) or from AFile's position
  /// (advanced) when AOffset is null; otherwise -1 (the caller reads the file in bounded
  /// pieces and sends them through the session).
  int64_t SendFileNow(int AFile, int64_t ACount, int64_t* AOffset) override;

private:
  using TDeadline = int64_t;   // steady milliseconds; < 0 means none
  /// Waits until the socket is ready for AEvents or ADeadline passes (false). Throws
  /// EIdClosedSocket when our own side was closed meanwhile.
  bool WaitSocket(short AEvents, TDeadline ADeadline);
  enum class TOutcome { Again, TimedOut, Closed };
  /// After a failed session call (AErrno: errno right after it): waits as the session asks
  /// (Again, or TimedOut past ADeadline), reports the peer's close, or throws.
  TOutcome Settle(int AResult, int AErrno, TDeadline ADeadline);
  /// After a write the session could not finish: waits as it asks, or ends the connection
  /// (WriteStallLimit without progress, or the peer gone). ADeadline starts at the first wait.
  void SettleWrite(int AResult, int AErrno, TDeadline& ADeadline);
  void WriteAll(const void* ABytes, size_t ACount);
  void AnswerPlainRequest();
  void ReleaseSession();

  std::shared_ptr<TTlsContext> FContext;
  SSL* FSession = nullptr;   // owned; connection thread only
  int FSocket = -1;          // owned duplicate of the accepted socket; closed with the handler
  std::atomic<std::thread::id> FOwnerThread{};
  bool FHandshakeDone = false;
  bool FKernelSend = false;
  bool FCloseNotified = false;
  /// Bytes held back while MoreFollows, sent with the next bytes in one record.
  std::string FHeldBack;
};
