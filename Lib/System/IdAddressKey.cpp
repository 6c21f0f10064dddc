#include "IdAddressKey.h"

#include <arpa/inet.h>

#include <cstring>

std::string AddressKey(std::string_view ClientAddress) {
  // The cut keeps a garbage text from making a key of any length; no address is that long.
  std::string Text(ClientAddress.substr(0, 64));
  if (size_t Zone = Text.find('%'); Zone != std::string::npos) Text.resize(Zone);
  in_addr Four{};
  if (::inet_pton(AF_INET, Text.c_str(), &Four) == 1) return Text;
  in6_addr Six{};
  if (::inet_pton(AF_INET6, Text.c_str(), &Six) != 1) return Text;
  char Out[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&Six)) {
    std::memcpy(&Four, Six.s6_addr + 12, 4);
    return ::inet_ntop(AF_INET, &Four, Out, sizeof Out) ? std::string(Out) : Text;
  }
  std::memset(Six.s6_addr + 8, 0, 8);
  return ::inet_ntop(AF_INET6, &Six, Out, sizeof Out) ? std::string(Out) + "/64" : Text;
}
