/*
 * Brings host names from requests, settings and certificates into one compared form and decides
 * which of them a server answers. HostNameOf does the parsing; AllowedHostName, SplitHostNames and
 * THostCheck build on it, so names from different sources can be compared as plain strings.
 * ForThisMachine gathers names and the constructor reduces them to Own, which stays unchanged
 * afterwards. Answers then tests a Host value against literals, localhost, Own and the caller's
 * list.
 */
#include "HostNames.h"

#include "IdGlobal.h"
#include "TlsContext.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <unistd.h>

namespace {

// Capitals are refused, so text has to be lowered first, as HostNameOf does.
bool IsNameChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '_';
}

/// A DNS name in lower case without a trailing dot: labels of letters, digits, '-' and '_',
/// none empty, longer than 63 or beginning or ending with '-', 253 at most in all.
bool IsDnsName(std::string_view Name) {
  if (Name.empty() || Name.size() > 253) return false;
  size_t Begin = 0;
  // Begin may equal the size so that a final dot still yields its empty label: "a." is refused in
  // the second round.
  while (Begin <= Name.size()) {
    size_t End = Name.find('.', Begin);
    if (End == std::string_view::npos) End = Name.size();
    const std::string_view Label = Name.substr(Begin, End - Begin);
    if (Label.empty() || Label.size() > 63 || Label.front() == '-' || Label.back() == '-') return false;
    if (!std::all_of(Label.begin(), Label.end(), IsNameChar)) return false;
    Begin = End + 1;
  }
  return true;
}

bool IsIPv4(const std::string& Name) {
  in_addr A{};
  return ::inet_pton(AF_INET, Name.c_str(), &A) == 1;
}

/// "[...]" holding an IPv6 address, with or without a zone ("%25eth0", as a URL writes it).
bool IsBracketedIPv6(std::string_view Name) {
  // The shortest literal is "[::]", four characters.
  if (Name.size() < 4 || Name.front() != '[' || Name.back() != ']') return false;
  std::string_view Address = Name.substr(1, Name.size() - 2);
  if (const size_t Zone = Address.find('%'); Zone != std::string_view::npos) {
    const std::string_view Id = Address.substr(Zone + 1);
    const auto ZoneChar = [](char C) { return IsNameChar(C) || C == '.' || C == '%' || C == '~'; };
    if (Id.empty() || !std::all_of(Id.begin(), Id.end(), ZoneChar)) return false;
    // inet_pton() takes no zone, so it is checked apart and cut off: "[fe80::1%25eth0]" leaves
    // "fe80::1".
    Address = Address.substr(0, Zone);
  }
  in6_addr A{};
  return ::inet_pton(AF_INET6, std::string(Address).c_str(), &A) == 1;
}

bool IsPort(std::string_view Text) {
  // An empty port is allowed in an authority, and means the scheme's own.
  if (Text.size() > 5) return false;
  // At most five digits get here, so Value stays within 99999 and cannot overflow; 65536 is
  // refused by the last test.
  unsigned Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + unsigned(C - '0');
  }
  return Value <= 65535;
}

bool IsLocalhost(std::string_view Name) { return Name == "localhost" || Name.ends_with(".localhost"); }

/// Whether `Name` is the certificate's `Pattern`: equal, or "*.rest" and Name one label
/// before "rest".
bool MatchesName(std::string_view Pattern, std::string_view Name) {
  if (Pattern == Name) return true;
  if (!Pattern.starts_with("*.")) return false;
  // Only the first label is dropped. For "*.example.org", "a.example.org" leaves "example.org" and
  // matches; "a.b.example.org" leaves "b.example.org" and does not, nor does "example.org" itself.
  const size_t Dot = Name.find('.');
  return Dot != std::string_view::npos && Dot > 0 && Name.substr(Dot + 1) == Pattern.substr(2);
}

} // namespace

void AddHostNameOnce(std::vector<std::string>& Names, std::string Name) {
  if (!Name.empty() && std::find(Names.begin(), Names.end(), Name) == Names.end()) Names.push_back(std::move(Name));
}

// A leading bracket is enough here because the name is expected in compared form, where HostNameOf
// has already checked the address inside.
bool IsIpLiteral(const std::string& Name) { return (!Name.empty() && Name.front() == '[') || IsIPv4(Name); }

