// The budgets of the password check: failures per client address per window (the throttle)
// and the line of checks waiting for one of the few hash slots. Owned by the user table;
// used by connection threads at once, all state under one short lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

/// Fair across addresses. Each waiting check has a standing: how many checks its address
/// asked for before it in the current failure window and the one before. The line is served
/// lowest standing first, first come first served among equals. When the places are full a
/// newcomer takes the place of the worst waiting check (the last come of the highest
/// standing, which is answered Busy) if its own standing is lower; an address holds at most
/// `MaxWaitingPerAddress` places. Why asked and not failed: a busy answer is no failure, so a
/// flood spread over many addresses keeps the line full while each address shows almost no
/// failures; counting what they ask soon puts all of its checks above a real user's first try
/// (standing 0), which then waits behind other first tries only. Fresh addresses arriving
/// faster than two hashes at a time clear can still hold it up: nothing tells them apart from
/// a real user before the hash. The window before is kept so a flood does not come back at
/// standing 0 each minute. Memory: at most `MaxTrackedAddresses` records and
/// `MaxWaitingChecks` waiting checks; the places an address holds are counted on the line
/// itself, which is that short.
class TLoginQueue {
public:
  static constexpr int MaxConcurrentChecks = 2;
  /// Past these many waiting checks a new one only gets in by a worse one's place.
  static constexpr int MaxWaitingChecks = 32;
  static constexpr int MaxWaitingPerAddress = 4;
  /// A check that has waited this long for a hash slot gives up (Busy).
  static constexpr int CheckDeadlineMs = 2000;
  /// Failures (and checks under way) one client address may have in a window.
  static constexpr int MaxFailuresPerWindow = 5;
  static constexpr int FailureWindowSeconds = 60;
  /// Client addresses followed at once; past it one with the fewest failures is forgotten.
  static constexpr size_t MaxTrackedAddresses = 4096;

  enum class TSlot {
    Taken,
    /// `Skip` said yes once a slot was free: no slot was taken.
    Skipped,
    /// The places were full of checks standing no worse, the address holds its share, the
    /// wait passed its deadline, or a better-standing newcomer took this place.
    Busy,
    Stopping,
  };

  /// Whether `Key` (an AddressKey) may not try now, and for how many seconds.
  bool IsThrottled(const std::string& Key, int& RetryAfter);
  /// Counts a check under way for `Key`, or says for how many seconds it is throttled.
  bool StartCounted(const std::string& Key, int& RetryAfter);
  /// Ends a check StartCounted counted; `Failed` counts it against the address.
  void EndCounted(const std::string& Key, bool Failed);

  /// Waits for a hash slot in the line; `Key` empty (a caller of our own) stands at 0 and
  /// has no share. Once a slot is free `Skip` runs under the queue's lock (no check may be
  /// needed any more); on Taken the caller hashes, then calls GiveSlot.
  TSlot TakeSlot(const std::string& Key, const std::function<bool()>& Skip);
  void GiveSlot();
  /// On while the server stops: waiting checks end with Stopping at once, and new ones too.
  void RefuseWaiting(bool On);

  int Waiting() const;
  size_t TrackedAddresses() const;
  /// Slots taken so far.
  uint64_t SlotsTaken() const;
  /// Smaller bounds than the constants above, so tests reach them quickly.
  void SetLimits(int WaitingChecks, int DeadlineMs, size_t Addresses);
  using TClock = std::chrono::steady_clock;
  /// The time failure windows are measured in; tests move it on. Empty: the steady clock.
  void SetClock(std::function<TClock::time_point()> Now);

private:
  struct TWaiter {
    std::string Key;
    int Standing = 0;
    uint64_t Arrival = 0;
    bool Chosen = false;     // a slot was set aside for it
    bool Displaced = false;  // a better-standing newcomer took its place
    bool Stopped = false;    // a refusal began while it waited
    std::condition_variable Wake;
  };
  /// Failures of one address in its current window, what it asked for then and in the
  /// window before, and its checks under way.
  struct TAddressRecord {
    TClock::time_point WindowStart;
    int Failures = 0;
    int Asked = 0;
    int AskedBefore = 0;
    int Running = 0;
  };

  /// With Lock held: the record, its window renewed when over; null when missing and not
  /// to be made.
  TAddressRecord* RecordOf(const std::string& Key, bool Create, TClock::time_point Now);
  bool Throttled(const TAddressRecord& R, TClock::time_point Now, int& RetryAfter) const;
  int StandingOf(const std::string& Key, TClock::time_point Now);
  /// With Lock held: hands free slots to the best waiters.
  void ChooseWaiters();

  mutable std::mutex Lock;  // guards everything below
  std::function<TClock::time_point()> Clock = &TClock::now;
  std::unordered_map<std::string, TAddressRecord> Addresses;
  std::vector<TWaiter*> Line;  // waiters not yet chosen, in no order
  uint64_t Arrivals = 0;
  int FreeSlots = MaxConcurrentChecks;
  bool Refusing = false;
  uint64_t Taken = 0;
  int WaitingLimit = MaxWaitingChecks;
  int DeadlineLimitMs = CheckDeadlineMs;
  size_t AddressLimit = MaxTrackedAddresses;
};
