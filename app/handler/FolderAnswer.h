// Answers for a folder below the root: its listing page, or the whole folder as a .zip when
// the query is "zip". Both are written to the connection in pieces as they are made.
#pragma once

#include <string>

class TServerState;
class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

/// Whether the request asks for the folder as an archive rather than its listing: the query
/// "zip", which no file name can take since the query never reaches the file system.
bool WantsArchive(const TIdHTTPRequestInfo& ARequestInfo);

/// `Folder` is the folder on disk (below `Root`, both lexically normal) and `Document` its
/// path below the root. Without a connection (AContext null) the listing goes into
/// ContentText and the archive into ContentStream; with one, the handler sends the header
/// block itself (no Content-Length, connection closed after) and then the body unless the
/// request is HEAD. One client address makes or sends at most four listings and four
/// archives at once; past that, after a second's wait for one to end, the answer is 503 with
/// Retry-After and the connection closed.
void AnswerFolder(TServerState& State, TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                  TIdHTTPResponseInfo& AResponseInfo, const std::string& Root, const std::string& Folder,
                  const std::string& Document);
