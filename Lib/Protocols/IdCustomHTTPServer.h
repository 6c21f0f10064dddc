// The HTTP server: reads the requests of each connection into request records, hands them
// with a fresh response record to OnCommandGet / OnCommandOther and writes the response back.
// Owned by the window (or a test); ServeConnection and the events run on each connection's
// own thread, and the settings below are only read while the server is active.
#pragma once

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
  int RequestTimeoutMs = IdDefaultRequestTimeoutMs();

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
  /// One request and its response; true when the connection stays open for another.
  bool ServeRequest(TIdContext& AContext, TIdTCPConnection& AConnection, TIdIOHandler& AIO);
  /// Reads the body into PostStream; false when it is above MaximumBodySize (nothing more
  /// of it is read then).
  bool ReadBody(TIdContext& AContext, TIdIOHandler& AIO, TIdHTTPRequestInfo& ARequestInfo) const;
  bool DeclaredBodyTooLarge(const TIdHTTPRequestInfo& ARequestInfo) const;
};

class TIdHTTPServer : public TIdCustomHTTPServer {
public:
  TIdHTTPServer() = default;
};
