#include "IdThreadPool.h"

#include "IdStack.h"
#include "IdThread.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <linux/futex.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Bodies launched and not yet finished; a pool worker counts as busy a little longer, until
// it is back in the pool, and the pool's end waits for that difference to close.
std::atomic<int> UnfinishedBodies{0};
std::atomic<int64_t> IdleLimitMs{2000};

// The launch-failure hook of tests: launches counted from when it was set. Off, it costs a
// launch one relaxed load.
std::atomic<bool> RefusalSet{false};
std::mutex RefusalLock;
int RefuseFrom = 0, RefuseCount = 0, LaunchesSinceSet = 0;

} // namespace

// ---------------------------------------------------------------------------
// TWakeWord

void TWakeWord::Post() {
  if (Word.exchange(Posted, std::memory_order_acq_rel) == Asleep)
    (void)::syscall(SYS_futex, Address(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool TWakeWord::WaitFor(std::chrono::nanoseconds Limit) {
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

void TWakeWord::Wait() {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

// ---------------------------------------------------------------------------
// TThreadHost

struct TThreadHost::TState {
  std::mutex Lock;
  std::vector<std::shared_ptr<TWorker>> Idle;   // shared, so a launch may wake one outside the lock
  std::vector<pthread_t> Ended; // workers that left; joined by the next Launch
  int Busy = 0;                 // workers given a body and not yet back here
  std::condition_variable Returned;
  bool Closing = false;
};

struct TThreadHost::TStart {
  std::shared_ptr<TState> State;
  TThread* Job;
};

TThreadHost::TThreadHost() : State(std::make_shared<TState>()) {}

TThreadHost& TThreadHost::Instance() {
  static TThreadHost Host;
  return Host;
}

TThreadHost::~TThreadHost() {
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

std::chrono::milliseconds TThreadHost::IdleLimit() {
  return std::chrono::milliseconds(IdleLimitMs.load(std::memory_order_relaxed));
}

void TThreadHost::SetIdleLimit(std::chrono::milliseconds ALimit) {
  IdleLimitMs.store(std::max<int64_t>(0, ALimit.count()), std::memory_order_relaxed);
}

void TThreadHost::FailLaunches(int AFirst, int ACount) {
  std::lock_guard L(RefusalLock);
  RefuseFrom = AFirst;
  RefuseCount = ACount;
  LaunchesSinceSet = 0;
  RefusalSet.store(AFirst > 0, std::memory_order_relaxed);
}

bool TThreadHost::LaunchRefusedForTests() {
  if (!RefusalSet.load(std::memory_order_relaxed)) return false;
  std::lock_guard L(RefusalLock);
  if (RefuseFrom <= 0) return false;
  const int N = ++LaunchesSinceSet;
  return N >= RefuseFrom && (RefuseCount < 0 || N < RefuseFrom + RefuseCount);
}

void TThreadHost::BodyFinished() { UnfinishedBodies.fetch_sub(1, std::memory_order_acq_rel); }

void TThreadHost::Launch(TThread* Job) {
  if (LaunchRefusedForTests())
    throw EThread(FormatText(RSThreadCreateError, std::strerror(EAGAIN)));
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
  for (pthread_t H : ToJoin) pthread_join(H, nullptr);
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
    throw EThread(FormatText(RSThreadCreateError, std::strerror(Err)));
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
    if (!Self->Wake.WaitFor(IdleLimit())) {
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
