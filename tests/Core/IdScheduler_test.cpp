// The thread-per-task scheduler: prepared yarns, launching a task, ending yarns that never
// started and yarns that run, and the limits it raises.
#include "IdSchedulerOfThread.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using testsupport::WaitUntil;

namespace {

// Shared by the test and the thread that runs the task, so Steps is touched only under Mutex and
// Get returns a copy. The task holds a reference to its log and still writes Destroyed in its
// destructor, so a log has to outlive its task.
struct TTaskLog {
  std::mutex Mutex;
  std::vector<std::string> Steps;
  std::atomic<bool> Destroyed{false};
  void Add(const std::string& S) {
    std::lock_guard L(Mutex);
    Steps.push_back(S);
  }
  std::vector<std::string> Get() {
    std::lock_guard L(Mutex);
    return Steps;
  }
};

// Performs Rounds times (0: until the thread is stopped) and logs its steps.
class TLoggingTask : public TIdTask {
public:
  TLoggingTask(TIdYarn* AYarn, TTaskLog& ALog, int ARounds) : TIdTask(AYarn), Log(ALog), Rounds(ARounds) {}
  ~TLoggingTask() override { Log.Destroyed = true; }
  // Logs a different text while StartDone is unset, so the exact step lists compared below also
  // fail if Prepare comes too early.
  void Prepare() override { Log.Add(StartDone ? "Prepare" : "Prepare before start"); }
  bool Perform() override {
    // An endless task logs no Perform, which keeps its log at Prepare and Finish however long it
    // runs; the sleep keeps it from spinning.
    if (Rounds == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    }
    Log.Add("Perform");
    // With Rounds at 2 the first call leaves 1 and asks for another, the second leaves 0 and ends
    // the run: two Perform entries.
    return --Rounds > 0;
  }
  void Finish() override { Log.Add("Finish"); }

private:
  TTaskLog& Log;
  int Rounds;
};

class SchedulerTest : public ::testing::Test {
protected:
  SchedulerTest() { Scheduler.Name = "ServidorScheduler"; }
  TIdSchedulerOfThreadDefault Scheduler;
};

} // namespace

TEST_F(SchedulerTest, TakeYarnPreparesASuspendedSelfFreeingThread) {
  auto* Yarn = static_cast<TIdYarnOfThread*>(Scheduler.TakeYarn());
  ASSERT_NE(Yarn->YarnThread, nullptr);
  EXPECT_EQ(Yarn->YarnScheduler, &Scheduler);
  EXPECT_TRUE(Yarn->YarnThread->Suspended());
  EXPECT_TRUE(Yarn->YarnThread->FreeOnTerminate());
  EXPECT_EQ(Yarn->YarnThread->ThreadName, "ServidorScheduler User");
  EXPECT_EQ(Yarn->YarnThread->OwnYarnPtr(), Yarn);
  EXPECT_EQ(Scheduler.BusyYarns.Count(), 1u);
  Scheduler.EndYarn(Yarn); // never started: destroyed at once with its yarn
  EXPECT_EQ(Scheduler.BusyYarns.Count(), 0u);
}

TEST_F(SchedulerTest, LaunchedTaskRunsItsStepsOnItsThreadAndEverythingIsFreed) {
  TTaskLog Log;
  // Taken before TakeYarn, because a thread object counts from its creation, even while suspended.
  int Threads = TIdThread::EngineThreadCount();
  TIdYarn* Yarn = Scheduler.TakeYarn();
  Scheduler.LaunchYarn(Yarn, std::make_unique<TLoggingTask>(Yarn, Log, 2));
  // Waits for both conditions, as the yarn leaves the list and the task is destroyed at different
  // moments.
  ASSERT_TRUE(WaitUntil([&] { return Log.Destroyed.load() && Scheduler.BusyYarns.IsEmpty(); }));
  EXPECT_EQ(Log.Get(), (std::vector<std::string>{"Prepare", "Perform", "Perform", "Finish"}));
  EXPECT_TRUE(WaitUntil([&] { return TIdThread::EngineThreadCount() == Threads; }));
}

