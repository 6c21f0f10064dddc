// The engine thread: its run cycle, how exceptions end it, waiting, self-freeing threads,
// the small stack, the priority, and that pooled OS threads do not pile up.
#include "IdThread.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::ThreadCount;
using testsupport::WaitUntil;

namespace {

// Records its hooks; RunStep runs Steps times, then stops the thread or throws.
class TRecordingThread : public TIdThread {
public:
  explicit TRecordingThread(int ASteps, bool AThrow = false) : TIdThread(true, "Recorder"), Steps(ASteps), Throw(AThrow) {}
  ~TRecordingThread() override { EndBodyBeforeDestroy(); }

  std::vector<std::string> Events() {
    std::lock_guard L(Mutex);
    return Log;
  }
  std::atomic<int> StepCount{0};
  std::atomic<pthread_t> BodyThread{};

protected:
  void Note(const std::string& S) {
    std::lock_guard L(Mutex);
    Log.push_back(S);
  }
  void BodyStarting() override { Note("BodyStarting"); }
  void RunStarting() override { Note("RunStarting"); }
  void RunStep() override {
    BodyThread = pthread_self();
    if (++StepCount >= Steps) {
      if (Throw) throw EIdException("step failed");
      StopThread();
    }
  }
  void RunFinished() override { Note("RunFinished"); }
  void CleanupRun() override {
    Note("CleanupRun");
    TIdThread::CleanupRun();
  }
  void BodyFinished() override { Note("BodyFinished"); }

private:
  int Steps;
  bool Throw;
  std::mutex Mutex;
  std::vector<std::string> Log;
};

// Frees itself when its body ends; tells the test through Gone.
class TSelfFreeingThread : public TIdThread {
public:
  explicit TSelfFreeingThread(std::atomic<bool>& AGone, std::function<void()> AStep = {})
      : TIdThread(true, "SelfFreeing"), Gone(AGone), Step(std::move(AStep)) {
    SetFreeOnTerminate(true);
  }
  ~TSelfFreeingThread() override {
    EndBodyBeforeDestroy();
    Gone = true;
  }

protected:
  void RunStep() override {
    if (Step) Step();
    StopThread();
  }

private:
  std::atomic<bool>& Gone;
  std::function<void()> Step;
};

} // namespace

TEST(IdThread, RunsStepsUntilStoppedThenCleansUp) {
  TRecordingThread T(3);
  EXPECT_TRUE(T.IsStopped()) << "created suspended and stopped";
  T.StartThread();
  T.WaitFor();
  EXPECT_EQ(T.StepCount, 3);
  EXPECT_TRUE(T.Terminated()) << "stopping terminates";
  EXPECT_EQ(T.Events(), (std::vector<std::string>{"BodyStarting", "RunStarting", "RunFinished", "CleanupRun",
                                                  "BodyFinished"}));
  EXPECT_TRUE(T.LastExceptionClass.empty());
}

TEST(IdThread, AnExceptionEndsTheBodyQuietlyAndIsKept) {
  TRecordingThread T(2, /*AThrow=*/true);
  std::string Seen;
  T.ExceptionEvent = [&](TIdThread&, const std::exception& E) { Seen = E.what(); };
  T.StartThread();
  T.WaitFor();
  EXPECT_EQ(T.StepCount, 2);
  EXPECT_EQ(T.LastExceptionClass, "EIdException");
  EXPECT_EQ(T.LastExceptionText, "step failed");
  EXPECT_EQ(Seen, "step failed");
  EXPECT_TRUE(T.Terminated());
  // RunFinished and CleanupRun still ran, after the failing step.
  EXPECT_EQ(T.Events(), (std::vector<std::string>{"BodyStarting", "RunStarting", "RunFinished", "CleanupRun",
                                                  "BodyFinished"}));
}

TEST(IdThread, TerminateAndWaitForEndsARunningThread) {
  TRecordingThread T(1 << 30); // would run for ever
  T.StartThread();
  ASSERT_TRUE(WaitUntil([&] { return T.StepCount > 0; }));
  T.TerminateAndWaitFor();
  EXPECT_TRUE(T.Finished());
  EXPECT_EQ(T.Events().back(), "BodyFinished");
}

TEST(IdThread, TerminateAndWaitForOnANeverStartedThreadRunsNoStep) {
  TRecordingThread T(5);
  T.TerminateAndWaitFor();
  EXPECT_TRUE(T.Finished());
  EXPECT_EQ(T.StepCount, 0);
  EXPECT_EQ(T.Events(), (std::vector<std::string>{"BodyStarting", "BodyFinished"}));
}

