// The request and response records of one HTTP exchange and the status-text table.
// The request cycle creates one of each per request on the connection's thread and
// destroys both before the next request; they are never shared and need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "IdGlobal.h"
#include "IdHeaderList.h"

class TIdTCPConnection;
class TIdContext;
class TIdCustomHTTPServer;

#ifndef TARVELO_VERSION
#error "TARVELO_VERSION must be defined by the build"
#endif

/// Built-in Server value: product, slash, three-part version, fixed at build time.
inline constexpr const char* IdServerToken = "Tarvelo/" TARVELO_VERSION;

// ---------------------------------------------------------------------------
// Status texts

inline const TResourceString RSHTTPContinue{"RSHTTPContinue", "Continue"};
inline const TResourceString RSHTTPOK{"RSHTTPOK", "OK"};
inline const TResourceString RSHTTPCreated{"RSHTTPCreated", "Created"};
inline const TResourceString RSHTTPAccepted{"RSHTTPAccepted", "Accepted"};
inline const TResourceString RSHTTPNonAuthoritativeInformation{"RSHTTPNonAuthoritativeInformation",
                                                               "Non-authoritative Information"};
inline const TResourceString RSHTTPNoContent{"RSHTTPNoContent", "No Content"};
inline const TResourceString RSHTTPResetContent{"RSHTTPResetContent", "Reset Content"};
inline const TResourceString RSHTTPPartialContent{"RSHTTPPartialContent", "Partial Content"};
inline const TResourceString RSHTTPMultiStatus{"RSHTTPMultiStatus", "Multi-Status"};
inline const TResourceString RSHTTPMovedPermanently{"RSHTTPMovedPermanently", "Moved Permanently"};
inline const TResourceString RSHTTPMovedTemporarily{"RSHTTPMovedTemporarily", "Moved Temporarily"};
inline const TResourceString RSHTTPSeeOther{"RSHTTPSeeOther", "See Other"};
inline const TResourceString RSHTTPNotModified{"RSHTTPNotModified", "Not Modified"};
inline const TResourceString RSHTTPUseProxy{"RSHTTPUseProxy", "Use Proxy"};
inline const TResourceString RSHTTPBadRequest{"RSHTTPBadRequest", "Bad Request"};
inline const TResourceString RSHTTPUnauthorized{"RSHTTPUnauthorized", "Unauthorized"};
inline const TResourceString RSHTTPForbidden{"RSHTTPForbidden", "Forbidden"};
inline const TResourceString RSHTTPNotFound{"RSHTTPNotFound", "Not Found"};
inline const TResourceString RSHTTPMethodNotAllowed{"RSHTTPMethodNotAllowed", "Method not allowed"};
inline const TResourceString RSHTTPNotAcceptable{"RSHTTPNotAcceptable", "Not Acceptable"};
inline const TResourceString RSHTTPProxyAuthenticationRequired{"RSHTTPProxyAuthenticationRequired",
                                                               "Proxy Authentication Required"};
inline const TResourceString RSHTTPRequestTimeout{"RSHTTPRequestTimeout", "Request Timeout"};
inline const TResourceString RSHTTPConflict{"RSHTTPConflict", "Conflict"};
inline const TResourceString RSHTTPGone{"RSHTTPGone", "Gone"};
inline const TResourceString RSHTTPLengthRequired{"RSHTTPLengthRequired", "Length Required"};
inline const TResourceString RSHTTPPreconditionFailed{"RSHTTPPreconditionFailed", "Precondition Failed"};
inline const TResourceString RSHTTPRequestEntityToLong{"RSHTTPRequestEntityToLong", "Request Entity To Long"};
inline const TResourceString RSHTTPRequestURITooLong{"RSHTTPRequestURITooLong",
                                                     "Request-URI Too Long. 256 Chars max"};
inline const TResourceString RSHTTPUnsupportedMediaType{"RSHTTPUnsupportedMediaType", "Unsupported Media Type"};
// Range answers need a text of their own.
inline const TResourceString RSHTTPRequestedRangeNotSatisfiable{"RSHTTPRequestedRangeNotSatisfiable",
                                                                "Requested Range Not Satisfiable"};