std::optional<std::string> HostNameOf(std::string_view Value) {
  std::string Host = LowerCase(std::string(Value));
  if (Host.empty()) return Host;
  if (Host.front() == '[') {
    const size_t Close = Host.find(']');
    if (Close == std::string::npos) return std::nullopt;
    const std::string_view After = std::string_view(Host).substr(Close + 1);
    if (!After.empty() && (After.front() != ':' || !IsPort(After.substr(1)))) return std::nullopt;
    // After is a view into Host, so the port is checked before this cut. "[::1]:8080" becomes
    // "[::1]".
    Host.resize(Close + 1);
    if (!IsBracketedIPv6(Host)) return std::nullopt;
    return Host;
  }
  // The first colon starts the port, so an IPv6 address without brackets fails: "::1" leaves ":1",
  // which is no port. IPv4 needs no branch of its own, as its digits and dots pass IsDnsName.
  if (const size_t Colon = Host.find(':'); Colon != std::string::npos) {
    if (!IsPort(std::string_view(Host).substr(Colon + 1))) return std::nullopt;
    Host.resize(Colon);
  }
  // One dot goes: "example.org." passes, while "a.." keeps an empty label and is refused.
  if (Host.size() > 1 && Host.back() == '.') Host.pop_back();
  if (!IsDnsName(Host)) return std::nullopt;
  return Host;
}

std::optional<std::string> AllowedHostName(std::string_view Text) {
  if (Text.empty()) return std::nullopt;
  // A port belongs to the listener, not to the name.
  const bool HasPort = Text.front() == '[' ? !Text.ends_with(']') : Text.find(':') != std::string_view::npos;
  // "[::1]" passes because it ends with its bracket; "[::1]:80" does not. Elsewhere a colon is
  // enough to refuse, even with no digits after it.
  if (HasPort) return std::nullopt;
  std::optional<std::string> Name = HostNameOf(Text);
  if (!Name || Name->empty()) return std::nullopt;
  return Name;
}

std::vector<std::string> SplitHostNames(std::string_view Value) {
  std::vector<std::string> Names;
  size_t Begin = 0;
  while (Begin <= Value.size()) {
    size_t End = Value.find_first_of(", \t", Begin);
    if (End == std::string_view::npos) End = Value.size();
    // Separators in a row give empty pieces, which AllowedHostName refuses: "a, b" splits into
    // "a", "" and "b", and two names remain.
    if (auto Name = AllowedHostName(Value.substr(Begin, End - Begin))) AddHostNameOnce(Names, *Name);
    Begin = End + 1;
  }
  return Names;
}

THostCheck::THostCheck(std::vector<std::string> OwnNames) {
  for (const std::string& Text : OwnNames) {
    // The certificate's wildcard is taken as it stands: "*" is no label of a Host.
    if (Text.starts_with("*.")) {
      // Only the part after "*." can be brought into compared form, and the prefix is put back for
      // MatchesName: "*.Example.org." is kept as "*.example.org".
      if (auto Rest = HostNameOf(Text.substr(2)); Rest && !Rest->empty()) AddHostNameOnce(Own, "*." + *Rest);
    } else if (auto Name = HostNameOf(Text); Name) {
      AddHostNameOnce(Own, *Name);
    }
  }
}

THostCheck THostCheck::ForThisMachine(const TTlsContext* Tls) {
  std::vector<std::string> Names;
  char Buffer[HOST_NAME_MAX + 1] = {};
  // The call is told one byte less than the buffer has, so the last zero stays as terminator even
  // if a long name is cut.
  if (::gethostname(Buffer, sizeof Buffer - 1) == 0 && Buffer[0]) {
    const std::string Full = Buffer;
    // Without a dot, First equals Full; the constructor drops the repeat.
    const std::string First = Full.substr(0, Full.find('.'));
    // mDNS answers the first label under .local, whatever the full name is.
    for (const std::string& Name : {Full, First, First + ".local"}) Names.push_back(Name);
  }
  if (Tls)
    for (const std::string& Name : Tls->HostNames()) Names.push_back(Name);
  return THostCheck(std::move(Names));
}

bool THostCheck::Answers(std::string_view Value, const std::vector<std::string>& Allowed) const {
  const std::optional<std::string> Name = HostNameOf(Value);
  if (!Name) return false;
  if (Name->empty() || Name->front() == '[' || IsIpLiteral(*Name) || IsLocalhost(*Name)) return true;
  for (const std::string& Pattern : Own)
    if (MatchesName(Pattern, *Name)) return true;
  // Wildcards work for Own only; an entry of Allowed must equal the whole name.
  return std::find(Allowed.begin(), Allowed.end(), *Name) != Allowed.end();
}
