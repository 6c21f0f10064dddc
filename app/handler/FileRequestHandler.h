// The request handler behind the window's ServidorCommandGet: history lines, the access
// check against the user table, and the mapping of a request to a file below the root
// folder. Stateless itself; reads TServerState. Runs on connection threads, several at once.
#pragma once

#include "IdGlobal.h"
#include "UserTable.h"

#include <functional>
#include <string>

class TServerState;
struct TGatedPath;
class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

inline const TResourceString SHistoryCommandLine{"SHistoryCommandLine", "Cmd : %s Doc : %s"};
inline const TResourceString SHistoryUserLine{"SHistoryUserLine", "User : %s IP : %s"};
inline const TResourceString SHistorySeparator{"SHistorySeparator", "-----------------------------------------"};
inline const TResourceString SAuthRealm{"SAuthRealm", "Tarvelo by Brannick"};
inline const TResourceString SFileNotFoundPage{"SFileNotFoundPage",
  "<html><body><b>Error 404</b><br>El archivo. No fue encontrado.</body></html>"};
inline const TResourceString SAllowedMethods{"SAllowedMethods", "GET, HEAD"};
inline const TResourceString SAcceptRangesBytes{"SAcceptRangesBytes", "bytes"};
inline const TResourceString SCacheRevalidate{"SCacheRevalidate", "no-cache"};

/// OnCommandGet (HEAD, GET, POST): appends the three history lines when the switch is on,
/// refuses missing or wrong credentials when access is restricted (AuthRealm), answers POST
/// with 405, and maps GET and HEAD alike to a file, a folder listing or a 404 page.
/// A file carries Last-Modified, "Cache-control: no-cache" and "Accept-Ranges: bytes";
/// If-Modified-Since gives 304, one byte range 206 (or 416 when it selects nothing).
/// Every file answer says "X-Content-Type-Options: nosniff"; the program's own settings file,
/// certificate and key (TServerState::IsProtected) are missing files wherever they lie. A file
/// that cannot be opened raises EFOpenError naming the document as requested (the request
/// cycle answers 500). A listing or an archive is left in the record as its body producer,
/// so the connection (AContext, which may be null) is not needed.
void ServeFileRequest(TServerState& State, TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                      TIdHTTPResponseInfo& AResponseInfo);

/// OnCommandOther but an upload's end (FinishUpload): PUT, DELETE, OPTIONS and TRACE get 405
/// naming what is accepted; methods outside the method table get 501. No history line, no
/// access check.
void ServeOtherRequest(TServerState& State, TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                       TIdHTTPResponseInfo& AResponseInfo);

/// 405 naming the methods answered now (AllowedMethods).
void AnswerNotAllowed(const TServerState& State, TIdHTTPResponseInfo& AResponseInfo);

/// The request's Basic credentials checked against the user table, failures counted for
/// the request's client address.
TUserTable::TCheck CheckUser(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo);

/// The access check of every request that touches the shared folder: AdmitByRights
/// (RequestRights.h), true when the request's subject has the right its method needs there.
/// Otherwise the answer is set: 401 with the realm for wrong or missing credentials, 403 for
/// a user whose rules do not give it, 405 where nothing but the switches speaks and they do
/// not give it, 429 (too many failures from that address) or 503 (too many checks waiting)
/// with Retry-After. While the server stops it throws EIdClosedSocket, so the connection
/// ends without an answer.
bool AdmitRequest(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo);

/// The answer to a check that did not admit: a challenge (401) for missing or wrong
/// credentials; 503 when too many checks wait just now and 429 when the client failed too
/// often, both with Retry-After and the connection closed; while the server stops it throws
/// EIdClosedSocket, so nothing is sent.
void AnswerCheck(const TUserTable::TCheck& ACheck, TIdHTTPResponseInfo& AResponseInfo);

/// The three history lines of a request (command and document, user and address, separator)
/// when the history switch is on; control characters escaped.
void AddRequestHistory(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo);

/// The file a document names below `RootFolder`, lexically normal; empty when the document
/// holds a NUL or climbs out of the root. "/" is not treated specially here. The read side of
/// the path gate (GatePath) without its rule on hidden parts.
std::string MapDocument(const std::string& RootFolder, const std::string& Document);

/// What AnswerGatedRead found.
enum class TGatedRead { Missing, File, Folder, Thumbnail };
/// A path the caller passed through the path gate itself (a share link), read as GET and HEAD
/// read files: a regular file is answered as itself (ranges, conditions, the program's own
/// files missing); a folder is left to the caller, unanswered; anything else is the 404 page.
/// `Shown` names the document in an error page.
TGatedRead AnswerGatedRead(const TServerState& State, const TGatedPath& Gated, const std::string& Shown,
                           const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo);
/// The same for a request that may ask for a file's thumbnail: a regular file the caller's
/// `Within` accepts, once open, is answered by its thumbnail (`Root` as the thumbnail's share);
/// one it refuses is Missing, unanswered.
TGatedRead AnswerGatedRead(const TServerState& State, const TGatedPath& Gated, const std::string& Shown,
                           const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
                           const std::string& Root, const std::function<bool(const TStream&)>& Within);
