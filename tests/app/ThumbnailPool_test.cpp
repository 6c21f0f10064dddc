/*
 * Tests a pool of worker threads that makes thumbnails for callers who wait up to a limit. A call
 * joins a running job with the same key, queues a new one, or is refused when the queue is full.
 * Jobs block on a gate the test opens, so the order of events is fixed by waiting on the pool's
 * counters and not by sleeping.
 */
#include "TestSupport.h"
#include "ThumbnailPool.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TThumbnailImage Picture(std::string Bytes) { return {std::move(Bytes), TThumbnailFailure::None, {}}; }

/// A job that waits until the test lets it go.
struct TGate {
  std::promise<void> Open;
  // Taken from Open, which must therefore be declared first. A shared future lets several jobs
  // wait on the same opening, and the promise can be fulfilled just once.
  std::shared_future<void> Opened = Open.get_future().share();
  std::atomic<int> Started{0};
  // The job keeps a pointer to the gate but its own copy of the bytes, so the gate must live until
  // the job has returned.
  std::function<TThumbnailImage()> Job(std::string Bytes) {
    return [this, Bytes] {
      ++Started;
      Opened.wait();
      return Picture(Bytes);
    };
  }
};

TEST(ThumbnailPoolTest, RunsTheWorkAndGivesItsResult) {
  TThumbnailPool Pool(2, 8);
  const TThumbnailImage Made = Pool.Make("a", [] { return Picture("A"); }, 20s);
  EXPECT_EQ(Made.Failure, TThumbnailFailure::None);
  EXPECT_EQ(Made.Jpeg, "A");
  // An exception in the work reaches the asker as a failed result and does not end the worker. The
  // return type is spelled out because a lambda that only throws would be deduced as void.
  EXPECT_EQ(Pool.Make("b", []() -> TThumbnailImage { throw std::runtime_error("boom"); }, 20s).Failure,
            TThumbnailFailure::Damaged);
  EXPECT_EQ(Pool.Pending(), 0u);
}

TEST(ThumbnailPoolTest, AskersOfOneKeyShareOneRun) {
  TThumbnailPool Pool(2, 8);
  TGate Gate;
  std::atomic<int> Runs{0};
  auto Work = [&] {
    ++Runs;
    Gate.Opened.wait();
    return Picture("A");
  };
  std::vector<std::future<TThumbnailImage>> Asks;
  for (int I = 0; I < 5; ++I) Asks.push_back(std::async(std::launch::async, [&] { return Pool.Make("a", Work, 30s); }));
  // All five must be waiting before the gate opens; one that came after the job had ended would
  // start a second run.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Pool.Asking() == 5; }, 20s)) << Pool.Asking();
  Gate.Open.set_value();
  for (auto& A : Asks) EXPECT_EQ(A.get().Jpeg, "A");
  EXPECT_EQ(Runs.load(), 1);
}

TEST(ThumbnailPoolTest, AFullQueueAnswersBusyAtOnce) {
  TThumbnailPool Pool(1, 2);
  TGate Gate;
  std::vector<std::future<TThumbnailImage>> Asks;
  Asks.push_back(std::async(std::launch::async, [&] { return Pool.Make("running", Gate.Job("R"), 30s); }));
  // The first job must have left the queue for the worker, or it would take one of the two waiting
  // places.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Gate.Started.load() == 1; }, 20s));
  for (const char* Key : {"w1", "w2"})
    Asks.push_back(std::async(std::launch::async, [&, Key] { return Pool.Make(Key, Gate.Job(Key), 30s); }));
  // Pending counts the running job as well as the waiting ones: 1 + 2 = 3. The next key finds no
  // place, and is refused while the gate is still shut.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Pool.Pending() == 3; }, 20s)) << Pool.Pending();
  const TThumbnailImage Refused = Pool.Make("w3", Gate.Job("w3"), 30s);
  EXPECT_EQ(Refused.Failure, TThumbnailFailure::Busy);
  Gate.Open.set_value();
  EXPECT_EQ(Asks[0].get().Jpeg, "R");
  EXPECT_EQ(Asks[1].get().Jpeg, "w1");
  EXPECT_EQ(Asks[2].get().Jpeg, "w2");
}

TEST(ThumbnailPoolTest, PastTheLimitTheAskerGoesAndTheJobStillEnds) {
  TThumbnailPool Pool(1, 4);
  TGate Gate;
  std::atomic<bool> Kept{false};
  // The last argument receives the result even though the asker has already left with TimedOut,
  // which is how late work can still be stored.
  const TThumbnailImage Late =
      Pool.Make("slow", Gate.Job("S"), 50ms, [&](const TThumbnailImage& R) { Kept = R.Jpeg == "S"; });
  EXPECT_EQ(Late.Failure, TThumbnailFailure::TimedOut);
  EXPECT_EQ(Gate.Started.load(), 1);
  Gate.Open.set_value();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Kept.load(); }, 20s)) << "the slow job's result was never kept";
  // Kept and the gate are destroyed before the pool, which was declared first, so the job has to
  // be over before the test ends.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Pool.Pending() == 0; }, 20s));
}

TEST(ThumbnailPoolTest, AJobNobodyWaitsForAnyMoreIsDropped) {
  TThumbnailPool Pool(1, 4);
  TGate Gate;
  auto Running = std::async(std::launch::async, [&] { return Pool.Make("running", Gate.Job("R"), 30s); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Gate.Started.load() == 1; }, 20s));
  std::atomic<bool> Ran{false};
  // The only worker is held by the gate, so this job never starts within its 20ms and has no asker
  // left when its turn comes.
  EXPECT_EQ(Pool.Make("queued", [&] { Ran = true; return Picture("Q"); }, 20ms).Failure, TThumbnailFailure::TimedOut);
  Gate.Open.set_value();
  EXPECT_EQ(Running.get().Jpeg, "R");
  // Ran proves nothing until the queue is empty, since the job might still be waiting for its
  // turn.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Pool.Pending() == 0; }, 20s));
  EXPECT_FALSE(Ran.load());
}

} // namespace
