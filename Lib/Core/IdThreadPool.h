// The process-wide pool of OS threads under the engine's threads. A thread body runs on a
// worker; when it ends the worker waits a little for the next body, so new connections do
// not pay for creating an OS thread. Idle workers beyond a few, or idle for too long, end;
// whoever launches next joins them, so no OS thread is left unjoined while the process runs.
// Used by TThread only; any thread may launch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <vector>

class TThread;

/// A wake-up for one sleeping thread, given by any other: a futex word, so that a post to a
/// thread that is not asleep costs no system call, and the wake-up leaves no lock behind to
/// hand over (a condition variable's lock costs a second system call after every wake-up).
/// What the poster wrote before Post is seen by the woken thread.
class TWakeWord {
public:
  void Post();
  /// True when a post came (and is taken), false when Limit passed without one.
  bool WaitFor(std::chrono::nanoseconds Limit);
  void Wait();

private:
  static constexpr uint32_t Empty = 0, Posted = 1, Asleep = 2;
  static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  uint32_t* Address() { return reinterpret_cast<uint32_t*>(&Word); }
  std::atomic<uint32_t> Word{Empty};
};

class TThreadHost {
public:
  static TThreadHost& Instance();
  ~TThreadHost();

  /// Runs Job's body on a pooled or new OS thread. Throws EThread when the platform refuses
  /// a new thread (nothing of Job has run then).
  void Launch(TThread* Job);

  /// How long an idle worker waits for another body before it ends (2 s unless changed).
  static std::chrono::milliseconds IdleLimit();
  static void SetIdleLimit(std::chrono::milliseconds ALimit);
  /// For tests: launches number AFirst .. AFirst + ACount - 1 from now on (1 is the next)
  /// fail as if the platform had no thread to give; ACount < 0: every launch from AFirst on;
  /// AFirst 0 turns it off.
  static void FailLaunches(int AFirst, int ACount);

  /// A body launched through the pool has finished (its worker may still be on the way back).
  static void BodyFinished();

private:
  TThreadHost();

  static constexpr size_t MaxIdle = 64;

  // An idle worker sleeps on its own wake word, never on the pool's lock: a worker woken
  // while the launcher holds that lock (launching the next connection) would wake only to
  // wait for it. Job and Quit are written before the post and read after it.
  struct TWorker {
    pthread_t Handle{};
    TWakeWord Wake;
    TThread* Job = nullptr;
    bool Quit = false;
  };
  struct TState;
  struct TStart;

  static void* WorkerMain(void* Arg);
  static bool LaunchRefusedForTests();

  std::shared_ptr<TState> State;
};
