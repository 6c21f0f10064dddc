// The entity tag of a file, the one value GET, HEAD and PROPFIND send for it, and the
// If-Match / If-None-Match conditions read against it (GET and HEAD here, PUT in the
// upload door). Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

class TIdHTTPRequestInfo;

/// A strong tag, quotes included, from the file's device, inode, size and modification time
/// to the nanosecond: a file replaced or changed in any byte count or time gets a new one.
std::string EntityTagOf(const struct stat& St);

/// Whether a list of entity tags as If-Match or If-None-Match carry it ("*" or tags separated
/// by commas) names `Tag`. `Strong`: weak tags (W/"...") never match (If-Match, If-Range);
/// otherwise they are compared without their W/ (If-None-Match). "*" matches when `Exists`.
/// A malformed list matches nothing.
bool TagListMatches(std::string_view List, const std::string& Tag, bool Strong, bool Exists);

/// What the request's entity-tag conditions say about the resource whose tag is `Tag`
/// (empty when nothing exists at its path).
enum class TTagCondition {
  Proceed,
  /// If-None-Match matched on a GET or HEAD: 304, and If-Modified-Since is not asked.
  NotModified,
  /// If-Match did not match, or If-None-Match matched on a method that changes: 412.
  Failed,
};
/// If-Match first (RFC 9110 13.2.2), then If-None-Match; `Safe` for GET and HEAD. Several
/// lines of one header count as one list.
TTagCondition CheckTagConditions(const TIdHTTPRequestInfo& Request, const std::string& Tag, bool Safe);

/// Whether the request carries If-None-Match (which then decides instead of If-Modified-Since).
bool HasIfNoneMatch(const TIdHTTPRequestInfo& Request);
