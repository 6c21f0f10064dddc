/*
 * Limits the slots held at once per address key: Take waits a bounded time for room, and a slot's
 * GiveBack lowers the count and wakes waiters.
 */
#include "AddressSlots.h"

#include "IdAddressKey.h"

TAddressSlots::TSlot& TAddressSlots::TSlot::operator=(TSlot&& Other) noexcept {
  if (this != &Other) {
    GiveBack();
    Owner = Other.Owner;
    Key = std::move(Other.Key);
    // Leaves one owner, so the count drops once per slot.
    Other.Owner = nullptr;
  }
  return *this;
}

void TAddressSlots::TSlot::GiveBack() {
  if (Owner) Owner->GiveBack(Key);
  Owner = nullptr;
}

TAddressSlots::TSlot TAddressSlots::Take(const std::string& AAddress) {
  std::string Key = AddressKey(AAddress);
  std::unique_lock L(CountsLock);
  if (!Returned.wait_for(L, Wait, [&] { return Counts[Key] < PerAddress; })) {
    // The lookup with [] inserts a zero entry, which must not stay.
    if (Counts[Key] == 0) Counts.erase(Key);
    return {};
  }
  ++Counts[Key];
  return TSlot(*this, std::move(Key));
}

int TAddressSlots::HeldBy(const std::string& AAddress) const {
  std::lock_guard L(CountsLock);
  auto It = Counts.find(AddressKey(AAddress));
  return It == Counts.end() ? 0 : It->second;
}

void TAddressSlots::GiveBack(const std::string& AKey) {
  {
    std::lock_guard L(CountsLock);
    auto It = Counts.find(AKey);
    if (It != Counts.end() && --It->second <= 0) Counts.erase(It);
  }
  // Waiters of all addresses share this condition; waking just one could pick the wrong address.
  Returned.notify_all();
}