inline const TResourceString RSHTTPInternalServerError{"RSHTTPInternalServerError", "Internal Server Error"};
inline const TResourceString RSHTTPNotImplemented{"RSHTTPNotImplemented", "Not Implemented"};
inline const TResourceString RSHTTPBadGateway{"RSHTTPBadGateway", "Bad Gateway"};
inline const TResourceString RSHTTPServiceUnavailable{"RSHTTPServiceUnavailable", "Service Unavailable"};
inline const TResourceString RSHTTPMisdirectedRequest{"RSHTTPMisdirectedRequest", "Misdirected Request"};
inline const TResourceString RSHTTPLocked{"RSHTTPLocked", "Locked"};
inline const TResourceString RSHTTPFailedDependency{"RSHTTPFailedDependency", "Failed Dependency"};
inline const TResourceString RSHTTPTooManyRequests{"RSHTTPTooManyRequests", "Too Many Requests"};
inline const TResourceString RSHTTPInsufficientStorage{"RSHTTPInsufficientStorage", "Insufficient Storage"};
inline const TResourceString RSHTTPGatewayTimeout{"RSHTTPGatewayTimeout", "Gateway timeout"};
inline const TResourceString RSHTTPHTTPVersionNotSupported{"RSHTTPHTTPVersionNotSupported",
                                                           "HTTP version not supported"};
inline const TResourceString RSHTTPUnknownResponseCode{"RSHTTPUnknownResponseCode", "Unknown Response Code"};

/// Reason text by exact status number; read-only, any thread.
class TIdStatusTexts {
public:
  /// "Unknown Response Code" for a number not in the table.
  const std::string& operator[](int ANumber) const;
};
inline const TIdStatusTexts StatusTexts;

// ---------------------------------------------------------------------------
// A request's declared body length

/// What the "Content-Length" lines of a request declare.
struct TIdDeclaredLength {
  enum class TState : uint8_t { Absent, Count, Malformed };
  TState State = TState::Absent;
  int64_t Count = -1;   // -1 unless State is Count
};

/// The one reading of Content-Length: every line of that name, and every comma-separated
/// element of one, must be plain decimal digits (blanks only around it) within int64, and
/// all must give the same count. Anything else (a sign, blanks inside, an empty element,
/// two counts) is Malformed: a body that two readers can frame differently lets a client
/// hide a second request inside the first. Pure, any thread.
TIdDeclaredLength ReadDeclaredLength(const TIdHeaderList& AHeaders);

/// How a request's body is framed besides Content-Length.
enum class TIdTransferCoding : uint8_t { None, Chunked, Unsupported };

/// The "Transfer-Encoding" lines of a request: none, exactly "chunked" (in any case, blanks
/// around it), or anything else (another coding, "gzip, chunked", an empty value), which this
/// server does not decode. Pure, any thread.
TIdTransferCoding ReadTransferCoding(const TIdHeaderList& AHeaders);

/// The size on a chunk's size line (without its CRLF): 1 to 15 hex digits, then nothing, or
/// blanks and a ";" that begins the extensions (ignored). -1 for anything else: a sign,
/// blanks inside the digits, "0x", no digits, more than 15 of them. Pure, any thread.
int64_t ReadChunkSize(std::string_view ALine);

// ---------------------------------------------------------------------------
// Entity header fields, shared by requests and responses

class TIdEntityHeaderInfo {
public:
  TIdEntityHeaderInfo();
  virtual ~TIdEntityHeaderInfo() = default;
  TIdEntityHeaderInfo(const TIdEntityHeaderInfo&) = delete;
  TIdEntityHeaderInfo& operator=(const TIdEntityHeaderInfo&) = delete;

  /// Fills the header fields from RawHeaders (requests). Raises nothing on any content.
  virtual void ParseRawHeaders();
  /// Rebuilds RawHeaders from the fields (responses): rows Connection to Pragma, then
  /// the CustomHeaders lines.
  virtual void FillRawHeaders();
  /// Back to the state of a new record; runs during construction.
  virtual void ResetFields();

