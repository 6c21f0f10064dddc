#include "LoginQueue.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using TSlot = TLoginQueue::TSlot;

namespace {

constexpr auto Long = std::chrono::seconds(60);

/// A line whose two slots are held by the test, so every check asked for waits until the
/// test hands a slot on; each waiting check runs on a thread of its own.
class HeldLine : public ::testing::Test {
protected:
  void SetUp() override {
    Queue.SetLimits(TLoginQueue::MaxWaitingChecks, 600000, TLoginQueue::MaxTrackedAddresses);
    for (int I = 0; I < TLoginQueue::MaxConcurrentChecks; ++I) ASSERT_EQ(Queue.TakeSlot("held", nullptr), TSlot::Taken);
  }
  void TearDown() override {
    Queue.RefuseWaiting(true);
    for (auto& T : Threads) T.join();
  }

  /// Gives `Key` a standing of `Asked`: that many checks it asked for before this one.
  void Asked(const std::string& Key, int Times) {
    int RetryAfter = 0;
    for (int I = 0; I < Times; ++I) {
      ASSERT_TRUE(Queue.StartCounted(Key, RetryAfter));
      Queue.EndCounted(Key, false);
    }
  }
  /// Asks for a slot as `Name` from `Key` (counted like a real check) and returns once the
  /// line holds one more, once answered, or once `Until`; on Taken the slot is kept.
  void Wait(const std::string& Name, const std::string& Key, const std::function<bool()>& Until = {}) {
    int RetryAfter = 0;
    if (!Key.empty()) {
      ASSERT_TRUE(Queue.StartCounted(Key, RetryAfter));
    }
    const int Before = Queue.Waiting();
    Threads.emplace_back([this, Name, Key] {
      TSlot S = Queue.TakeSlot(Key, nullptr);
      std::lock_guard Guard(Lock);
      Results[Name] = S;
      if (S == TSlot::Taken) Served.push_back(Name);
    });
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Queue.Waiting() > Before || ResultOf(Name).has_value() || (Until && Until()); }, Long))
        << Name;
  }
  std::vector<std::string> ServedNow() {
    std::lock_guard Guard(Lock);
    return Served;
  }
  std::optional<TSlot> ResultOf(const std::string& Name) {
    std::lock_guard Guard(Lock);
    auto It = Results.find(Name);
    return It == Results.end() ? std::nullopt : std::optional<TSlot>(It->second);
  }
  /// Hands one held slot on and waits until a waiter has it.
  void HandOn() {
    const size_t Before = ServedNow().size();
    Queue.GiveSlot();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ServedNow().size() > Before; }, Long));
  }

  TLoginQueue Queue;
  std::vector<std::thread> Threads;
  std::mutex Lock;  // guards Results, Served
  std::map<std::string, TSlot> Results;
  std::vector<std::string> Served;
};

TEST_F(HeldLine, ServesTheLeastAskedFirstAndFirstComeAmongEquals) {
  Asked("10.0.0.1", 2);
  Asked("10.0.0.3", 1);
  Wait("a2", "10.0.0.1");
  Wait("b0", "10.0.0.2");
  Wait("c1", "10.0.0.3");
  Wait("d0", "10.0.0.4");
  Wait("own", "");  // a caller of our own stands at 0
  ASSERT_EQ(Queue.Waiting(), 5);
  for (int I = 0; I < 5; ++I) HandOn();
  EXPECT_EQ(ServedNow(), (std::vector<std::string>{"b0", "d0", "own", "c1", "a2"}));
}

TEST_F(HeldLine, ANewcomerTakesTheWorstPlaceOnlyWhenItStandsLower) {
  Queue.SetLimits(3, 600000, TLoginQueue::MaxTrackedAddresses);
  Asked("10.0.0.1", 1);
  Asked("10.0.0.2", 2);
  Asked("10.0.0.3", 2);
  Asked("10.0.0.4", 2);
  Wait("x1", "10.0.0.1");
  Wait("y2", "10.0.0.2");
  Wait("z2", "10.0.0.3");
  ASSERT_EQ(Queue.Waiting(), 3);

  // Standing no lower than the worst: no place.
  Wait("n2", "10.0.0.4");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ResultOf("n2").has_value(); }, Long));
  EXPECT_EQ(ResultOf("n2"), TSlot::Busy);
  // A first try takes the place of the last come of the worst standing.
  Wait("m0", "10.0.0.5", [&] { return ResultOf("z2").has_value(); });
  EXPECT_EQ(ResultOf("z2"), TSlot::Busy);
  EXPECT_FALSE(ResultOf("y2").has_value());
  EXPECT_EQ(Queue.Waiting(), 3);
  HandOn();
  EXPECT_EQ(ServedNow(), std::vector<std::string>{"m0"});
}

