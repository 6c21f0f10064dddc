// The machine's addresses, read from the system in one place, and the two uses made of them:
// the URLs a browser can open while the server listens, and the names a made certificate
// covers. Both filters are pure, so every URL shown is one the made certificate covers.
#pragma once

#include <functional>
#include <string>
#include <vector>

/// One address of an up interface, as the system lists it.
struct TInterfaceAddress {
  std::string Text;  // "192.168.1.5", "2001:db8::5"
  bool IPv6 = false;
  bool Loopback = false;   // the interface's or the address's own
  bool LinkLocal = false;  // fe80::/10: a browser cannot open it without a zone
  bool Temporary = false;  // a privacy address the kernel replaces within hours
};

/// The addresses of the up interfaces, in the system's order.
std::vector<TInterfaceAddress> InterfaceAddresses();

/// The addresses worth showing: neither loopback, link-local nor temporary, each once, IPv4
/// first; IPv6 only when `IPv6` is set.
std::vector<std::string> AddressesToShow(const std::vector<TInterfaceAddress>& Addresses, bool IPv6);

/// What a made certificate covers: the host name when it is a usable DNS name and its first
/// label with ".local" (the announced name), "localhost",
/// every address AddressesToShow gives with IPv6 on, then "127.0.0.1" and "::1"; each once.
std::vector<std::string> CertificateNames(const std::vector<TInterfaceAddress>& Addresses, const std::string& HostName);

/// "http://ADDRESS:PORT/", with brackets around an IPv6 address.
std::string AddressUrl(const std::string& Address, int Port);

/// One URL per address to show, from `Source` (the system's list unless a test gives one).
std::vector<std::string> NetworkAddressUrls(int Port, bool IPv6,
                                            const std::function<std::vector<TInterfaceAddress>()>& Source =
                                                InterfaceAddresses);

/// The address a file manager connects to for a browser's address: dav:// for http://,
/// davs:// for https://; any other text as it is.
std::string FileManagerUrl(const std::string& WebUrl);

/// `Urls` with "http://HOSTNAME:PORT/" first, for the name the network knows this machine by
/// while the share is announced; as they are for an empty `HostName`.
void PutAnnouncedFirst(std::vector<std::string>& Urls, const std::string& HostName, int Port);

/// "http://127.0.0.1:PORT/".
std::string LoopbackUrl(int Port);