  std::string CacheControl;
  std::string Connection;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentType;
  std::string ContentVersion;
  std::string Pragma;
  int64_t ContentLength = -1;          // -1: not known
  bool ContentLengthKnown = false;     // ContentLength >= 0 as read from a request
  /// The request's Content-Length lines are no single count (ReadDeclaredLength): the body
  /// cannot be framed, so the request is refused before any body byte is read.
  bool ContentLengthMalformed = false;
  /// The request's Transfer-Encoding. Given together with Content-Length, the framing is
  /// ambiguous and ContentLengthMalformed is set as well.
  TIdTransferCoding TransferCoding = TIdTransferCoding::None;
  int64_t ContentRangeStart = 0;
  int64_t ContentRangeEnd = 0;
  int64_t ContentRangeInstanceLength = 0;
  // Requests hold local time, responses GMT; 0 means unset.
  TDateTime Date = 0;
  TDateTime Expires = 0;
  TDateTime LastModified = 0;

  TIdHeaderList RawHeaders{1024};
  TIdHeaderList CustomHeaders;
};

// ---------------------------------------------------------------------------
// Requests

enum THTTPCommandType : uint8_t {
  CommandUnknown = 0,
  CommandHead = 1,
  CommandGet = 2,
  CommandPost = 3,
  CommandDelete = 4,
  CommandPut = 5,
  CommandTrace = 6,
  CommandOptions = 7,
};

/// The code of a method word, compared without regard to case; CommandUnknown otherwise.
THTTPCommandType HTTPCommandTypeOf(std::string_view ACommand);
/// The method words the engine knows by a code of their own, in upper case.
std::vector<std::string_view> HTTPCommandNames();

class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
public:
  TIdRequestHeaderInfo() = default;
  void ParseRawHeaders() override;

  std::string Accept;
  std::string AcceptCharSet;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  std::string From;
  std::string Host;
  std::string Range;      // the value after its first "=", e.g. 0-499
  std::string Referer;
  std::string UserAgent;
};

/// CookieList and Params keep at most this many entries; later pieces are not stored and the
/// request is served all the same. Nothing here reads them, and one entry per piece let a
/// single request of ";" or "&" take a gigabyte.
inline constexpr size_t IdMaximumRequestPieces = 1000;

/// One "name=value" piece of a Cookie line.
struct TIdCookieRFC2109 {
  std::string CookieName;
  std::string Value;
};
using TIdServerCookies = std::vector<TIdCookieRFC2109>;

class TIdHTTPRequestInfo : public TIdRequestHeaderInfo {
public:
  TIdHTTPRequestInfo();

  /// Replaces Params with the "&"-pieces of AText, "+" as space, then percent-decoded;
  /// at most IdMaximumRequestPieces of them.
  virtual void DecodeParams(std::string_view AText);

  std::string RawCommandLine;
  std::string RemoteIP;
  std::string Command;                      // upper-cased method word
  THTTPCommandType CommandType = CommandUnknown;
  std::unique_ptr<TStream> PostStream;      // the body; owned, also when supplied by the server's event
  std::string FormParams;                   // the body, one character per byte (PostStream's own
                                            // bytes unless the server's event supplied the stream)
  std::string QueryParams;                  // after the first "?", still encoded
  std::string UnparsedParams;
  std::vector<std::string> Params;          // decoded "name=value" entries
  TIdServerCookies CookieList;
  std::string Version;
  std::string Document;                     // decoded path, not normalised
  bool AuthExists = false;
  std::string AuthUsername;
  std::string AuthPassword;
  /// The stream the server's body hook gave failed to take the body (a disk full); the
  /// body was not read to its end and the connection closes after the answer.
  bool BodyStreamFailed = false;
};

// ---------------------------------------------------------------------------
// Responses

class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
public:
  TIdResponseHeaderInfo();
  /// Adds Content-Range and Accept-Ranges to the entity lines.
  void FillRawHeaders() override;
  void ResetFields() override;

  std::string AcceptRanges;
  std::string Location;
  std::string Server;

private:
  void ResetResponseHeaderFields();
};

/// Takes the next bytes of a produced body to the connection; throws what the connection's
/// write throws (EIdSocketError when the client has gone).
using TIdBodyWriter = std::function<void(const void* ABytes, size_t ACount)>;