TEST_F(HeldLine, AnAddressHoldsAtMostItsShareOfThePlaces) {
  for (int I = 0; I <= TLoginQueue::MaxWaitingPerAddress; ++I) Wait("k" + std::to_string(I), "10.0.0.9");
  EXPECT_EQ(Queue.Waiting(), TLoginQueue::MaxWaitingPerAddress);
  const std::string Last = "k" + std::to_string(TLoginQueue::MaxWaitingPerAddress);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ResultOf(Last).has_value(); }, Long));
  EXPECT_EQ(ResultOf(Last), TSlot::Busy);
  // Another address still finds a place, and our own callers have no share to exceed.
  Wait("other", "10.0.0.10");
  for (int I = 0; I <= TLoginQueue::MaxWaitingPerAddress; ++I) Wait("own" + std::to_string(I), "");
  EXPECT_EQ(Queue.Waiting(), 2 * TLoginQueue::MaxWaitingPerAddress + 2);
}

TEST_F(HeldLine, ARefusalEndsEveryWaiterAndEveryNewcomer) {
  for (int I = 0; I < 6; ++I) Wait("w" + std::to_string(I), "10.0.1." + std::to_string(I + 1));
  Queue.RefuseWaiting(true);
  for (int I = 0; I < 6; ++I) {
    const std::string Name = "w" + std::to_string(I);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ResultOf(Name).has_value(); }, Long)) << Name;
    EXPECT_EQ(ResultOf(Name), TSlot::Stopping) << Name;
  }
  EXPECT_EQ(Queue.Waiting(), 0);
  EXPECT_EQ(Queue.TakeSlot("10.0.2.1", nullptr), TSlot::Stopping);
  // The slots held through the refusal come back whole.
  Queue.RefuseWaiting(false);
  Queue.GiveSlot();
  Queue.GiveSlot();
  EXPECT_EQ(Queue.TakeSlot("10.0.2.1", nullptr), TSlot::Taken);
  EXPECT_EQ(Queue.TakeSlot("10.0.2.2", nullptr), TSlot::Taken);
  Queue.GiveSlot();
  Queue.GiveSlot();
}

TEST_F(HeldLine, TheAddressTableStaysBoundedAndRemembersWhoAskedMost) {
  constexpr size_t Limit = 16;
  Queue.SetLimits(TLoginQueue::MaxWaitingChecks, 600000, Limit);
  Asked("10.9.0.1", 10);
  for (int I = 0; I < 20 * int(Limit); ++I) {
    Asked("10.8." + std::to_string(I / 250) + "." + std::to_string(1 + I % 250), 1);
    ASSERT_LE(Queue.TrackedAddresses(), Limit) << I;
  }
  // The flooding address kept its standing: a newcomer goes before it.
  Wait("flood", "10.9.0.1");
  Wait("new", "10.7.0.1");
  HandOn();
  HandOn();
  EXPECT_EQ(ServedNow(), (std::vector<std::string>{"new", "flood"}));
  EXPECT_LE(Queue.TrackedAddresses(), Limit);
}

/// A held line on a clock the test moves on.
class HeldLineInTime : public HeldLine {
protected:
  void SetUp() override {
    HeldLine::SetUp();
    Queue.SetClock([this] { return Start + std::chrono::seconds(Seconds.load()); });
  }
  void Pass(int S) { Seconds += S; }
  const TLoginQueue::TClock::time_point Start = TLoginQueue::TClock::now();
  std::atomic<int> Seconds{0};
};

