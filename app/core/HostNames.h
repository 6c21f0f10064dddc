// Host names as the owner writes them and as a request's Host carries them, in one compared
// form. Plain functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TTlsContext;

/// The Host value `Value` as compared: the name without its port, in lower case, without one
/// trailing dot; an IPv6 literal keeps its brackets. Empty for an empty value; nullopt when the
/// value is not a host (a bad character, an empty label, a port that is not a number, an IPv6
/// literal without brackets).
std::optional<std::string> HostNameOf(std::string_view Value);

/// `Text` as a name of the allowed list (--allow-host, the settings key) takes it; nullopt
/// when it is no host name or IP literal.
std::optional<std::string> AllowedHostName(std::string_view Text);

/// The names in one value of the settings key: separated by commas (never part of a host
/// name) and blanks; a text that is no name is left out.
std::vector<std::string> SplitHostNames(std::string_view Value);

/// Whether a name in compared form is an IP literal (IPv4, or IPv6 in brackets).
bool IsIpLiteral(const std::string& Name);

/// Appends `Name` unless it is empty or already there.
void AddHostNameOnce(std::vector<std::string>& Names, std::string Name);

/// Which Host names the server answers: made at the server's start on the owner's thread,
/// then read by connection threads, immutable.
class THostCheck {
public:
  /// Answers IP literals and localhost, and the names of `OwnNames` (any form HostNameOf
  /// takes; a certificate's "*.example.org" stands for any one label before "example.org").
  explicit THostCheck(std::vector<std::string> OwnNames = {});

  /// This machine's names (gethostname(), its first label, and each with ".local"), with the
  /// names of the certificate of `Tls` when given: its subject alternative DNS names and
  /// common name.
  static THostCheck ForThisMachine(const TTlsContext* Tls);

  /// Whether a request with Host `Value` is answered; a missing or empty Host is (an HTTP/1.0
  /// client sends none). `Allowed` holds the owner's names, in the form HostNameOf gives.
  bool Answers(std::string_view Value, const std::vector<std::string>& Allowed) const;

  /// The names besides IP literals and localhost, in the order given, without repeats.
  const std::vector<std::string>& OwnNames() const { return Own; }

private:
  std::vector<std::string> Own;
};
