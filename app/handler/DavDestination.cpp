/*
 * Turns a header value into a decoded path or a refusal status. An absolute URL first has its
 * authority put to Ours and its port compared with that of Host; what follows the authority is
 * then treated like a value that began as a path. Query and fragment are cut before decoding, so
 * an escaped "%3F" stays part of the name.
 */
#include "DavDestination.h"

#include <optional>

namespace {

/// The port of an authority ("host", "host:port", "[v6]:port"), `Default` when it names
/// none; nullopt when the port is no number.
std::optional<unsigned> PortOf(std::string_view Authority, unsigned Default) {
  const size_t Bracket = Authority.rfind(']');
  const size_t Colon = Authority.rfind(':');
  // A colon inside the brackets belongs to the IPv6 address: "[::1]" gets Default, "[::1]:8080"
  // gives 8080.
  if (Colon == std::string_view::npos || (Bracket != std::string_view::npos && Colon < Bracket)) return Default;
  const std::string_view Digits = Authority.substr(Colon + 1);
  if (Digits.empty()) return Default;
  // Five digits reach at most 99999, so the sum below cannot overflow.
  if (Digits.size() > 5 || Digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned Port = 0;
  for (char C : Digits) Port = Port * 10 + unsigned(C - '0');
  return Port;
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

TDavDestination Refused(int Status) { return {Status, {}}; }

} // namespace

TDavDestination ParseDestination(std::string_view Value, std::string_view Host,
                                 const std::function<bool(std::string_view)>& Ours) {
  std::string_view Rest = Value;
  if (Rest.starts_with("http://") || Rest.starts_with("https://")) {
    const unsigned DefaultPort = Rest.starts_with("https") ? 443 : 80;
    Rest.remove_prefix(Rest.find("//") + 2);
    const size_t Slash = Rest.find('/');
    const std::string_view Authority = Rest.substr(0, Slash);
    if (Authority.empty() || Authority.find('@') != std::string_view::npos || !Ours(Authority)) return Refused(502);
    // Another port of this machine is another server.
    const std::optional<unsigned> Port = PortOf(Authority, DefaultPort);
    if (!Port) return Refused(400);
    if (Port != PortOf(Host, DefaultPort)) return Refused(502);
    Rest = Slash == std::string_view::npos ? std::string_view("/") : Rest.substr(Slash);
  }
  if (!Rest.starts_with('/')) return Refused(400);
  Rest = Rest.substr(0, Rest.find_first_of("?#"));
  TDavDestination Out;
  Out.Document.reserve(Rest.size());
  for (size_t I = 0; I < Rest.size(); ++I) {
    if (Rest[I] != '%') {
      Out.Document += Rest[I];
      continue;
    }
    if (I + 2 >= Rest.size() || HexValue(Rest[I + 1]) < 0 || HexValue(Rest[I + 2]) < 0) return Refused(400);
    const char C = char(HexValue(Rest[I + 1]) * 16 + HexValue(Rest[I + 2]));
    if (C == '\0') return Refused(400);
    Out.Document += C;
    I += 2;
  }
  // The loop refuses an escaped NUL; this catches one that stood raw in the value.
  if (Out.Document.find('\0') != std::string::npos) return Refused(400);
  return Out;
}
