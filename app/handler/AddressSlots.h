// At most a few pieces of one kind of work at once per client address, for work whose memory
// a slow client holds for as long as it reads: a folder's listing, the folder as a .zip.
// Addresses are counted by AddressKey, like every other per-address rule. Any
// thread; the lock is held only to count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

class TAddressSlots {
public:
  /// The place one piece of work holds; given back when it is destroyed. Empty when none
  /// was free.
  class TSlot {
  public:
    TSlot() = default;
    TSlot(TSlot&& Other) noexcept : Owner(Other.Owner), Key(std::move(Other.Key)) { Other.Owner = nullptr; }
    TSlot& operator=(TSlot&& Other) noexcept;
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    ~TSlot() { GiveBack(); }
    explicit operator bool() const { return Owner != nullptr; }

  private:
    friend class TAddressSlots;
    TSlot(TAddressSlots& AOwner, std::string AKey) : Owner(&AOwner), Key(std::move(AKey)) {}
    void GiveBack();
    TAddressSlots* Owner = nullptr;
    std::string Key;
  };

  TAddressSlots(int APerAddress, std::chrono::milliseconds AWait) : PerAddress(APerAddress), Wait(AWait) {}

  /// A slot for the client at `AAddress`; while that address holds all of its own, waits up to
  /// the wait given for one to come back, and gives an empty slot when none did.
  TSlot Take(const std::string& AAddress);
  /// How many slots the address holds now.
  int HeldBy(const std::string& AAddress) const;

private:
  void GiveBack(const std::string& AKey);

  const int PerAddress;
  const std::chrono::milliseconds Wait;
  mutable std::mutex CountsLock;
  std::condition_variable Returned;
  std::unordered_map<std::string, int> Counts;
};
