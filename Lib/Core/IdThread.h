// The engine's threads. TThread is the platform thread: created suspended, started with
// Resume, its body run on an OS thread with a small stack that a process-wide pool hands
// out and takes back. TIdThread adds the engine's stop/start states under StateLock, and
// TIdThreadWithTask runs one owned TIdTask. The creating thread owns a thread object unless
// it is set to free itself when its body ends.
#pragma once

#include "IdGlobal.h"
#include "IdTask.h"
#include "IdYarn.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

inline const TResourceString RSThreadCreateError{"RSThreadCreateError", "Thread creation error: %s"};
inline const TResourceString RSThreadTerminateAndWaitFor{"RSThreadTerminateAndWaitFor",
    "Cannot call TerminateAndWaitFor on FreeAndTerminate threads"};
inline const TResourceString RSThreadWaitForItself{"RSThreadWaitForItself", "A thread cannot wait for itself"};

/// The platform could not start a thread, or a thread was asked something it cannot do.
class EThread : public Exception {
public:
  using Exception::Exception;
};

class EIdThreadTerminateAndWaitFor : public EIdException {
public:
  using EIdException::EIdException;
};

// ---------------------------------------------------------------------------

/// The platform thread. Always created suspended: the body may not start before the most
/// derived constructor has finished, so the owner calls Resume. A destructor of a subclass
/// that the body uses must call EndBodyBeforeDestroy first.
class TThread {
public:
  /// Stack of every engine thread; small, so thousands of idle connections cost little.
  static constexpr size_t StackSize = 256 * 1024;

  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  /// Starts a thread that was never started, or wakes one that suspended itself.
  /// Throws EThread when the platform refuses a new thread.
  void Resume();
  /// Parks the calling thread until Resume; only a thread's own body may suspend it.
  void Suspend();
  void Terminate() { FTerminated.store(true, std::memory_order_release); }
  /// Blocks until the body has ended. Never call it on a thread that frees itself.
  void WaitFor();

  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  bool Suspended() const;
  /// Resume has handed the body to an OS thread (false again after a refused launch).
  bool Started() const;
  bool Finished() const;
  bool FreeOnTerminate() const;
  void SetFreeOnTerminate(bool Value);
  TThreadPriority Priority() const;
  /// Best effort: a priority the process may not take is silently left as it is.
  void SetPriority(TThreadPriority Value);

  /// The engine thread whose body runs on the calling OS thread, or none.
  static TThread* Current();
  /// Names the calling engine thread for debuggers and `top -H` (first 15 bytes).
  static void NameCurrentThread(const std::string& Name);
  /// How long a pooled OS thread waits idle for the next body before it ends (2 s).
  static void SetPoolIdleLimit(std::chrono::milliseconds ALimit);
  /// For tests: the launches number AFirst .. AFirst + ACount - 1 from now on (1 is the next
  /// Resume that needs an OS thread) fail with EThread as a refused thread creation would;
  /// ACount < 0 fails every launch from AFirst on; AFirst 0 turns it off.
  static void FailLaunchesForTests(int AFirst, int ACount = 1);

protected:
  virtual void Execute() = 0;
  /// The termination notice: runs on the thread after Execute.
  virtual void DoTerminate() {}
  /// Terminates, wakes and waits for a body still running on another thread. Idempotent.
  void EndBodyBeforeDestroy();

private:
  friend class TThreadHost;
  void RunBody() noexcept;

  mutable std::mutex Lock;
  std::condition_variable Changed;  // FSuspended or FFinished changed
  std::atomic<bool> FTerminated{false};
  bool FSuspended = true;
  bool FLaunched = false;  // handed to an OS thread
  bool FFinished = false;
  bool FFreeOnTerminate = false;
  TThreadPriority FPriority = tpNormal;
  pid_t FTid = 0;          // the OS thread while the body runs
};

// ---------------------------------------------------------------------------

