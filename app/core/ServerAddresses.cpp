#include "ServerAddresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::string AddressUrl(const std::string& Address, int Port) {
  bool IPv6 = Address.find(':') != std::string::npos;
  return "http://" + (IPv6 ? "[" + Address + "]" : Address) + ":" + std::to_string(Port) + "/";
}

std::string LoopbackUrl(int Port) { return AddressUrl("127.0.0.1", Port); }

std::vector<std::string> NetworkAddressUrls(int Port, bool IPv6) {
  ifaddrs* List = nullptr;
  if (::getifaddrs(&List) != 0) return {};
  std::vector<std::string> V4, V6;
  for (ifaddrs* I = List; I; I = I->ifa_next) {
    if (!I->ifa_addr || !(I->ifa_flags & IFF_UP) || (I->ifa_flags & IFF_LOOPBACK)) continue;
    char Text[INET6_ADDRSTRLEN] = {};
    if (I->ifa_addr->sa_family == AF_INET) {
      auto* A = reinterpret_cast<const sockaddr_in*>(I->ifa_addr);
      if (::inet_ntop(AF_INET, &A->sin_addr, Text, sizeof Text)) V4.push_back(Text);
    } else if (I->ifa_addr->sa_family == AF_INET6 && IPv6) {
      auto* A = reinterpret_cast<const sockaddr_in6*>(I->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&A->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&A->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &A->sin6_addr, Text, sizeof Text)) V6.push_back(Text);
    }
  }
  ::freeifaddrs(List);
  std::vector<std::string> Urls;
  for (const auto* Group : {&V4, &V6})
    for (const std::string& A : *Group) {
      std::string Url = AddressUrl(A, Port);
      if (std::find(Urls.begin(), Urls.end(), Url) == Urls.end()) Urls.push_back(Url);
    }
  return Urls;
}