TEST_F(SchedulerTest, EndAllYarnsEndsRunningAndNeverStartedThreads) {
  TTaskLog Running1, Running2;
  std::vector<TIdYarn*> Yarns;
  for (int I = 0; I < 3; ++I) Yarns.push_back(Scheduler.TakeYarn());
  Scheduler.LaunchYarn(Yarns[0], std::make_unique<TLoggingTask>(Yarns[0], Running1, 0));
  Scheduler.LaunchYarn(Yarns[2], std::make_unique<TLoggingTask>(Yarns[2], Running2, 0));
  EXPECT_EQ(Scheduler.BusyYarns.Count(), 3u);
  // A non-empty log proves that Prepare has run on both threads, so the calls to back() below
  // never meet an empty vector.
  ASSERT_TRUE(WaitUntil([&] { return !Running1.Get().empty() && !Running2.Get().empty(); }));
  Scheduler.EndAllYarns(); // Yarns[1] is destroyed under the list's own lock
  EXPECT_TRUE(Scheduler.BusyYarns.IsEmpty());
  // The running ones finished their run before leaving the list.
  EXPECT_EQ(Running1.Get().back(), "Finish");
  EXPECT_EQ(Running2.Get().back(), "Finish");
  // Also keeps both local logs alive until the tasks that refer to them are gone.
  EXPECT_TRUE(WaitUntil([&] { return Running1.Destroyed && Running2.Destroyed; }));
}

TEST_F(SchedulerTest, DestroyingTheSchedulerEndsItsYarns) {
  TTaskLog Log;
  {
    // A scheduler of its own, so that its destructor runs inside the test, while Log still exists
    // to be checked.
    TIdSchedulerOfThreadDefault Local;
    TIdYarn* Yarn = Local.TakeYarn();
    Local.LaunchYarn(Yarn, std::make_unique<TLoggingTask>(Yarn, Log, 0));
    (void)Local.TakeYarn();
    ASSERT_TRUE(WaitUntil([&] { return !Log.Get().empty(); }));
  }
  EXPECT_EQ(Log.Get(), (std::vector<std::string>{"Prepare", "Finish"}));
  // The task goes with its thread, just after the yarn has left the list.
  EXPECT_TRUE(WaitUntil([&] { return Log.Destroyed.load(); }));
}

// With a limit of 1 the first two calls succeed and the third throws.
TEST_F(SchedulerTest, MaxThreadsRefusesBeyondTheLimitPlusOne) {
  Scheduler.MaxThreads = 1;
  std::vector<TIdYarn*> Yarns{Scheduler.TakeYarn(), Scheduler.TakeYarn()};
  try {
    (void)Scheduler.TakeYarn();
    FAIL() << "no exception";
  } catch (const EIdSchedulerMaxThreadsExceeded& E) {
    EXPECT_EQ(E.Message, "The maximum number of threads for this scheduler is exceeded.");
  }
  // The refused call leaves no entry behind, and ending both yarns makes room for another.
  EXPECT_EQ(Scheduler.BusyYarns.Count(), 2u);
  for (auto* Y : Yarns) Scheduler.EndYarn(Y);
  EXPECT_NO_THROW(Scheduler.EndYarn(Scheduler.TakeYarn()));
}

TEST_F(SchedulerTest, AMissingThreadIsRefused) {
  // The factory returns an empty pointer, which TakeYarn must turn into an exception before any
  // yarn is listed.
  Scheduler.ThreadKind = [](const std::string&) { return std::unique_ptr<TIdThreadWithTask>(); };
  try {
    (void)Scheduler.TakeYarn();
    FAIL() << "no exception";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message, "Thread must be specified for the scheduler.");
  }
  EXPECT_TRUE(Scheduler.BusyYarns.IsEmpty());
}

TEST_F(SchedulerTest, ThreadPriorityIsGivenToNewThreads) {
  // Set before TakeYarn, since the priority is read back from a thread that is never launched.
  Scheduler.ThreadPriority = tpLower;
  auto* Yarn = static_cast<TIdYarnOfThread*>(Scheduler.TakeYarn());
  EXPECT_EQ(Yarn->YarnThread->Priority(), tpLower);
  Scheduler.EndYarn(Yarn);
}
