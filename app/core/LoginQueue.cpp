#include "LoginQueue.h"

#include <algorithm>

namespace {

using TClock = std::chrono::steady_clock;
constexpr auto Window = std::chrono::seconds(TLoginQueue::FailureWindowSeconds);

int SecondsLeft(TClock::time_point WindowStart, TClock::time_point Now) {
  auto Left = WindowStart + Window - Now;
  return std::max<int>(1, int(std::chrono::ceil<std::chrono::seconds>(Left).count()));
}

} // namespace

TLoginQueue::TAddressRecord* TLoginQueue::RecordOf(const std::string& Key, bool Create, TClock::time_point Now) {
  auto It = Addresses.find(Key);
  if (It == Addresses.end()) {
    if (!Create) return nullptr;
    if (Addresses.size() >= AddressLimit) {
      // Forget whoever asked nothing for two windows; failing that, the idle address with
      // the fewest failures, then the least asked, then the oldest, so a flood of new
      // addresses frees no throttled one and keeps the standing of those that flood most.
      std::erase_if(Addresses, [&](const auto& A) { return A.second.Running == 0 && Now - A.second.WindowStart >= 2 * Window; });
      while (Addresses.size() >= AddressLimit) {
        auto Least = Addresses.end();
        auto Below = [](const TAddressRecord& A, const TAddressRecord& B) {
          if (A.Failures != B.Failures) return A.Failures < B.Failures;
          if (A.Asked + A.AskedBefore != B.Asked + B.AskedBefore) return A.Asked + A.AskedBefore < B.Asked + B.AskedBefore;
          return A.WindowStart < B.WindowStart;
        };
        for (auto I = Addresses.begin(); I != Addresses.end(); ++I)
          if (I->second.Running == 0 && (Least == Addresses.end() || Below(I->second, Least->second))) Least = I;
        if (Least == Addresses.end()) break;  // every one has a check under way: few, bounded by the slots
        Addresses.erase(Least);
      }
    }
    It = Addresses.emplace(Key, TAddressRecord{Now}).first;
  } else if (TAddressRecord& R = It->second; Now - R.WindowStart >= Window) {
    // The window just over stays as the one before only when it was the last one.
    R.AskedBefore = Now - R.WindowStart < 2 * Window ? R.Asked : 0;
    R.WindowStart = Now;
    R.Failures = 0;
    R.Asked = 0;
  }
  return &It->second;
}

bool TLoginQueue::Throttled(const TAddressRecord& R, TClock::time_point Now, int& RetryAfter) const {
  // Checks under way count as failures to come, so a burst cannot pass before any has failed.
  if (R.Failures + R.Running < MaxFailuresPerWindow) return false;
  RetryAfter = R.Failures >= MaxFailuresPerWindow ? SecondsLeft(R.WindowStart, Now) : 1;
  return true;
}

bool TLoginQueue::IsThrottled(const std::string& Key, int& RetryAfter) {
  std::lock_guard Guard(Lock);
  const auto Now = Clock();
  const TAddressRecord* R = RecordOf(Key, false, Now);
  return R && Throttled(*R, Now, RetryAfter);
}

bool TLoginQueue::StartCounted(const std::string& Key, int& RetryAfter) {
  std::lock_guard Guard(Lock);
  const auto Now = Clock();
  TAddressRecord* R = RecordOf(Key, true, Now);
  if (Throttled(*R, Now, RetryAfter)) return false;
  ++R->Running;
  ++R->Asked;
  return true;
}

void TLoginQueue::EndCounted(const std::string& Key, bool Failed) {
  std::lock_guard Guard(Lock);
  auto It = Addresses.find(Key);
  if (It == Addresses.end()) return;
  --It->second.Running;
  // A success does not wipe earlier failures: a known account would otherwise reset the count.
  if (Failed) ++It->second.Failures;
}

int TLoginQueue::StandingOf(const std::string& Key, TClock::time_point Now) {
  if (Key.empty()) return 0;
  const TAddressRecord* R = RecordOf(Key, false, Now);
  // This check was counted as asked when it started: the standing is what came before it.
  return R ? std::max(0, R->Asked - 1) + R->AskedBefore : 0;
}

