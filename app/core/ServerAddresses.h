// The addresses a browser can open while the server listens: http://ADDRESS:PORT/ for each
// address of an up, non-loopback interface (IPv6 in brackets). Reads the system's interface
// list at each call; any thread.
#pragma once

#include <string>
#include <vector>

/// "http://ADDRESS:PORT/", with brackets around an IPv6 address.
std::string AddressUrl(const std::string& Address, int Port);

/// One URL per distinct address of the up, non-loopback interfaces, IPv4 first, in the
/// system's interface order; IPv6 only when `IPv6` is set. IPv6 link-local addresses are
/// left out: a browser cannot open them without a zone.
std::vector<std::string> NetworkAddressUrls(int Port, bool IPv6);

/// "http://127.0.0.1:PORT/".
std::string LoopbackUrl(int Port);
