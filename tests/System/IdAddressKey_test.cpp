#include "IdAddressKey.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct KeyCase {
  std::string Address;
  std::string Key;
};

class AddressKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(AddressKeys, CountOneMachineUnderOneKey) { EXPECT_EQ(AddressKey(GetParam().Address), GetParam().Key); }

INSTANTIATE_TEST_SUITE_P(Rows, AddressKeys, ::testing::Values(
  KeyCase{"127.0.0.1", "127.0.0.1"},
  KeyCase{"192.168.1.9", "192.168.1.9"},
  KeyCase{"::ffff:192.168.1.9", "192.168.1.9"},              // mapped: the same machine as IPv4
  KeyCase{"::FFFF:10.0.0.7", "10.0.0.7"},
  KeyCase{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
  KeyCase{"2001:db8:1:2::1", "2001:db8:1:2::/64"},           // the same /64
  KeyCase{"2001:0DB8:0001:0002:0000:0000:0000:0009", "2001:db8:1:2::/64"},
  KeyCase{"2001:db8:1:3::1", "2001:db8:1:3::/64"},           // the next /64
  KeyCase{"fe80::1%eth0", "fe80::/64"},                      // scoped: the zone left out
  KeyCase{"fe80::2%2", "fe80::/64"},
  KeyCase{"::1", "::/64"},
  KeyCase{"", ""},
  KeyCase{"no es una direccion", "no es una direccion"},
  KeyCase{"10.0.0.256", "10.0.0.256"},
  KeyCase{"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
  KeyCase{std::string(100, '9'), std::string(64, '9')}));    // garbage makes no key of any length

TEST(AddressKey, TellsMachinesApart) {
  EXPECT_NE(AddressKey("10.0.0.7"), AddressKey("10.0.0.8"));
  EXPECT_NE(AddressKey("::1"), AddressKey("10.0.0.7"));
  EXPECT_NE(AddressKey("2001:db8:1:2::1"), AddressKey("2001:db8:1:3::1"));
  // An IPv4 address never meets an IPv6 prefix that happens to print alike.
  EXPECT_NE(AddressKey("::a00:7"), AddressKey("10.0.0.7"));
}

} // namespace
