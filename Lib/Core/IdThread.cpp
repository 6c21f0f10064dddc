#include "IdThread.h"

#include "IdStack.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <climits>
#include <cxxabi.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <typeinfo>
#include <unistd.h>

namespace {

thread_local TThread* CurrentBody = nullptr;
std::atomic<int> LiveEngineThreads{0};
// Bodies launched and not yet finished; a pool worker counts as busy a little longer, until
// it is back in the pool, and the pool's end waits for that difference to close.
std::atomic<int> UnfinishedBodies{0};

// What this OS thread already is, so a pool worker that takes another body asks the system
// only for what changes: 0 / INT_MIN / empty mean not known yet.
thread_local pid_t OwnTid = 0;
thread_local int OwnNice = INT_MIN;
thread_local unsigned OwnNiceEpoch = 0;
std::atomic<unsigned> NiceEpoch{1};   // moves on whenever a running thread's priority is set from outside
thread_local char OwnName[16] = "";

// Nice values of the priorities, relative to the process's own nice value. Priorities above
// normal stay at the process's value: an ordinary user may not raise them anyway, and when a
// privileged one does, a listener that outweighs the connection threads takes the processor
// from them at every new connection, so a busy server answers its slowest requests several
// times later.
int NiceOffset(TThreadPriority P) {
  static constexpr int Offsets[] = {19, 10, 5, 0, 0, 0, 0};
  return Offsets[P];
}

int BaseNice() {
  static const int Base = [] {
    errno = 0;
    int N = ::getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? N : 0;
  }();
  return Base;
}

int NiceOf(TThreadPriority P) { return std::clamp(BaseNice() + NiceOffset(P), -20, 19); }

// Sets the nice value of one OS thread; a refusal leaves it as it is.
void ApplyNice(pid_t Tid, int Nice) { (void)::setpriority(PRIO_PROCESS, Tid, Nice); }

pid_t OwnThreadId() {
  if (OwnTid == 0) OwnTid = ::gettid();
  return OwnTid;
}

int CurrentNice() {
  const unsigned Epoch = NiceEpoch.load(std::memory_order_acquire);
  if (OwnNice != INT_MIN && OwnNiceEpoch == Epoch) return OwnNice;
  errno = 0;
  int N = ::getpriority(PRIO_PROCESS, OwnThreadId());
  if (errno != 0) return BaseNice();
  OwnNice = N;
  OwnNiceEpoch = Epoch;
  return N;
}

void SetOwnNice(int Nice) {
  ApplyNice(OwnThreadId(), Nice);
  OwnNice = INT_MIN;   // a refusal leaves it as it was: ask again next time
  OwnNiceEpoch = NiceEpoch.load(std::memory_order_acquire);
  errno = 0;
  int N = ::getpriority(PRIO_PROCESS, OwnThreadId());
  if (errno == 0) OwnNice = N;
}

std::string ClassNameOf(const std::exception& E) {
  const char* Raw = typeid(E).name();
  int Status = 0;
  std::unique_ptr<char, void (*)(void*)> Demangled(abi::__cxa_demangle(Raw, nullptr, nullptr, &Status), std::free);
  return Status == 0 && Demangled ? std::string(Demangled.get()) : std::string(Raw);
}

} // namespace

// ---------------------------------------------------------------------------
// The pool of OS threads. A thread body runs on a worker; when it ends the worker waits a
// little for the next body, so new connections do not pay for creating an OS thread. Idle
// workers beyond a few, or idle for too long, end; whoever launches next joins them, so no
// OS thread is ever left unjoined while the process runs.

