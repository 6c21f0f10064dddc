// The HTTP server: reads the requests of each connection into request records, hands them
// with a fresh response record to OnCommandGet / OnCommandOther and writes the response back.
// Owned by the window (or a test); ServeConnection and the events run on each connection's
// own thread, and the settings below are only read while the server is active.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "IdContext.h"
#include "IdCustomTCPServer.h"
#include "IdGlobal.h"
#include "IdHTTPHeaderInfo.h"

class TIdIOHandler;

inline const TResourceString RSHTTPErrorParsingCommand{"RSHTTPErrorParsingCommand", "Error in parsing command."};
inline const TResourceString RSHTTPUnsupportedAuthorisationScheme{"RSHTTPUnsupportedAuthorisationScheme",
                                                                  "Unsupported authorization scheme."};
inline const TResourceString RSHTTPHeaderAlreadyWritten{"RSHTTPHeaderAlreadyWritten",
                                                        "Header has already been written."};

class EIdHTTPServerError : public EIdException {
public:
  using EIdException::EIdException;
};

/// SendHeaderBlock called a second time; nothing was written.
class EIdHTTPHeaderAlreadyWritten : public EIdHTTPServerError {
public:
  EIdHTTPHeaderAlreadyWritten() : EIdHTTPServerError(RSHTTPHeaderAlreadyWritten.Text()) {}
  using EIdHTTPServerError::EIdHTTPServerError;
};

/// A request line without any space (or empty).
class EIdHTTPErrorParsingCommand : public EIdHTTPServerError {
public:
  EIdHTTPErrorParsingCommand() : EIdHTTPServerError(RSHTTPErrorParsingCommand.Text()) {}
  using EIdHTTPServerError::EIdHTTPServerError;
};

/// An Authorization line whose scheme is not Basic.
class EIdHTTPUnsupportedAuthorisationScheme : public EIdHTTPServerError {
public:
  EIdHTTPUnsupportedAuthorisationScheme() : EIdHTTPServerError(RSHTTPUnsupportedAuthorisationScheme.Text()) {}
  using EIdHTTPServerError::EIdHTTPServerError;
};

using TIdHTTPCommandEvent =
    std::function<void(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo)>;
/// May put a stream of its own into VPostStream; the request record then owns it.
using TIdHTTPCreatePostStreamEvent = std::function<void(TIdContext& AContext, std::unique_ptr<TStream>& VPostStream)>;

inline constexpr int64_t IdDefaultMaximumBodySize = 16 * 1024 * 1024;
/// Browsers send 1 to 8 KiB of request line and header lines; 64 KiB holds four lines of
/// the longest kind a line read takes (16 KiB) and keeps 100 open requests near 10 MiB.
inline constexpr int IdDefaultHeaderBlockSize = 64 * 1024;
/// Nothing in this system reads a form body; a small one is still taken as before.
inline constexpr int64_t IdDefaultMemoryBodySize = 64 * 1024;
/// 256 bodies of the largest kind at once, from two addresses' worth of connections.
inline constexpr int64_t IdDefaultMemoryBodyBudget = 16 * 1024 * 1024;

/// Called once the header block is parsed, before any byte of the body is read, for every
/// request that declares a body or a method that may carry one. Either give a stream to
/// take the body (it goes there piece by piece, never held in memory, not bounded by
/// MaximumBodySize nor by the in-memory budget, but by the body time rules), or answer at
/// once: fill AResponseInfo (status, text, headers) and set AAnswered; the body is then
/// not read and the connection closes after the answer. Returning nullptr without
/// AAnswered leaves the request to the usual body handling.
using TIdHTTPBodyStartEvent = std::function<std::unique_ptr<TStream>(
    TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo, bool& AAnswered)>;

/// The three parts of a request line: method (as sent), target and version.
struct TIdHTTPRequestLine {
  std::string Method;
  std::string Target;
  std::string Version;
};

class TIdCustomHTTPServer : public TIdCustomTCPServer {
public:
  /// DefaultPort 80.
  TIdCustomHTTPServer();
  /// Stops serving first, so no connection thread is left inside this class's operations.
  ~TIdCustomHTTPServer() override;