void TLoginQueue::ChooseWaiters() {
  while (FreeSlots > 0 && !Line.empty()) {
    auto Best = std::min_element(Line.begin(), Line.end(), [](const TWaiter* A, const TWaiter* B) {
      return A->Standing != B->Standing ? A->Standing < B->Standing : A->Arrival < B->Arrival;
    });
    TWaiter* W = *Best;
    Line.erase(Best);
    --FreeSlots;
    W->Chosen = true;
    W->Wake.notify_one();
  }
}

TLoginQueue::TSlot TLoginQueue::TakeSlot(const std::string& Key, const std::function<bool()>& Skip) {
  std::unique_lock Guard(Lock);
  const auto Now = Clock();
  if (Refusing) return TSlot::Stopping;
  TWaiter Me;
  if (FreeSlots > 0) {
    // Nobody waits while a slot is free: the slots are handed on as they come back.
    --FreeSlots;
    Me.Chosen = true;
  } else {
    Me.Key = Key;
    Me.Standing = StandingOf(Key, Now);
    Me.Arrival = ++Arrivals;
    if (!Key.empty() &&
        std::count_if(Line.begin(), Line.end(), [&](const TWaiter* W) { return W->Key == Key; }) >= MaxWaitingPerAddress)
      return TSlot::Busy;
    if (int(Line.size()) >= WaitingLimit) {
      auto Worst = std::max_element(Line.begin(), Line.end(), [](const TWaiter* A, const TWaiter* B) {
        return A->Standing != B->Standing ? A->Standing < B->Standing : A->Arrival < B->Arrival;
      });
      if (Worst == Line.end() || (*Worst)->Standing <= Me.Standing) return TSlot::Busy;
      (*Worst)->Displaced = true;
      (*Worst)->Wake.notify_one();
      Line.erase(Worst);
    }
    Line.push_back(&Me);
    Me.Wake.wait_for(Guard, std::chrono::milliseconds(DeadlineLimitMs),
                     [&] { return Me.Chosen || Me.Displaced || Me.Stopped; });
    if (!Me.Chosen && !Me.Displaced && !Me.Stopped) std::erase(Line, &Me);
  }
  auto GiveBack = [&] {
    ++FreeSlots;
    ChooseWaiters();
  };
  if (Refusing || Me.Stopped) {
    if (Me.Chosen) GiveBack();
    return TSlot::Stopping;
  }
  if (!Me.Chosen) return TSlot::Busy;
  // Many first requests of one user arrive together: the one that held the slot before this
  // one may have just admitted the same name and password.
  if (Skip && Skip()) {
    GiveBack();
    return TSlot::Skipped;
  }
  // Counted under the lock: once a refusal is on, no further check is ever counted.
  ++Taken;
  return TSlot::Taken;
}

void TLoginQueue::GiveSlot() {
  std::lock_guard Guard(Lock);
  ++FreeSlots;
  ChooseWaiters();
}

void TLoginQueue::RefuseWaiting(bool On) {
  std::lock_guard Guard(Lock);
  Refusing = On;
  if (!On) return;
  for (TWaiter* W : Line) {
    W->Stopped = true;
    W->Wake.notify_one();
  }
  Line.clear();
}

int TLoginQueue::Waiting() const {
  std::lock_guard Guard(Lock);
  return int(Line.size());
}

size_t TLoginQueue::TrackedAddresses() const {
  std::lock_guard Guard(Lock);
  return Addresses.size();
}

uint64_t TLoginQueue::SlotsTaken() const {
  std::lock_guard Guard(Lock);
  return Taken;
}

void TLoginQueue::SetClock(std::function<TClock::time_point()> Now) {
  std::lock_guard Guard(Lock);
  Clock = Now ? std::move(Now) : std::function<TClock::time_point()>(&TClock::now);
}

void TLoginQueue::SetLimits(int WaitingChecks, int DeadlineMs, size_t Addresses) {
  std::lock_guard Guard(Lock);
  WaitingLimit = WaitingChecks;
  DeadlineLimitMs = DeadlineMs;
  AddressLimit = Addresses;
}
