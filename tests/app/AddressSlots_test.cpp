#include "AddressSlots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(AddressSlots, EachAddressHoldsAtMostItsShareAndAnotherAddressStillFindsOne) {
  TAddressSlots Slots(3, 10ms);
  std::vector<TAddressSlots::TSlot> Held;
  // The same client however its address was written; an IPv6 one by its /64.
  for (const char* From : {"10.0.0.7", "::ffff:10.0.0.7", "10.0.0.7"}) {
    Held.push_back(Slots.Take(From));
    EXPECT_TRUE(Held.back()) << From;
  }
  EXPECT_FALSE(Slots.Take("10.0.0.7"));
  EXPECT_FALSE(Slots.Take("::ffff:10.0.0.7"));
  EXPECT_EQ(Slots.HeldBy("10.0.0.7"), 3);

  EXPECT_TRUE(Slots.Take("10.0.0.8"));
  TAddressSlots::TSlot A = Slots.Take("2001:db8:1:2::1"), B = Slots.Take("2001:db8:1:2::2"),
                       C = Slots.Take("2001:db8:1:2:aaaa::3");
  EXPECT_TRUE(A && B && C);
  EXPECT_FALSE(Slots.Take("2001:db8:1:2::4"));
  EXPECT_TRUE(Slots.Take("2001:db8:1:3::1"));

  // A slot given back, by its end or by a move over it, is free again.
  Held.pop_back();
  EXPECT_EQ(Slots.HeldBy("10.0.0.7"), 2);
  Held.back() = TAddressSlots::TSlot();
  EXPECT_EQ(Slots.HeldBy("10.0.0.7"), 1);
  TAddressSlots::TSlot Moved = std::move(Held.front());
  EXPECT_FALSE(Held.front());
  EXPECT_EQ(Slots.HeldBy("10.0.0.7"), 1);
  Held.clear();
  Moved = TAddressSlots::TSlot();
  EXPECT_EQ(Slots.HeldBy("10.0.0.7"), 0);
}

TEST(AddressSlots, ATakerWaitsForASlotGivenBackWithinItsWait) {
  TAddressSlots Slots(1, 60s);
  TAddressSlots::TSlot First = Slots.Take("127.0.0.1");
  ASSERT_TRUE(First);
  std::atomic<bool> Got{false};
  std::thread Waiter([&] {
    TAddressSlots::TSlot Second = Slots.Take("127.0.0.1");
    Got = bool(Second);
  });
  // The waiter is still waiting while the first slot is held; giving it back lets it in.
  EXPECT_FALSE(Got.load());
  First = TAddressSlots::TSlot();
  Waiter.join();
  EXPECT_TRUE(Got.load());
  EXPECT_EQ(Slots.HeldBy("127.0.0.1"), 0);
}