TEST(IdThread, TerminateAndWaitForRefusesASelfFreeingThread) {
  std::atomic<bool> Gone{false};
  auto* T = new TSelfFreeingThread(Gone); // owns itself
  try {
    T->TerminateAndWaitFor();
    FAIL() << "no exception";
  } catch (const EIdThreadTerminateAndWaitFor& E) {
    EXPECT_EQ(E.Message, "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  }
  EXPECT_FALSE(Gone);
  T->StartThread(); // it still runs out and frees itself
  EXPECT_TRUE(WaitUntil([&] { return Gone.load(); }));
}

TEST(IdThread, DestroyingANeverStartedSelfFreeingThreadRunsNothing) {
  std::atomic<bool> Gone{false};
  std::atomic<int> Steps{0};
  int Before = TIdThread::EngineThreadCount();
  {
    auto* T = new TSelfFreeingThread(Gone, [&] { ++Steps; });
    EXPECT_EQ(TIdThread::EngineThreadCount(), Before + 1);
    delete T; // what the scheduler does with a prepared thread it never launched
  }
  EXPECT_TRUE(Gone);
  EXPECT_EQ(Steps, 0);
  EXPECT_EQ(TIdThread::EngineThreadCount(), Before);
}

TEST(IdThread, BodyRunsOnASmallStack) {
  std::atomic<size_t> StackBytes{0};
  std::atomic<bool> Gone{false};
  auto* T = new TSelfFreeingThread(Gone, [&] {
    pthread_attr_t Attr;
    if (pthread_getattr_np(pthread_self(), &Attr) == 0) {
      size_t Size = 0;
      pthread_attr_getstacksize(&Attr, &Size);
      StackBytes = Size;
      pthread_attr_destroy(&Attr);
    }
  });
  T->StartThread();
  ASSERT_TRUE(WaitUntil([&] { return Gone.load(); }));
  EXPECT_GE(StackBytes.load(), TThread::StackSize);
  EXPECT_LT(StackBytes.load(), 1024u * 1024u) << "far below the default 8 MiB (sanitizers add a little)";
}

TEST(IdThread, PriorityAppliesAndDoesNotStickToAReusedOsThread) {
  auto NiceOfStep = [](TThreadPriority P) {
    std::atomic<int> Nice{-100};
    std::atomic<bool> Gone{false};
    auto* T = new TSelfFreeingThread(Gone, [&] {
      errno = 0;
      Nice = getpriority(PRIO_PROCESS, gettid());
    });
    T->SetPriority(P);
    T->StartThread();
    EXPECT_TRUE(WaitUntil([&] { return Gone.load(); }));
    return Nice.load();
  };
  errno = 0;
  int Base = getpriority(PRIO_PROCESS, 0);
  if (Base >= 19) GTEST_SKIP() << "process already runs at the lowest priority";
  EXPECT_GT(NiceOfStep(tpLowest), Base); // lowering is always allowed
  EXPECT_EQ(NiceOfStep(tpNormal), Base); // the next body, likely on the same OS thread
  // Above normal is never raised, even with the privilege to (listeners ask for tpHighest).
  EXPECT_EQ(NiceOfStep(tpHighest), Base);
  EXPECT_EQ(NiceOfStep(tpTimeCritical), Base);
}

TEST(IdThread, SuspendedBodyWaitsForResume) {
  class TParking : public TThread {
  public:
    ~TParking() override { EndBodyBeforeDestroy(); }
    std::atomic<int> Phase{0};

  protected:
    void Execute() override {
      Phase = 1;
      Suspend();
      Phase = 2;
    }
  } T;
  T.Resume();
  ASSERT_TRUE(WaitUntil([&] { return T.Phase == 1 && T.Suspended(); }));
  EXPECT_EQ(T.Phase, 1);
  T.Resume();
  T.WaitFor();
  EXPECT_EQ(T.Phase, 2);
}

TEST(IdThread, ManyShortThreadsLeaveNoOsThreadBehind) {
  int Before = ThreadCount();
  std::atomic<int> Done{0};
  constexpr int Batches = 50, PerBatch = 20;
  for (int B = 0; B < Batches; ++B) {
    std::vector<std::atomic<bool>> Gone(PerBatch);
    for (auto& G : Gone) {
      auto* T = new TSelfFreeingThread(G, [&] { ++Done; });
      T->StartThread();
    }
    ASSERT_TRUE(WaitUntil([&] {
      for (auto& G : Gone)
        if (!G) return false;
      return true;
    }));
  }
  EXPECT_EQ(Done, Batches * PerBatch);
  // Idle pooled OS threads end on their own after a short while.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= Before; }, std::chrono::seconds(30)))
      << "threads before " << Before << ", now " << ThreadCount();
}

TEST(IdThread, BodiesLaunchedWhileIdleWorkersGiveUpAllRun) {
  // Idle pooled OS threads give up after their idle limit; launches right around that moment
  // race with them leaving the idle list, and every body must still run exactly once. With a
  // short limit the launches, a millisecond apart, span several of those moments.
  TThread::SetPoolIdleLimit(std::chrono::milliseconds(15));
  struct TRestore {
    ~TRestore() { TThread::SetPoolIdleLimit(std::chrono::seconds(2)); }
  } Restore;
  auto RunAll = [](int N, std::chrono::microseconds Gap) {
    std::vector<std::atomic<bool>> Gone(N);
    std::atomic<int> Runs{0};
    for (auto& G : Gone) {
      auto* T = new TSelfFreeingThread(G, [&] { ++Runs; });
      T->StartThread();
      std::this_thread::sleep_for(Gap);
    }
    EXPECT_TRUE(WaitUntil([&] {
      for (auto& G : Gone)
        if (!G) return false;
      return true;
    }));
    return Runs.load();
  };
  for (int Round = 0; Round < 5; ++Round) {
    SCOPED_TRACE(Round);
    EXPECT_EQ(RunAll(8, std::chrono::microseconds(0)), 8);   // eight idle workers afterwards
    EXPECT_EQ(RunAll(40, std::chrono::microseconds(1000)), 40);
  }
}

TEST(IdThreadSafeList, AddRemoveAndLockedView) {
  TIdThreadSafeList<int, std::recursive_mutex> L;
  L.Add(1);
  L.Add(2);
  L.Add(1);
  EXPECT_TRUE(L.Remove(1));
  EXPECT_FALSE(L.Remove(7));
  {
    auto Locked = L.LockList();
    EXPECT_EQ(Locked.Items, (std::vector<int>{2, 1}));
    EXPECT_TRUE(L.Contains(2)) << "the lock is re-entrant for the holder";
  }
  EXPECT_EQ(L.Count(), 2u);
}
