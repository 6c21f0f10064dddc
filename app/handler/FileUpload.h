// Files sent into the shared folder with PUT, when uploads or writes are allowed: the body
// goes straight to an unnamed (or hidden) file in the target folder and is given its name
// only once it arrived whole. Uploads alone never take a name that exists; with writes on,
// the new file takes the old one's place in one step. Plain functions; connection threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

class TServerState;
class TWholeFileWriter;
struct TServingOptions;
class TStream;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

/// Before the body of a request is read. Not a PUT, or uploads and writes off: null and not
/// answered (FinishUpload then answers 405). Otherwise the history lines and the access
/// check, then either an answer at once (AAnswered: 401 challenge, 400 bad name, 404 no such
/// folder below the root (409 with writes on), 411 neither Content-Length nor chunks, 413
/// more than the free space (507 with writes on; a chunked body is measured by its
/// X-Expected-Entity-Length); with writes on also 405 onto a folder, 403 onto the program's
/// own files, 412 when If-Match or If-None-Match does not hold, and what MayWrite answers
/// for a locked file) or the stream that takes the body on disk. With writes on, the files
/// a Mac leaves beside the ones it copies ("._NAME", ".DS_Store") are taken and dropped.
/// A stream destroyed before FinishUpload leaves nothing behind.
std::unique_ptr<TStream> StartUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo,
                                     TIdHTTPResponseInfo& AResponseInfo, bool& AAnswered);

/// StartUpload after its history lines and access check, for a PUT the caller admitted by
/// its own rule (a share link): `Serving` and `Root` are the ones it serves by, the
/// request's document names the file below `Root`, and `Writes` lets it replace a file.
std::unique_ptr<TStream> ReceiveUpload(TServerState& State, const std::shared_ptr<const TServingOptions>& Serving,
                                       const std::string& Root, bool Writes, TIdHTTPRequestInfo& ARequestInfo,
                                       TIdHTTPResponseInfo& AResponseInfo, bool& AAnswered);

/// After the body, the other half of the one door of uploads: when it arrived in the stream
/// StartUpload gave (ARequestInfo.PostStream), names it and answers 201 with the final name
/// and its Location. Uploads alone: an existing name gets " (1)", " (2)", ... before its
/// extension. Writes on: its own name, 201 when new and 204 when it replaced a file. A body
/// cut short or a full disk answers 507 and leaves nothing. Without such a stream (uploads
/// and writes off) 405, naming what is accepted. A Mac's side file: 201, nothing kept.
void FinishUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo);

/// Marks an open file as uploaded; false where the file system keeps no mark and the name's
/// type can run script.
bool MarkUploadedFile(int File, const std::string& Name);

/// Makes the new file of an upload in the writer and marks it as uploaded. Where the file
/// system keeps no mark, a type that can run script is refused (false, errno ENOTSUP): it
/// could never be told from the owner's own pages. False with errno set otherwise.
bool CreateUploadedFile(TWholeFileWriter& File, const std::string& Name);

/// Names an uploaded file without ever replacing one: `Name`, or the first free one of
/// "name (1).ext", "name (2).ext", ...; a `Reserved` name, and a page the server shows by its
/// name (index.html, 404.html, in any case), is passed over as a taken one. Empty on failure.
std::string PublishUploadedFile(TWholeFileWriter& File, const std::string& Name,
                                const std::vector<std::string>& Reserved);