/// A body made while it is sent: a folder's listing, the folder as an archive. Its length
/// is known only at its end, unless the handler set ContentLength beside it (the archive):
/// the body must then be exactly that long, or the connection is cut. Owned by the response record; run at most once, on the
/// connection's thread, after the handler has returned. What it holds (a slot, an open
/// folder) it holds until the body is out, and gives back when it is destroyed.
class TIdBodyProducer {
public:
  virtual ~TIdBodyProducer() = default;
  /// Writes the whole body through AWrite. A failure before the first byte is still the
  /// request cycle's 500 answer; after it, the connection is cut.
  virtual void Produce(const TIdBodyWriter& AWrite) = 0;
};

/// A producer of any callable that takes the writer; one that only moves (it holds a slot
/// or a descriptor) is fine.
template <typename F>
std::unique_ptr<TIdBodyProducer> MakeBodyProducer(F AProduce) {
  class TOf final : public TIdBodyProducer {
  public:
    explicit TOf(F&& A) : Fn(std::move(A)) {}
    void Produce(const TIdBodyWriter& AWrite) override { Fn(AWrite); }

  private:
    F Fn;
  };
  return std::make_unique<TOf>(std::move(AProduce));
}

class TIdHTTPResponseInfo : public TIdResponseHeaderInfo {
public:
  /// Bound to the connection the request came on (not owned; it outlives the record).
  explicit TIdHTTPResponseInfo(TIdTCPConnection* AConnection, TIdCustomHTTPServer* AServer = nullptr);
  /// Releases a body stream that was never sent (DropContentStream).
  ~TIdHTTPResponseInfo() override;

  /// Adds Server, Location, Last-Modified and WWW-Authenticate, and sets Content-Type and
  /// Content-Length again in their places.
  void FillRawHeaders() override;

  /// ResponseNo and ResponseText from StatusTexts; 404 also closes the connection.
  void AssignStatus(int ANumber);
  /// CloseConnection and the Connection text ("close" / "keep-alive") together.
  void AssignCloseConnection(bool AFlag);
  /// Forgets ContentStream, destroying it when FreeContentStream.
  void DropContentStream();

  // Defined with the request cycle (IdCustomHTTPServer.cpp).
  /// Status line, header lines and empty line in one send; once only
  /// (EIdHTTPHeaderAlreadyWritten otherwise). Turns AuthRealm into the 401 challenge. For a
  /// produced body without a ContentLength: none is sent, and the connection closes after
  /// the body.
  void SendHeaderBlock();
  /// The body (ContentText, else ContentStream, else ContentProducer's), after the header
  /// block if not yet written; then empties ContentText and drops ContentStream and
  /// ContentProducer. A produced body's header block leaves with its first bytes (or after
  /// the producer, when it wrote none): a producer failing before them throws its own
  /// failure with nothing sent. One failing after them (anything but the connection's own
  /// failures, which pass on) resets the connection, so the client knows its body is not
  /// whole, and EIdSocketError 10054 passes on instead.
  void SendBody();
  /// The body is ContentProducer's: set, and neither a text, a stream nor a challenge
  /// goes first.
  bool BodyIsProduced() const {
    return ContentProducer && ContentText.empty() && !ContentStream && AuthRealm.empty();
  }

  int ResponseNo = 200;
  std::string ResponseText;
  std::string ContentText;
  std::unique_ptr<TStream> ContentStream;
  bool FreeContentStream = true;            // false: the stream belongs to somebody else
  /// Used when neither ContentText nor ContentStream is set; never run for HEAD.
  std::unique_ptr<TIdBodyProducer> ContentProducer;
  std::string AuthRealm;                    // not empty: answer with a Basic challenge
  bool CloseConnection = false;
  bool HeaderHasBeenWritten = false;
  TIdTCPConnection* TcpConnection = nullptr;   // not owned
  TIdCustomHTTPServer* HTTPServer = nullptr;   // not owned; may be null
  /// Set by the request cycle when SendBody follows the header block at once: the header
  /// then waits for the body's first bytes and both leave together.
  bool BodyFollowsHeader = false;

private:
  void SendProducedBody();
};
