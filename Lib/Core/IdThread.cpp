#include "IdThread.h"

#include "IdThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <climits>
#include <cxxabi.h>
#include <pthread.h>
#include <sys/resource.h>
#include <typeinfo>
#include <unistd.h>

namespace {

thread_local TThread* CurrentBody = nullptr;
std::atomic<int> LiveEngineThreads{0};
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

bool TThread::Started() const {
  std::lock_guard L(Lock);
  return FLaunched;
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

void TThread::SetPoolIdleLimit(std::chrono::milliseconds ALimit) { TThreadHost::SetIdleLimit(ALimit); }

void TThread::FailLaunchesForTests(int AFirst, int ACount) { TThreadHost::FailLaunches(AFirst, ACount); }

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
    TThreadHost::BodyFinished();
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
  if (!CurrentTask || CurrentTask->Perform()) return;
  if (NextTask) {
    // Taken out first: a Finish that throws must not be finished again by RunFinished.
    std::unique_ptr<TIdTask> Done = std::move(CurrentTask);
    Done->Finish();
    Done.reset();
    CurrentTask = NextTask(*this);
    if (CurrentTask) {
      try {
        CurrentTask->Begin();
      } catch (...) {
        CurrentTask.reset();   // as a task whose start failed on a fresh thread: never finished
        throw;
      }
      return;
    }
  }
  StopThread();
}

void TIdThreadWithTask::RunFinished() {
  if (CurrentTask) CurrentTask->Finish();
  TIdThread::RunFinished();
}