TEST_F(HeldLineInTime, AFloodKeepsItsStandingIntoTheNextWindowAndLosesItAfterAWholeIdleOne) {
  const int Window = TLoginQueue::FailureWindowSeconds;
  Asked("10.0.0.1", 10);
  Pass(Window + 1);
  // A new window: what it asked in the last one still counts.
  Wait("flood", "10.0.0.1");
  Wait("first", "10.0.0.2");
  HandOn();
  EXPECT_EQ(ServedNow(), std::vector<std::string>{"first"});
  // A whole window without asking: its next check stands as a newcomer's does, first come
  // first served, while the one waiting since keeps its standing.
  Pass(2 * Window + 1);
  Wait("flood again", "10.0.0.1");
  Wait("second", "10.0.0.3");
  HandOn();
  HandOn();
  EXPECT_EQ(ServedNow(), (std::vector<std::string>{"first", "flood again", "second"}));
}

TEST_F(HeldLineInTime, TheThrottleLastsUntilItsWindowEnds) {
  const int Window = TLoginQueue::FailureWindowSeconds;
  int RetryAfter = 0;
  for (int I = 0; I < TLoginQueue::MaxFailuresPerWindow; ++I) {
    ASSERT_TRUE(Queue.StartCounted("10.0.0.1", RetryAfter));
    Queue.EndCounted("10.0.0.1", true);
  }
  Pass(20);
  EXPECT_TRUE(Queue.IsThrottled("10.0.0.1", RetryAfter));
  EXPECT_EQ(RetryAfter, Window - 20);
  EXPECT_FALSE(Queue.StartCounted("10.0.0.1", RetryAfter));
  Pass(Window - 20);
  EXPECT_FALSE(Queue.IsThrottled("10.0.0.1", RetryAfter));
  EXPECT_TRUE(Queue.StartCounted("10.0.0.1", RetryAfter));
  Queue.EndCounted("10.0.0.1", true);
}

TEST(LoginQueue, ManyThreadsNeverHoldMoreSlotsThanThereAreNorWaitPastTheBounds) {
  TLoginQueue Queue;
  constexpr int Places = 6, Threads = 48, Rounds = 40;
  Queue.SetLimits(Places, 50, 32);
  std::atomic<int> Holding{0}, MostHolding{0}, MostWaiting{0};
  std::array<std::atomic<int>, 4> Seen{};
  std::vector<std::thread> Pool;
  for (int T = 0; T < Threads; ++T)
    Pool.emplace_back([&, T] {
      const std::string Key = T % 8 == 0 ? std::string() : "10.3.0." + std::to_string(1 + T % 40);
      for (int R = 0; R < Rounds; ++R) {
        int RetryAfter = 0;
        const bool Counted = !Key.empty() && Queue.StartCounted(Key, RetryAfter);
        TSlot S = Queue.TakeSlot(Counted || Key.empty() ? Key : std::string(), [&] { return R % 7 == 6; });
        ++Seen[size_t(S)];
        if (S == TSlot::Taken) {
          int Now = ++Holding, Most = MostHolding;
          while (Now > Most && !MostHolding.compare_exchange_weak(Most, Now)) {}
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          --Holding;
          Queue.GiveSlot();
        }
        int W = Queue.Waiting(), Most = MostWaiting;
        while (W > Most && !MostWaiting.compare_exchange_weak(Most, W)) {}
        if (Counted) Queue.EndCounted(Key, false);
      }
    });
  for (auto& T : Pool) T.join();
  EXPECT_LE(MostHolding, TLoginQueue::MaxConcurrentChecks);
  EXPECT_LE(MostWaiting, Places);
  EXPECT_GT(Seen[size_t(TSlot::Taken)], 0);
  EXPECT_EQ(Seen[size_t(TSlot::Stopping)], 0);
  EXPECT_EQ(uint64_t(Seen[size_t(TSlot::Taken)]), Queue.SlotsTaken());
  EXPECT_EQ(Queue.Waiting(), 0);
  // Checks under way are never forgotten, so the table may pass its bound while they run;
  // the next address brings it back.
  int RetryAfter = 0;
  ASSERT_TRUE(Queue.StartCounted("10.5.0.1", RetryAfter));
  Queue.EndCounted("10.5.0.1", false);
  EXPECT_LE(Queue.TrackedAddresses(), 32u);
  // Every slot came back.
  EXPECT_EQ(Queue.TakeSlot("10.4.0.1", nullptr), TSlot::Taken);
  EXPECT_EQ(Queue.TakeSlot("10.4.0.2", nullptr), TSlot::Taken);
  Queue.GiveSlot();
  Queue.GiveSlot();
}

} // namespace
