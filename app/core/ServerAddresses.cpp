/*
 * Reads the addresses of the network interfaces that are up and turns them into URLs to show and
 * names for a certificate. InterfaceAddresses asks the system and marks each address once;
 * AddressesToShow then filters by those marks alone. NetworkAddressUrls and CertificateNames both
 * go through that filter, so a change to it reaches both lists. The remaining functions only build
 * or reorder strings.
 */
#include "ServerAddresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <set>

namespace {

/// The kernel's temporary (privacy) IPv6 addresses, as 16 bytes each.
std::set<std::string> TemporaryIPv6() {
  constexpr unsigned TemporaryFlag = 0x01;   // IFA_F_TEMPORARY
  std::set<std::string> Out;
  std::ifstream In("/proc/net/if_inet6");
  std::string Hex, Index, Prefix, Scope, Flags, Name;
  // Without the file the first read fails, the set stays empty and no address is marked temporary.
  while (In >> Hex >> Index >> Prefix >> Scope >> Flags >> Name) {
    if (Hex.size() != 32 || !(std::strtoul(Flags.c_str(), nullptr, 16) & TemporaryFlag)) continue;
    std::string Bytes;
    // Two hex digits make one byte, in network order: "fe80..." starts with 0xFE, 0x80.
    // InterfaceAddresses looks up the raw sin6_addr, so the layouts must match.
    for (size_t I = 0; I < 32; I += 2)
      Bytes += static_cast<char>(std::strtoul(Hex.substr(I, 2).c_str(), nullptr, 16));
    Out.insert(Bytes);
  }
  return Out;
}

/// A host name a certificate can carry as a DNS name.
bool UsableHostName(const std::string& AName) {
  if (AName.empty() || AName.size() > 253 || AName.front() == '.' || AName.front() == '-' || AName.back() == '.')
    return false;
  if (AName.find("..") != std::string::npos) return false;
  bool Letter = false;
  for (char C : AName) {
    const bool Alpha = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '-';
    if (!Alpha && !(C >= '0' && C <= '9') && C != '.') return false;
    Letter = Letter || Alpha;
  }
  return Letter;
}

// A linear search keeps the order of insertion, which the callers rely on.
void AddOnce(std::vector<std::string>& Names, std::string Name) {
  if (std::find(Names.begin(), Names.end(), Name) == Names.end()) Names.push_back(std::move(Name));
}

} // namespace

std::vector<TInterfaceAddress> InterfaceAddresses() {
  ifaddrs* List = nullptr;
  if (::getifaddrs(&List) != 0) return {};
  const std::set<std::string> Temporary = TemporaryIPv6();
  std::vector<TInterfaceAddress> Out;
  for (ifaddrs* I = List; I; I = I->ifa_next) {
    // An interface may come without an address, so the null test must precede any look at
    // sa_family.
    if (!I->ifa_addr || !(I->ifa_flags & IFF_UP)) continue;
    TInterfaceAddress A;
    A.Loopback = (I->ifa_flags & IFF_LOOPBACK) != 0;
    char Text[INET6_ADDRSTRLEN] = {};
    if (I->ifa_addr->sa_family == AF_INET) {
      const auto* In4 = reinterpret_cast<const sockaddr_in*>(I->ifa_addr);
      if (!::inet_ntop(AF_INET, &In4->sin_addr, Text, sizeof Text)) continue;
    } else if (I->ifa_addr->sa_family == AF_INET6) {
      const auto* In6 = reinterpret_cast<const sockaddr_in6*>(I->ifa_addr);
      if (!::inet_ntop(AF_INET6, &In6->sin6_addr, Text, sizeof Text)) continue;
      A.IPv6 = true;
      A.Loopback = A.Loopback || IN6_IS_ADDR_LOOPBACK(&In6->sin6_addr);
      A.LinkLocal = IN6_IS_ADDR_LINKLOCAL(&In6->sin6_addr);
      // The length is given because the address may contain zero bytes.
      A.Temporary = Temporary.count(std::string(reinterpret_cast<const char*>(&In6->sin6_addr), 16)) != 0;
    } else {
      continue;
    }
    A.Text = Text;
    Out.push_back(std::move(A));
  }
  ::freeifaddrs(List);
  return Out;
}

std::vector<std::string> AddressesToShow(const std::vector<TInterfaceAddress>& Addresses, bool IPv6) {
  std::vector<std::string> Out;
  // One pass per family puts IPv4 first whatever the system's order.
  for (bool Family : {false, true}) {
    if (Family && !IPv6) break;
    for (const TInterfaceAddress& A : Addresses)
      if (A.IPv6 == Family && !A.Loopback && !A.LinkLocal && !A.Temporary) AddOnce(Out, A.Text);
  }
  return Out;
}

std::vector<std::string> CertificateNames(const std::vector<TInterfaceAddress>& Addresses, const std::string& HostName) {
  std::vector<std::string> Names;
  // "box.lan" gives "box.lan" and "box.local"; a name without a dot is its own first label.
  if (UsableHostName(HostName)) {
    Names.push_back(HostName);
    // The name the local network knows the machine by while the share is announced.
    AddOnce(Names, HostName.substr(0, HostName.find('.')) + ".local");
  }
  AddOnce(Names, "localhost");
  // The filter drops loopback addresses, so the two fixed ones follow by hand.
  for (std::string& A : AddressesToShow(Addresses, true)) AddOnce(Names, std::move(A));
  AddOnce(Names, "127.0.0.1");
  AddOnce(Names, "::1");
  return Names;
}

std::string AddressUrl(const std::string& Address, int Port) {
  bool IPv6 = Address.find(':') != std::string::npos;
  return "http://" + (IPv6 ? "[" + Address + "]" : Address) + ":" + std::to_string(Port) + "/";
}

std::string FileManagerUrl(const std::string& WebUrl) {
  if (WebUrl.starts_with("http://")) return "dav" + WebUrl.substr(4);
  if (WebUrl.starts_with("https://")) return "davs" + WebUrl.substr(5);
  return WebUrl;
}

void PutAnnouncedFirst(std::vector<std::string>& Urls, const std::string& HostName, int Port) {
  if (HostName.empty()) return;
  std::string Url = AddressUrl(HostName, Port);
  // Erasing before inserting moves a URL already listed to the front instead of repeating it.
  std::erase(Urls, Url);
  Urls.insert(Urls.begin(), std::move(Url));
}

std::string LoopbackUrl(int Port) { return AddressUrl("127.0.0.1", Port); }

std::vector<std::string> NetworkAddressUrls(int Port, bool IPv6,
                                            const std::function<std::vector<TInterfaceAddress>()>& Source) {
  std::vector<std::string> Urls;
  for (const std::string& A : AddressesToShow(Source(), IPv6)) Urls.push_back(AddressUrl(A, Port));
  return Urls;
}
