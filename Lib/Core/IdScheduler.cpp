/*
 * Tells borrowers when the object they hold is destroyed, and drains the busy yarns at a stop by
 * ending them in repeated passes.
 */
#include "IdScheduler.h"

#include <algorithm>
#include <chrono>
#include <thread>

TIdFreeNotifier::~TIdFreeNotifier() {
  // Moved out first, so a callback that calls RemoveFreeNotification cannot erase from the vector
  // being walked.
  auto Pending = std::move(Borrowers);
  for (auto& [Key, Forget] : Pending) Forget();
}

void TIdFreeNotifier::AddFreeNotification(const void* AKey, std::function<void()> AForget) {
  RemoveFreeNotification(AKey);
  Borrowers.emplace_back(AKey, std::move(AForget));
}

void TIdFreeNotifier::RemoveFreeNotification(const void* AKey) {
  std::erase_if(Borrowers, [AKey](const auto& B) { return B.first == AKey; });
}

TIdScheduler::TIdScheduler() = default;

TIdScheduler::~TIdScheduler() = default;

void TIdScheduler::DropYarn(TIdYarn* AYarn) { BusyYarns.Remove(AYarn); }

void TIdScheduler::EndAllYarns() {
  using namespace std::chrono_literals;
  for (;;) {
    {
      auto Busy = BusyYarns.LockList();
      if (Busy.Items.empty()) return;
      // EndYarn may destroy a yarn, which removes it from the list we hold.
      const std::vector<TIdYarn*> Snapshot = Busy.Items;
      for (auto It = Snapshot.rbegin(); It != Snapshot.rend(); ++It) EndYarn(*It);
    }
    // Sleeps with the list unlocked, so stopping threads can take their yarns off it.
    std::this_thread::sleep_for(500ms);
  }
}