/// A list shared between threads; every access goes through its lock.
template <class T, class TLock = std::mutex>
class TIdThreadSafeList {
public:
  /// The items, with the lock held for as long as this object lives.
  class TLocked {
  public:
    explicit TLocked(TIdThreadSafeList& AList) : Guard(AList.Lock), Items(AList.Items) {}
    std::unique_lock<TLock> Guard;
    std::vector<T>& Items;
  };

  TLocked LockList() { return TLocked(*this); }
  void Add(const T& Item) {
    std::lock_guard<TLock> G(Lock);
    Items.push_back(Item);
  }
  /// Removes the first equal item; true when there was one.
  bool Remove(const T& Item) {
    std::lock_guard<TLock> G(Lock);
    for (auto It = Items.begin(); It != Items.end(); ++It)
      if (*It == Item) {
        Items.erase(It);
        return true;
      }
    return false;
  }
  size_t Count() {
    std::lock_guard<TLock> G(Lock);
    return Items.size();
  }
  bool IsEmpty() { return Count() == 0; }
  bool Contains(const T& Item) {
    std::lock_guard<TLock> G(Lock);
    for (const auto& I : Items)
      if (I == Item) return true;
    return false;
  }

private:
  TLock Lock;
  std::vector<T> Items;
};

// ---------------------------------------------------------------------------

enum TIdThreadStopMode { smTerminate, smSuspend };

/// The engine thread: repeats RunStep until stopped; every exception ends the body quietly
/// and is kept in LastExceptionClass/LastExceptionText. Created suspended, started with
/// StartThread; stopped with StopThread/TerminateThread from any thread.
class TIdThread : public TThread {
public:
  explicit TIdThread(bool ALoop = true, const std::string& AName = {});
  ~TIdThread() override;

  /// Under StateLock: terminated, stopped or suspended.
  bool IsStopped();
  virtual void StartThread();
  virtual void StopThread();
  virtual void TerminateThread();
  /// Throws EIdThreadTerminateAndWaitFor on a thread that frees itself.
  virtual void TerminateAndWaitFor();

  void SetOwnYarn(std::unique_ptr<TIdYarn> AYarn);
  TIdYarn* OwnYarnPtr() const { return OwnYarn.get(); }
  bool OwnsData() const { return FOwnsData; }
  void SetOwnsData(bool Value) { FOwnsData = Value; }
  bool Running();

  /// Engine threads alive in the process (kept for diagnostics).
  static int EngineThreadCount();

  std::unique_ptr<TIdOwnedData> OwnedData;
  bool RepeatRun;
  std::string ThreadName;
  TIdThreadStopMode StopAction = smTerminate;
  std::string LastExceptionText;
  std::string LastExceptionClass;
  std::function<void(TIdThread&, const std::exception&)> ExceptionEvent;
  std::function<void(TIdThread&)> StoppedEvent;

protected:
  void Execute() override;
  virtual void RunFinished() {}
  virtual void BodyFinished() {}
  virtual void BodyStarting() {}
  virtual void RunStarting() {}
  virtual void CleanupRun();
  virtual void FireException(const std::exception& E);
  virtual void FireStopped();
  virtual bool AbsorbRunException(const std::exception& E) { return false; }
  virtual void RunStep() = 0;

private:
  bool IsStoppedLocked() const;
  void RunOnce();

  std::recursive_mutex StateLock;
  bool StoppedFlag;
  bool RunningFlag = false;
  bool FOwnsData = true;
  std::unique_ptr<TIdYarn> OwnYarn;
};

/// A thread that runs one task; the scheduler's connection threads are of this kind.
class TIdThreadWithTask : public TIdThread {
public:
  explicit TIdThreadWithTask(std::unique_ptr<TIdTask> ATask = nullptr, const std::string& AName = {});
  ~TIdThreadWithTask() override;

  std::unique_ptr<TIdTask> CurrentTask;
  /// Called on this thread when CurrentTask has ended (and been destroyed): the next task
  /// to run on the same thread and yarn, or none to end the thread.
  std::function<std::unique_ptr<TIdTask>(TIdThreadWithTask&)> NextTask;

protected:
  void RunStarting() override;
  void RunStep() override;
  void RunFinished() override;
};
