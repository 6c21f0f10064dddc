/*
 * Limits how many threads are inside at once and admits the rest in arrival order. Enter takes a
 * free place or queues and sleeps; Leave hands its place to the first waiter. One mutex guards the
 * count, queue and flags.
 */
#include "TlsHandshakeGate.h"

#include <algorithm>
#include <sched.h>
#include <thread>

namespace {

int UsableCpus() {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  if (sched_getaffinity(0, sizeof Set, &Set) == 0) return std::max(1, CPU_COUNT(&Set));
  return std::max(1, int(std::thread::hardware_concurrency()));
}

} // namespace

TTlsHandshakeGate& TTlsHandshakeGate::Shared() {
  static TTlsHandshakeGate Gate(UsableCpus());
  return Gate;
}

TTlsHandshakeGate::TTlsHandshakeGate(int AWidth) : FWidth(std::max(1, AWidth)) {}

void TTlsHandshakeGate::Enter() {
  std::unique_lock L(FLock);
  if (FInside < FWidth && FQueue.empty()) {
    ++FInside;
    return;
  }
  TWaiter Me;
  FQueue.push_back(&Me);
  Me.Called.wait(L, [&] { return Me.Admitted; });
}

void TTlsHandshakeGate::Leave() {
  std::lock_guard L(FLock);
  if (FQueue.empty()) {
    --FInside;
    return;
  }
  // The place passes straight to the first in line.
  TWaiter* Next = FQueue.front();
  FQueue.pop_front();
  Next->Admitted = true;
  // Notified under the lock: the waiter lives on its thread's stack and could otherwise be gone
  // already.
  Next->Called.notify_one();
}

int TTlsHandshakeGate::Waiting() const {
  std::lock_guard L(FLock);
  return int(FQueue.size());
}
