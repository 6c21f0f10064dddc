// Answers for a folder below the root: its listing page, or the whole folder as a .zip when
// the query is "zip". Both are bodies made while they are sent (the record's producer).
#pragma once

#include <functional>
#include <string>

class TAddressSlots;
class TServerState;
struct TServingOptions;
struct TListingOptions;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

/// Whether the request asks for the folder as an archive rather than its listing: the query
/// "zip", which no file name can take since the query never reaches the file system.
/// Also "zip" with the members chosen on the page ("zip&sel=NAME...").
bool WantsArchive(const TIdHTTPRequestInfo& ARequestInfo);
/// Whether the request asks for a search below the folder ("buscar=TEXT").
bool WantsSearch(const TIdHTTPRequestInfo& ARequestInfo);

/// The places one client address has for folder listings being made or sent (the page, and
/// a file manager's multistatus of a folder's members): a slow reader holds its place until
/// its body is out. Past them, after a second's wait: 503 with this Retry-After.
TAddressSlots& ListingSlots();
inline constexpr int FolderBusyRetryAfter = 5;

/// `Folder` is the folder on disk (below `Root`, both lexically normal) and `Document` its
/// path below the root; `Serving` the request's own serving options. Sets the header fields
/// and the record's body producer, which writes the page or the archive when the request
/// cycle sends the body (never for HEAD). The listing's folder is opened first: one that
/// cannot be opened raises EFOpenError naming the document as requested (the cycle answers
/// 500), HEAD as GET. One client address makes or sends at most four listings and four
/// archives at once, each holding its place until its body is out; past that, after a
/// second's wait for one to end, the answer is 503 with Retry-After and the connection
/// closed. `Shape` changes the listing's options last (a share link's page).
void AnswerFolder(TServerState& State, const TServingOptions& Serving, const TIdHTTPRequestInfo& ARequestInfo,
                  TIdHTTPResponseInfo& AResponseInfo, const std::string& Root, const std::string& Folder,
                  const std::string& Document, const std::function<void(TListingOptions&)>& Shape = {});
