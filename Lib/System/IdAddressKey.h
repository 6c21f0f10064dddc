// The one rule for telling client machines apart: every per-address budget (connections,
// failed logins, places in the login queue) counts under this key. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

/// The text a client address is counted under: IPv4 as is (also when mapped into IPv6, so
/// both spellings of one machine count together), IPv6 by its first 64 bits written as
/// "prefix::/64" (one machine commonly holds a whole /64 and picks new addresses in it at
/// will), a zone ("%eth0") left out. Anything else is its own key, cut to 64 characters.
std::string AddressKey(std::string_view ClientAddress);
