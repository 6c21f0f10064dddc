// Uploads that survive a dropped network (the tus 1.0 protocol: core, creation, termination).
// A client makes an upload with POST at the folder it goes into, learns with HEAD how many
// bytes arrived and appends the rest with PATCH at that offset. The bytes wait outside the
// share, in the data folder's "uploads" folder, and the file appears in the share only at its
// last byte, under the name an upload with PUT would get (never over a file that exists).
// What an upload is lives on disk, so it survives a restart. Plain functions; connection
// threads, several at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

class TServerState;
class TStream;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

/// Whether the request belongs here: it carries Tus-Resumable, and is a POST (a new upload
/// in the folder it names) or a HEAD, PATCH or DELETE of an upload's own address.
bool IsResumableRequest(const TIdHTTPRequestInfo& ARequestInfo);

/// The methods IsResumableRequest takes, so the table of rights can be checked to hold each.
std::vector<std::string_view> ResumableMethodNames();

/// Before the body of such a request. A PATCH: the history lines, the access check and the
/// checks of the upload (AAnswered with 404, 403, 409, 415, 423 ... when one fails), then the
/// stream that appends the body to the upload as it arrives: a body cut short keeps what came.
/// Any other: null, with AAnswered only when it carries a body it must not (400).
std::unique_ptr<TStream> StartResumable(TServerState& State, TIdHTTPRequestInfo& ARequestInfo,
                                        TIdHTTPResponseInfo& AResponseInfo, bool& AAnswered);

/// The answer of such a request: POST makes the upload (201 with its Location), HEAD tells its
/// offset, PATCH (after StartResumable) the new offset, and puts the file in place at the last
/// byte; DELETE ends it. Each is let in as a PUT into the upload's folder would be (405 with
/// uploads and writes off and no rule for the subject).
void ServeResumable(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo);

/// An OPTIONS answer, with uploads or writes on, also tells what of the protocol is served.
void AddResumableOptions(const TServerState& State, const TIdHTTPRequestInfo& ARequestInfo,
                         TIdHTTPResponseInfo& AResponseInfo);
