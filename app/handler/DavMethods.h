// The methods a file manager speaks besides GET and PUT (OPTIONS, PROPFIND, PROPPATCH, MKCOL,
// DELETE, COPY, MOVE, LOCK, UNLOCK): one door that gives each the history lines, the access
// check and GET's rules, lets the writing ones through only while writes are on and only
// from this server's own pages, then hands the request to its unit (DavProps, DavTree,
// DavLocks). Plain functions; connection threads, several at once.
#pragma once

#include "ServerState.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

/// One file-manager request as its unit sees it: what it came with and what it answers, the
/// serving options and the root as this request reads them (once).
struct TDavRequest {
  TServerState& State;
  TIdHTTPRequestInfo& Request;
  TIdHTTPResponseInfo& Response;
  std::shared_ptr<const TServingOptions> Serving;
  /// The root folder as served: absolute, normal, no trailing slash.
  std::string Root;

  /// The body the engine read (an XML body of a few KiB at most); empty when none came.
  const std::string& Body() const;
  /// A request header's value, empty when absent.
  std::string Header(std::string_view Name) const;
};

/// The methods answered now, for Allow: GET, HEAD, OPTIONS and PROPFIND always; PUT while
/// uploads or writes are on; the writing methods while writes are on.
std::string AllowedMethods(const TServingOptions& Serving);

/// The file-manager methods this door serves, in upper case.
std::vector<std::string_view> DavMethodNames();

/// Whether the request's method is one of the file-manager methods this door serves.
bool IsDavMethod(const TIdHTTPRequestInfo& ARequestInfo);

/// Whether the method changes the share (PROPPATCH, MKCOL, DELETE, COPY, MOVE, LOCK, UNLOCK).
bool IsDavWrite(std::string_view Method);

/// Serves a file-manager method (IsDavMethod): history lines, the access check (which answers
/// a writing method 405 while writes are off and no rule of the user gives it), then
/// OPTIONS here and every other method in its unit. A writing method sent by a page of
/// another origin (its Origin header is not this server): 403, so a web page cannot write
/// through the visitor's browser.
void ServeDavRequest(TServerState& State, TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                     TIdHTTPResponseInfo& AResponseInfo);

/// Whether the request may change the share as far as its Origin says: none (not a browser's
/// page), or exactly the scheme and the Host the request was sent to.
bool OriginIsOurs(const TIdHTTPRequestInfo& ARequestInfo);

/// A short answer with a Spanish text (text/plain, UTF-8), for refusals.
void AnswerDavText(TIdHTTPResponseInfo& AResponseInfo, int Status, std::string_view Text);