/// A wake-up for one sleeping thread, given by any other: a futex word, so that a post to a
/// thread that is not asleep costs no system call, and the wake-up leaves no lock behind to
/// hand over (a condition variable's lock costs a second system call after every wake-up).
/// What the poster wrote before Post is seen by the woken thread.
class TWakeWord {
public:
  void Post() {
    if (Word.exchange(Posted, std::memory_order_acq_rel) == Asleep)
      (void)::syscall(SYS_futex, Address(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  /// True when a post came (and is taken), false when Limit passed without one.
  bool WaitFor(std::chrono::nanoseconds Limit) {
    const auto End = std::chrono::steady_clock::now() + Limit;
    for (;;) {
      uint32_t Seen = Empty;
      if (!Word.compare_exchange_strong(Seen, Asleep, std::memory_order_acq_rel) && Seen == Posted) {
        Word.store(Empty, std::memory_order_relaxed);   // only this thread changes a posted word
        return true;
      }
      const auto Left = End - std::chrono::steady_clock::now();
      if (Left <= std::chrono::nanoseconds::zero()) {
        Seen = Asleep;
        if (Word.compare_exchange_strong(Seen, Empty, std::memory_order_acq_rel)) return false;
        continue;   // posted at the last moment
      }
      const auto Secs = std::chrono::duration_cast<std::chrono::seconds>(Left);
      timespec Wait{time_t(Secs.count()), long((Left - Secs).count())};
      (void)::syscall(SYS_futex, Address(), FUTEX_WAIT_PRIVATE, Asleep, &Wait, nullptr, 0);
    }
  }
  void Wait() {
    while (!WaitFor(std::chrono::hours(1))) {
    }
  }

private:
  static constexpr uint32_t Empty = 0, Posted = 1, Asleep = 2;
  static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  uint32_t* Address() { return reinterpret_cast<uint32_t*>(&Word); }
  std::atomic<uint32_t> Word{Empty};
};

class TThreadHost {
public:
  static TThreadHost& Instance() {
    static TThreadHost Host;
    return Host;
  }

  void Launch(TThread* Job);

  ~TThreadHost() {
    std::vector<pthread_t> ToJoin;
    {
      std::unique_lock L(State->Lock);
      State->Closing = true;
      // Workers whose body has finished are on their way back: let them arrive, so that
      // every OS thread not running a body at exit is joined. Bounded, for a stuck exit.
      State->Returned.wait_for(L, std::chrono::seconds(5), [this] {
        return State->Busy <= UnfinishedBodies.load(std::memory_order_acquire);
      });
      for (const auto& W : State->Idle) {
        W->Quit = true;
        W->Wake.Post();
        ToJoin.push_back(W->Handle);
      }
      State->Idle.clear();
      ToJoin.insert(ToJoin.end(), State->Ended.begin(), State->Ended.end());
      State->Ended.clear();
    }
    for (pthread_t H : ToJoin) pthread_join(H, nullptr);
    // Workers still running a body at exit keep the shared state alive and end with the process.
  }

private:
  static constexpr size_t MaxIdle = 64;
  static constexpr std::chrono::seconds IdleLimit{2};

  // An idle worker sleeps on its own wake word, never on the pool's lock: a worker woken
  // while the launcher holds that lock (launching the next connection) would wake only to
  // wait for it. Job and Quit are written before the post and read after it.
  struct TWorker {
    pthread_t Handle{};
    TWakeWord Wake;
    TThread* Job = nullptr;
    bool Quit = false;
  };
  struct TState {
    std::mutex Lock;
    std::vector<std::shared_ptr<TWorker>> Idle;   // shared, so a launch may wake one outside the lock
    std::vector<pthread_t> Ended; // workers that left; joined by the next Launch
    int Busy = 0;                 // workers given a body and not yet back here
    std::condition_variable Returned;
    bool Closing = false;
  };
  struct TStart {
    std::shared_ptr<TState> State;
    TThread* Job;
  };

  static void* WorkerMain(void* Arg);
  static void JoinAll(const std::vector<pthread_t>& Handles) {
    for (pthread_t H : Handles) pthread_join(H, nullptr);
  }

  std::shared_ptr<TState> State = std::make_shared<TState>();
};

void TThreadHost::Launch(TThread* Job) {
  std::vector<pthread_t> ToJoin;
  std::shared_ptr<TWorker> Woken;
  {
    std::lock_guard L(State->Lock);
    ToJoin.swap(State->Ended);
    ++State->Busy;
    UnfinishedBodies.fetch_add(1, std::memory_order_acq_rel);
    if (!State->Idle.empty()) {
      Woken = std::move(State->Idle.back());
      State->Idle.pop_back();
    }
  }
  // A worker taken from the idle list always waits for its job (see WorkerMain), and Woken
  // keeps it alive; it is woken after its lock is let go, so it does not wake only to wait.
  if (Woken) {
    Woken->Job = Job;
    Job = nullptr;
    Woken->Wake.Post();
  }
  JoinAll(ToJoin);
  if (!Job) return;

  pthread_attr_t Attr;
  pthread_attr_init(&Attr);
  pthread_attr_setstacksize(&Attr, TThread::StackSize);
  auto Start = std::make_unique<TStart>(TStart{State, Job});
  pthread_t Handle;
  int Err = pthread_create(&Handle, &Attr, &TThreadHost::WorkerMain, Start.get());
  pthread_attr_destroy(&Attr);
  if (Err != 0) {
    {
      std::lock_guard L(State->Lock);
      --State->Busy;
      UnfinishedBodies.fetch_sub(1, std::memory_order_acq_rel);
    }
    State->Returned.notify_all();
    throw EThread(Format(RSThreadCreateError.Text().c_str(), std::strerror(Err)));
  }
  (void)Start.release(); // the worker owns it now
}

void* TThreadHost::WorkerMain(void* Arg) {
  std::unique_ptr<TStart> Start(static_cast<TStart*>(Arg));
  std::shared_ptr<TState> S = std::move(Start->State);
  TThread* Job = Start->Job;
  Start.reset();
  auto Self = std::make_shared<TWorker>();
  Self->Handle = pthread_self();
  TIdStack::KeepSigPipeBlocked();   // workers live on; their sendfile calls need no mask changes
  for (;;) {
    Job->RunBody(); // may destroy Job
    {
      std::lock_guard L(S->Lock);
      --S->Busy;
      if (S->Closing) S->Returned.notify_all();
      if (S->Closing || S->Idle.size() >= MaxIdle) {
        S->Ended.push_back(Self->Handle);
        return nullptr;
      }
      S->Idle.push_back(Self);
    }
    if (!Self->Wake.WaitFor(IdleLimit)) {
      // Idle too long: leave, unless a launch or the pool's end has just taken this worker
      // off the idle list, in which case its post is on the way.
      {
        std::lock_guard L(S->Lock);
        auto It = std::find(S->Idle.begin(), S->Idle.end(), Self);
        if (It != S->Idle.end()) {
          S->Idle.erase(It);
          S->Ended.push_back(Self->Handle);   // joined by the next launch
          return nullptr;
        }
      }
      Self->Wake.Wait();
    }
    if (Self->Quit) return nullptr;   // the pool's end joins it
    Job = Self->Job;
    Self->Job = nullptr;
  }
}

// ---------------------------------------------------------------------------
// TThread

TThread::TThread() = default;

TThread::~TThread() { EndBodyBeforeDestroy(); }

void TThread::EndBodyBeforeDestroy() {
  if (CurrentBody == this) return;
  std::unique_lock L(Lock);
  if (!FLaunched || FFinished) return; // a thread never started has no body to end
  FFreeOnTerminate = false;
  Terminate();
  if (FSuspended) {
    FSuspended = false;
    Changed.notify_all();
  }
  Changed.wait(L, [this] { return FFinished; });
}

void TThread::Resume() {
  {
    std::lock_guard L(Lock);
    if (!FSuspended) return;
    FSuspended = false;
    if (FLaunched) {
      Changed.notify_all();
      return;
    }
    FLaunched = true;
  }
  try {
    TThreadHost::Instance().Launch(this); // from here on the body may run, and even free this
  } catch (...) {
    std::lock_guard L(Lock);
    FLaunched = false;
    FSuspended = true;
    throw;
  }
}

void TThread::Suspend() {
  if (CurrentBody != this) return;
  std::unique_lock L(Lock);
  FSuspended = true;
  Changed.notify_all();
  Changed.wait(L, [this] { return !FSuspended; });
}

void TThread::WaitFor() {
  if (CurrentBody == this) throw EThread(RSThreadWaitForItself);
  std::unique_lock L(Lock);
  Changed.wait(L, [this] { return FFinished; });
}

bool TThread::Suspended() const {
  std::lock_guard L(Lock);
  return FSuspended;
}

bool TThread::Finished() const {
  std::lock_guard L(Lock);
  return FFinished;
}

bool TThread::FreeOnTerminate() const {
  std::lock_guard L(Lock);
  return FFreeOnTerminate;
}

void TThread::SetFreeOnTerminate(bool Value) {
  std::lock_guard L(Lock);
  FFreeOnTerminate = Value;
}

TThreadPriority TThread::Priority() const {
  std::lock_guard L(Lock);
  return FPriority;
}

void TThread::SetPriority(TThreadPriority Value) {
  std::lock_guard L(Lock);
  FPriority = Value;
  if (FTid != 0) {
    ApplyNice(FTid, NiceOf(Value));
    NiceEpoch.fetch_add(1, std::memory_order_acq_rel);   // after: a thread that reads it then asks anew
  }
}

TThread* TThread::Current() { return CurrentBody; }

void TThread::NameCurrentThread(const std::string& Name) {
  // Only engine bodies are named: the main thread's name is the program's name.
  if (!CurrentBody) return;
  char Short[16];
  std::strncpy(Short, Name.c_str(), sizeof Short - 1);
  Short[sizeof Short - 1] = '\0';
  if (std::strcmp(Short, OwnName) == 0) return;   // a pool worker keeps its last body's name
  if (pthread_setname_np(pthread_self(), Short) == 0) std::memcpy(OwnName, Short, sizeof Short);
}

void TThread::RunBody() noexcept {
  CurrentBody = this;
  {
    std::lock_guard L(Lock);
    FTid = OwnThreadId();
    int Want = NiceOf(FPriority);
    // Pool workers keep the nice value of their last body, and new ones inherit their creator's.
    if (CurrentNice() != Want) SetOwnNice(Want);
  }
  try {
    Execute();
  } catch (...) {
  }
  try {
    DoTerminate();
  } catch (...) {
  }
  CurrentBody = nullptr;
  bool Free;
  {
    std::lock_guard L(Lock);
    FFinished = true;
    UnfinishedBodies.fetch_sub(1, std::memory_order_acq_rel);
    FTid = 0;
    Free = FFreeOnTerminate;
    Changed.notify_all();
  }
  // Nothing may touch this object past this point unless it frees itself: its owner may
  // destroy it as soon as FFinished is seen.
  if (Free) delete this;
}

// ---------------------------------------------------------------------------
// TIdThread

TIdThread::TIdThread(bool ALoop, const std::string& AName)
    : RepeatRun(ALoop), ThreadName(AName), StoppedFlag(true) {
  LiveEngineThreads.fetch_add(1, std::memory_order_relaxed);
}

TIdThread::~TIdThread() {
  EndBodyBeforeDestroy();
  SetFreeOnTerminate(false);
  TerminateThread();
  if (RunningFlag) CleanupRun();
  OwnYarn.reset(); // a never-started thread's yarn leaves the scheduler here
  { std::lock_guard L(StateLock); } // let any holder finish
  LiveEngineThreads.fetch_sub(1, std::memory_order_relaxed);
}

int TIdThread::EngineThreadCount() { return LiveEngineThreads.load(std::memory_order_relaxed); }

bool TIdThread::IsStoppedLocked() const { return Terminated() || StoppedFlag || Suspended(); }

bool TIdThread::IsStopped() {
  std::lock_guard L(StateLock);
  return IsStoppedLocked();
}

bool TIdThread::Running() {
  std::lock_guard L(StateLock);
  return RunningFlag;
}

void TIdThread::StartThread() {
  {
    std::lock_guard L(StateLock);
    if (!IsStoppedLocked()) return;
    StoppedFlag = Terminated();
  }
  // Resumed once the state lock is let go: the body's first look at its state would
  // otherwise find it still held, wait for it, and cost two more switches per connection.
  // From here on the body may run, and even free this.
  Resume();
}

void TIdThread::StopThread() {
  std::lock_guard L(StateLock);
  if (!IsStoppedLocked()) {
    if (StopAction == smTerminate) TerminateThread();
    StoppedFlag = true;
  }
}

void TIdThread::TerminateThread() {
  {
    std::lock_guard L(StateLock);
    StoppedFlag = true;
  }
  Terminate();
}

void TIdThread::TerminateAndWaitFor() {
  if (FreeOnTerminate()) throw EIdThreadTerminateAndWaitFor(RSThreadTerminateAndWaitFor);
  TerminateThread();
  StartThread();
  WaitFor();
}

void TIdThread::SetOwnYarn(std::unique_ptr<TIdYarn> AYarn) { OwnYarn = std::move(AYarn); }

void TIdThread::CleanupRun() {
  {
    std::lock_guard L(StateLock);
    RunningFlag = false;
  }
  OwnYarn.reset();
  if (FOwnsData)
    OwnedData.reset();
  else
    (void)OwnedData.release();
}

void TIdThread::FireException(const std::exception& E) {
  if (ExceptionEvent) ExceptionEvent(*this, E);
}

void TIdThread::FireStopped() {
  if (StoppedEvent) StoppedEvent(*this);
}

// One run: RunStarting, the steps, RunFinished whenever RunStarting completed.
void TIdThread::RunOnce() {
  RunStarting();
  try {
    auto Step = [this] {
      try {
        RunStep();
      } catch (const std::exception& E) {
        if (!AbsorbRunException(E)) {
          TerminateThread();
          throw;
        }
      } catch (...) {
        TerminateThread();
        throw;
      }
    };
    if (RepeatRun) {
      while (!IsStopped()) Step();
    } else {
      Step();
    }
  } catch (...) {
    auto Pending = std::current_exception();
    RunFinished(); // a failure here replaces the pending one
    std::rethrow_exception(Pending);
  }
  RunFinished();
}

void TIdThread::Execute() {
  try {
    NameCurrentThread(ThreadName);
    try {
      BodyStarting();
      while (!Terminated()) {
        if (IsStopped()) {
          FireStopped();
          if (IsStopped()) {
            if (Terminated()) break;
            Suspend();
            if (Terminated()) break;
          }
        }
        {
          std::lock_guard L(StateLock);
          RunningFlag = true;
        }
        try {
          RunOnce();
        } catch (...) {
          auto Pending = std::current_exception();
          TerminateThread();
          CleanupRun();
          std::rethrow_exception(Pending);
        }
        CleanupRun();
      }
    } catch (...) {
      auto Pending = std::current_exception();
      BodyFinished();
      std::rethrow_exception(Pending);
    }
    BodyFinished();
  } catch (const std::exception& E) {
    LastExceptionClass = ClassNameOf(E);
    LastExceptionText = E.what();
    try {
      FireException(E);
    } catch (...) {
    }
    TerminateThread();
  } catch (...) {
    LastExceptionClass = "unknown";
    LastExceptionText.clear();
    TerminateThread();
  }
}

// ---------------------------------------------------------------------------
// TIdThreadWithTask

TIdThreadWithTask::TIdThreadWithTask(std::unique_ptr<TIdTask> ATask, const std::string& AName)
    : TIdThread(true, AName), CurrentTask(std::move(ATask)) {}

TIdThreadWithTask::~TIdThreadWithTask() { EndBodyBeforeDestroy(); }

void TIdThreadWithTask::RunStarting() {
  TIdThread::RunStarting();
  if (CurrentTask) CurrentTask->Begin();
}

void TIdThreadWithTask::RunStep() {
  if (CurrentTask && !CurrentTask->Perform()) StopThread();
}

void TIdThreadWithTask::RunFinished() {
  if (CurrentTask) CurrentTask->Finish();
  TIdThread::RunFinished();
}
