// Host names as the owner writes them and as a request's Host carries them, in one compared
// form. Plain functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