  // Settings; change them only while the server is inactive.
  bool KeepAlive = false;
  /// Sent as Server when not blank (untrimmed); blank keeps the built-in token.
  std::string ServerSoftware;
  bool SessionState = false;
  int MaximumHeaderLineCount = 1024;
  bool ParseParams = true;
  /// A request body above this many bytes is refused with 413 and its connection closed,
  /// without reading (declared) or before reading further (undeclared).
  int64_t MaximumBodySize = IdDefaultMaximumBodySize;
  /// A connection is closed without an answer when its request line and header block take
  /// longer than this many milliseconds altogether, or its body brings no byte for as long.
  int RequestTimeoutMs = IdDefaultRequestTimeoutMs;
  /// The request line and header block together, line ends included, in bytes; past it the
  /// request fails as a block of too many lines does (no answer, connection closed).
  /// <= 0: no limit but the line count.
  int MaximumHeaderBlockSize = IdDefaultHeaderBlockSize;
  /// A body the server keeps in memory itself (no stream was given for it) above this many
  /// bytes is refused with 413, as one above MaximumBodySize is.
  int64_t MaximumMemoryBodySize = IdDefaultMemoryBodySize;
  /// Bytes of such bodies held at once across the server; a request whose body would pass
  /// it is answered 503 with Retry-After, its body unread and its connection closed.
  /// <= 0: no budget.
  int64_t MemoryBodyBudget = IdDefaultMemoryBodyBudget;
  /// Sent with that 503: bodies in memory are small and cut by the rate rule, so places
  /// come free within seconds.
  int RetryAfterSeconds = 5;
  /// After BodyRateGraceMs from its start, a body must have brought at least this many bytes
  /// for every second since (besides never stalling RequestTimeoutMs); otherwise its
  /// connection is closed without an answer. <= 0: no rate rule. 1 KiB/s is a thousandth of
  /// a slow network, while one byte a minute is cut once the grace has passed.
  int MinimumBodyRate = 1024;
  int BodyRateGraceMs = 10000;

  /// See TIdHTTPBodyStartEvent. After the whole body has arrived in the given stream, the
  /// request goes to OnCommandGet / OnCommandOther with PostStream holding it (its position
  /// anywhere). A body that ends early (the client leaves, a time rule) runs no handler:
  /// the stream is destroyed and the connection closed without an answer. A stream whose
  /// Write throws stops the reading: BodyStreamFailed is set, the handler runs all the same
  /// and the connection closes after its answer. A chunked body (HTTP/1.1) is decoded into
  /// the stream; a malformed one destroys it and is answered 400, the connection closed.
  /// Another transfer coding is 501, both Transfer-Encoding and Content-Length 400, neither
  /// read nor offered to the hook. Without Content-Length or chunks, a given stream
  /// takes the bytes until the client closes, as a POST body of no length does, and the
  /// answer then finds the connection closed: a hook answers such a request with 411.
  TIdHTTPBodyStartEvent OnBodyStart;

  /// Bytes of bodies held in memory by requests now.
  int64_t MemoryBodyBytesHeld() const { return FMemoryBodyHeld.load(std::memory_order_relaxed); }

  /// HEAD, GET and POST.
  TIdHTTPCommandEvent OnCommandGet;
  /// Every other method, unknown ones included.
  TIdHTTPCommandEvent OnCommandOther;
  TIdHTTPCreatePostStreamEvent OnCreatePostStream;

  /// Splits a request line at its last space (version) and the first space before it
  /// (method, target). Throws EIdHTTPErrorParsingCommand when it holds no space.
  static TIdHTTPRequestLine SplitRequestLine(const std::string& ALine);
  /// Parameters, cookies, Document and Host from the target and the header fields already
  /// parsed (FormParams included). Pure: needs no connection.
  void DecodeRequestTarget(TIdHTTPRequestInfo& ARequestInfo, const std::string& ATarget) const;
  /// Basic credentials into AuthExists, AuthUsername, AuthPassword. Throws
  /// EIdHTTPUnsupportedAuthorisationScheme for another scheme, ERangeError for a credential
  /// character of code 0 or above 127.
  static void DecodeAuthorization(TIdHTTPRequestInfo& ARequestInfo);

protected:
  /// The request cycle of one connection; always closes it before returning or throwing.
  /// Returns false. Absorbs a reset by the client and the server's own close.
  bool ServeConnection(TIdContext& AContext) override;
  virtual void FireCommandGet(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                              TIdHTTPResponseInfo& AResponseInfo);
  virtual void FireCommandOther(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                TIdHTTPResponseInfo& AResponseInfo);

private:
  /// Bytes of the in-memory budget held by one request, given back when it ends.
  struct TBudgetHold {
    std::atomic<int64_t>* Held = nullptr;
    int64_t Bytes = 0;
    TBudgetHold() = default;
    TBudgetHold(const TBudgetHold&) = delete;
    TBudgetHold& operator=(const TBudgetHold&) = delete;
    ~TBudgetHold() {
      if (Held) Held->fetch_sub(Bytes, std::memory_order_relaxed);
    }
  };
  enum class TBodyState { Read, TooLarge, OverBudget, Answered, Malformed, UnknownCoding };

  /// One request and its response; true when the connection stays open for another.
  bool ServeRequest(TIdContext& AContext, TIdTCPConnection& AConnection, TIdIOHandler& AIO);
  /// Reads the body into PostStream; TooLarge when it is above its bound and OverBudget when
  /// the server holds too much already (nothing more of it is read then).
  TBodyState ReadBody(TIdContext& AContext, TIdIOHandler& AIO, TIdHTTPRequestInfo& ARequestInfo,
                      TBudgetHold& AHold);
  bool DeclaredBodyTooLarge(const TIdHTTPRequestInfo& ARequestInfo, int64_t ALimit) const;
  bool ReserveMemoryBody(TBudgetHold& AHold, int64_t ABytes);

  std::atomic<int64_t> FMemoryBodyHeld{0};
};

class TIdHTTPServer : public TIdCustomHTTPServer {
public:
  TIdHTTPServer() = default;
};
