/*
 * Runs thumbnail jobs on a fixed set of threads and lets callers of Make wait for them with a time
 * limit. A job enters both the queue and the map by key; a worker takes it off the queue, but it
 * stays in the map until it ends, so later askers of that key join it. Work and Done run without
 * the lock, and everything else about a job changes under it.
 */
#include "ThumbnailPool.h"

#include <algorithm>
#include <sched.h>

TThumbnailPool::TThumbnailPool(int AWorkers, size_t AQueued) : Queued(AQueued) {
  for (int I = 0; I < std::max(1, AWorkers); ++I) Threads.emplace_back([this] { Run(); });
}

TThumbnailPool::~TThumbnailPool() {
  {
    std::lock_guard Guard(Lock);
    // Workers leave once the queue is empty, so the waiting jobs are finished here as Busy and
    // only the running ones are waited for.
    Stopping = true;
    for (auto& Job : Waiters) {
      Job->Result.Failure = TThumbnailFailure::Busy;
      Job->Finished = true;
      InFlight.erase(Job->Key);
    }
    Waiters.clear();
  }
  Ready.notify_all();
  Ended.notify_all();
  for (auto& T : Threads) T.join();
}

size_t TThumbnailPool::Pending() const {
  std::lock_guard Guard(Lock);
  return InFlight.size();
}

TThumbnailImage TThumbnailPool::Make(const std::string& Key, std::function<TThumbnailImage()> Work,
                                     std::chrono::milliseconds Limit, std::function<void(const TThumbnailImage&)> Done) {
  std::unique_lock Guard(Lock);
  std::shared_ptr<TJob> Job;
  if (auto It = InFlight.find(Key); It != InFlight.end()) {
    Job = It->second;
  } else {
    if (Stopping || Waiters.size() >= Queued) return {{}, TThumbnailFailure::Busy, "queue full"};
    Job = std::make_shared<TJob>();
    Job->Key = Key;
    Job->Work = std::move(Work);
    Job->Done = std::move(Done);
    InFlight.emplace(Key, Job);
    Waiters.push_back(Job);
    Ready.notify_one();
  }
  // Counted under the same hold of the lock that queued the job, so no worker can take it and find
  // nobody waiting.
  ++Job->Waiting;
  ++Askers;
  const bool Finished = Ended.wait_for(Guard, Limit, [&] { return Job->Finished; });
  --Job->Waiting;
  --Askers;
  if (!Finished) return {{}, TThumbnailFailure::TimedOut, "time limit"};
  // A copy, since other askers of the same job read this result too.
  return Job->Result;
}

int TThumbnailPool::Asking() const {
  std::lock_guard Guard(Lock);
  return Askers;
}

void TThumbnailPool::Run() {
  for (;;) {
    std::shared_ptr<TJob> Job;
    {
      std::unique_lock Guard(Lock);
      Ready.wait(Guard, [&] { return Stopping || !Waiters.empty(); });
      if (Waiters.empty()) return;
      Job = std::move(Waiters.front());
      Waiters.pop_front();
      if (Job->Waiting == 0) {
        // Nobody waits any more: the client went away or gave up before its turn.
        Job->Result.Failure = TThumbnailFailure::TimedOut;
        Job->Finished = true;
        InFlight.erase(Job->Key);
        continue;
      }
    }
    TThumbnailImage Result;
    try {
      Result = Job->Work();
    } catch (const std::exception& E) {
      Result = {{}, TThumbnailFailure::Damaged, E.what()};
    } catch (...) {
      Result = {{}, TThumbnailFailure::Damaged, "unknown failure"};
    }
    // Done runs before the key leaves the map: until its work is over, a new ask for the key joins
    // this job instead of starting another.
    if (Job->Done) {
      try {
        Job->Done(Result);
      } catch (...) {
      }
    }
    {
      std::lock_guard Guard(Lock);
      Job->Result = std::move(Result);
      Job->Finished = true;
      InFlight.erase(Job->Key);
    }
    Ended.notify_all();
  }
}

int ThumbnailWorkersHere() {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  // Without a readable processor set one worker is used; 16 processors give 4.
  int Count = ::sched_getaffinity(0, sizeof Set, &Set) == 0 ? CPU_COUNT(&Set) : 1;
  return std::clamp(Count, 1, 4);
}
