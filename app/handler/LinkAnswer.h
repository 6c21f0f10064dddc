// Requests to share link addresses ("/enlace/TOKEN/..."): they need no credentials, the token
// is their credential. The token is checked first (TShareLinks::Check, throttled like
// passwords); then only what lies below the link's folder or file is reached, through the path
// gate and a check of the real path, never a hidden file nor the program's own files, and by
// the share's listing and upload options as the link's kind limits them. History lines show
// the link's id in place of its token. Plain functions; connection threads.
#pragma once

#include "IdGlobal.h"

#include <memory>

class TServerState;
class TStream;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

inline const TResourceString SLinkMissingPage{"SLinkMissingPage",
  "<!DOCTYPE html><html lang=\"es\"><meta charset=\"utf-8\"><title>Enlace no válido</title>"
  "<p><b>Error 404</b><br>Este enlace no existe o ya se retiró.</p></html>"};
inline const TResourceString SLinkExpiredPage{"SLinkExpiredPage",
  "<!DOCTYPE html><html lang=\"es\"><meta charset=\"utf-8\"><title>Enlace caducado</title>"
  "<p><b>Error 410</b><br>Este enlace caducó.</p></html>"};
inline const TResourceString SLinkExhaustedPage{"SLinkExhaustedPage",
  "<!DOCTYPE html><html lang=\"es\"><meta charset=\"utf-8\"><title>Enlace agotado</title>"
  "<p><b>Error 410</b><br>Este enlace ya se usó todas las veces que permitía.</p></html>"};
inline const TResourceString SLinkNoUploadsPage{"SLinkNoUploadsPage",
  "<!DOCTYPE html><html lang=\"es\"><meta charset=\"utf-8\"><title>Subidas desactivadas</title>"
  "<p><b>Error 403</b><br>La carpeta compartida no admite subidas en este momento.</p></html>"};

/// Whether the request's document is a link address (it begins with "/enlace/").
bool IsLinkRequest(const TIdHTTPRequestInfo& ARequestInfo);

/// Every method but PUT's upload to a link address. Answers 429 (with Retry-After, the
/// connection closed) to an address throttled for wrong tokens or passwords; 404 for a token
/// that opens no link (revoked ones included) and for anything outside the link or hidden;
/// 410 for a link past its expiry or its downloads. A read-only link answers GET and HEAD of
/// its file or of files below its folder, and its folders' listings and .zip while the
/// share's listing is on; an upload-only link answers GET and HEAD of its folders with a page
/// that holds only the upload control, while the share's uploads are on (else 403). Other
/// methods get 405. A download is a GET of a file answered 200, or 206 from its first byte,
/// or a folder's .zip: each counts, and the one past the limit is answered 410 instead.
void ServeLinkRequest(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo);

/// Before the body of a request to a link address, as StartUpload: not a PUT, null and not
/// answered. Otherwise the token's check as above, then an upload-only link with the share's
/// uploads on takes the file into its folder (or a folder below it) by the upload door's
/// rules, never replacing a file; a read-only link answers 405.
std::unique_ptr<TStream> StartLinkUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo,
                                         TIdHTTPResponseInfo& AResponseInfo, bool& AAnswered);

/// The end of a PUT that StartLinkUpload took: FinishUpload, with the Location given as the
/// link's own address of the new file.
void FinishLinkUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo);
