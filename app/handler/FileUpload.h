// Files sent into the shared folder with PUT, when uploads are allowed: the body goes
// straight to an unnamed (or hidden) file in the target folder and is given its name only
// once it arrived whole, never over a file that exists. Plain functions; connection threads.
#pragma once

#include <memory>

class TServerState;
class TStream;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

/// Before the body of a request is read. Not a PUT, or uploads off: null and not answered
/// (FinishUpload then answers 405). Otherwise the history lines and the access check, then
/// either an answer at once (AAnswered: 401 challenge, 400 bad name, 404 no such folder
/// below the root, 411 no Content-Length, 413 more than the free space) or the stream that
/// takes the body on disk. A stream destroyed before FinishUpload leaves nothing behind.
std::unique_ptr<TStream> StartUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo,
                                     TIdHTTPResponseInfo& AResponseInfo, bool& AAnswered);

/// After the body, the other half of the one door of uploads: when it arrived in the stream
/// StartUpload gave (ARequestInfo.PostStream), names it (an existing name gets " (1)",
/// " (2)", ... before its extension) and answers 201 with the final name and its Location;
/// a body cut short or a full disk answers 507 and leaves nothing. Without such a stream
/// (uploads off) 405, naming what is accepted.
void FinishUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo);
