/*
 * Builds a file's entity tag from its stat data and evaluates If-Match and If-None-Match against
 * it. CheckTagConditions joins the lines of each header into one list, which TagListMatches parses
 * and compares with the tag.
 */
#include "EntityTag.h"

#include "IdHTTPHeaderInfo.h"

#include <cstdio>
#include <vector>

namespace {

std::string_view TrimSpace(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  return Text;
}

/// Every line of the header joined as one list; false when the header is absent.
bool HeaderList(const TIdHTTPRequestInfo& Request, std::string_view Name, std::string& List) {
  std::vector<std::string> Values;
  Request.RawHeaders.CollectValues(Name, &Values);
  if (Values.empty()) return false;
  List.clear();
  for (const std::string& V : Values) {
    if (!List.empty()) List += ',';
    List += V;
  }
  return true;
}

} // namespace

std::string EntityTagOf(const struct stat& St) {
  char Text[96];
  // Device 2049, inode 255, size 4096 and a time of 16 seconds sharp give "801-ff-1000-10.0"
  // within the quotes.
  std::snprintf(Text, sizeof Text, "\"%llx-%llx-%llx-%llx.%lx\"", (unsigned long long)St.st_dev,
                (unsigned long long)St.st_ino, (unsigned long long)St.st_size,
                (unsigned long long)St.st_mtim.tv_sec, (unsigned long)St.st_mtim.tv_nsec);
  return Text;
}

bool TagListMatches(std::string_view List, const std::string& Tag, bool Strong, bool Exists) {
  List = TrimSpace(List);
  if (List == "*") return Exists;
  // An empty tag means there is no file, so no listed tag can match.
  if (Tag.empty()) return false;
  bool Matched = false;
  while (!List.empty()) {
    List = TrimSpace(List);
    if (List.empty()) break;
    if (List.front() == ',') {
      List.remove_prefix(1);
      continue;
    }
    bool Weak = false;
    if (List.starts_with("W/")) {
      Weak = true;
      List.remove_prefix(2);
    }
    if (List.empty() || List.front() != '"') return false;
    const size_t Close = List.find('"', 1);
    if (Close == std::string_view::npos) return false;
    const std::string_view One = List.substr(0, Close + 1);
    // The loop goes on after a match because a malformed rest voids the whole list: "a", b matches
    // nothing, even for the tag "a".
    if (One == Tag && !(Weak && Strong)) Matched = true;
    List.remove_prefix(Close + 1);
    List = TrimSpace(List);
    if (!List.empty() && List.front() != ',') return false;
  }
  return Matched;
}

TTagCondition CheckTagConditions(const TIdHTTPRequestInfo& Request, const std::string& Tag, bool Safe) {
  std::string List;
  // An absent header sets no condition. If-Match with "*" fails when Tag is empty, as nothing
  // exists there.
  if (HeaderList(Request, "If-Match", List) && !TagListMatches(List, Tag, /*Strong=*/true, !Tag.empty()))
    return TTagCondition::Failed;
  if (HeaderList(Request, "If-None-Match", List) && TagListMatches(List, Tag, /*Strong=*/false, !Tag.empty()))
    return Safe ? TTagCondition::NotModified : TTagCondition::Failed;
  return TTagCondition::Proceed;
}

bool HasIfNoneMatch(const TIdHTTPRequestInfo& Request) { return Request.RawHeaders.IndexOfHeader("If-None-Match") >= 0; }
