// The one reader of HTTP answers as they come off the wire, for every test that looks at one.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// An HTTP answer split into its parts.
struct THttpAnswer {
  int Status = 0;                               // 0 when no status line came
  std::string StatusLine;
  std::string HeaderBlock;                      // status line to the empty line, both included
  std::vector<std::pair<std::string, std::string>> Lines;  // header lines in order, names as sent
  std::map<std::string, std::string> Headers;   // names lower-cased; the last line of a name
  std::string Body;

  bool Has(const std::string& Name) const { return Headers.count(Name) > 0; }
  /// The value by lower-case name; empty when absent.
  std::string Header(const std::string& Name) const {
    auto It = Headers.find(Name);
    return It == Headers.end() ? std::string() : It->second;
  }
  /// How many lines carry exactly this name (case as sent).
  int Count(const std::string& Name) const;
};

/// Splits "status line, header lines, blank line, body"; interim answers (100 Continue) before
/// the real one are passed over.
THttpAnswer ParseAnswer(const std::string& Raw);

} // namespace testsupport
