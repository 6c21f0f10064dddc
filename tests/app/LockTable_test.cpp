/*
 * Exercises an in-memory table of path locks through its outcomes: taken, conflict or full. The
 * fixture gives the table a clock the test moves by hand, so timeouts are crossed without
 * sleeping, and builds each lock with a fresh token. A lock enters through Take, is found again by
 * token or by path, and leaves by release, timeout, forgetting of its path or a change of served
 * root. The last test leaves the shared table aside and lets threads race on one of its own.
 */
#include "LockTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

class LockTableTest : public ::testing::Test {
protected:
  // Builds a lock without taking it. Count makes each token differ within one test, so a lookup by
  // token can match one lock at most, and the shared default address puts locks under the same
  // per-address cap unless a test names another.
  TLockInfo Lock(std::string Path, bool Exclusive, bool Deep, std::string Address = "127.0.0.1") {
    TLockInfo L;
    L.Token = "opaquelocktoken:" + std::to_string(++Count);
    L.Path = std::move(Path);
    L.Exclusive = Exclusive;
    L.Deep = Deep;
    L.Address = std::move(Address);
    L.TimeoutSeconds = 60;
    return L;
  }

  std::chrono::steady_clock::time_point Clock = std::chrono::steady_clock::time_point() + 1h;
  // Room for 8 locks in all and 3 per address. The callback reads Clock at each call, so adding to
  // Clock ages the locks already held; Clock is declared first and so is set before the table is
  // built.
  TLockTable Table{8, 3, [this] { return Clock; }};
  int Count = 0;
};

TEST_F(LockTableTest, ExclusiveLocksConflictWithEveryOverlapSharedOnesOnlyWithExclusive) {
  struct TCase {
    const char* Held;
    bool HeldExclusive, HeldDeep;
    const char* Asked;
    bool AskedExclusive, AskedDeep;
    TLockOutcome Outcome;
  };
  const auto Taken = TLockOutcome::Taken, Conflict = TLockOutcome::Conflict;
  const TCase Cases[] = {
      {"/a", true, false, "/a", true, false, Conflict},
      {"/a", true, false, "/a", false, false, Conflict},
      {"/a", false, false, "/a", true, false, Conflict},
      {"/a", false, false, "/a", false, true, Taken},
      {"/d", true, true, "/d/x/y", true, false, Conflict},    // below a deep lock
      {"/d", true, false, "/d/x", true, false, Taken},        // below a shallow one
      {"/d/x/y", true, false, "/d", true, true, Conflict},    // a deep lock over a locked member
      {"/d/x/y", true, false, "/d", true, false, Taken},
      {"/d", false, true, "/d/x", false, false, Taken},
      {"/d", false, true, "/d/x", true, false, Conflict},
      {"/d", true, true, "/d x", true, false, Taken},         // a neighbour, not a member
      {"/d", true, true, "/dx", true, false, Taken},
      {"/", true, true, "/any/thing", true, false, Conflict},
      {"/a/b", true, false, "/", false, true, Conflict},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Held) + " then " + C.Asked);
    // A fresh table for each row keeps earlier rows from conflicting with this one. Both locks
    // come from the same address, so a conflict does not depend on who asks.
    TLockTable T(8, 8);
    TLockInfo Held = Lock(C.Held, C.HeldExclusive, C.HeldDeep);
    ASSERT_EQ(T.Take(Held), TLockOutcome::Taken);
    TLockInfo Asked = Lock(C.Asked, C.AskedExclusive, C.AskedDeep);
    std::string Conflicting;
    EXPECT_EQ(T.Take(Asked, &Conflicting), C.Outcome);
    if (C.Outcome == Conflict) {
      // The path reported is the one of the lock already held, not the one asked for: with /d held
      // deep and /d/x/y asked, it is /d.
      EXPECT_EQ(Conflicting, C.Held);
    }
  }
}

TEST_F(LockTableTest, CoveringAndBelowFindTheLocksOfAPath) {
  TLockInfo Deep = Lock("/d", false, true), Shallow = Lock("/d/x", false, false), Member = Lock("/d/x/y", false, false);
  TLockInfo Neighbour = Lock("/d x", true, true, "10.0.0.9");
  for (TLockInfo* L : {&Deep, &Shallow, &Member, &Neighbour}) ASSERT_EQ(Table.Take(*L), TLockOutcome::Taken);
  auto Tokens = [](const std::vector<TLockInfo>& Ls) {
    std::vector<std::string> Out;
    for (const auto& L : Ls) Out.push_back(L.Token);
    // Sorting makes the comparison independent of the order in which the table returns locks.
    // Tokens count upwards, so the expected lists, written in order of creation, are sorted too.
    std::sort(Out.begin(), Out.end());
    return Out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(Tokens(Table.Covering("/d/x/y")), (V{Deep.Token, Member.Token}));
  EXPECT_EQ(Tokens(Table.Covering("/d/x/z")), (V{Deep.Token}));   // the shallow lock keeps /d/x alone
  EXPECT_EQ(Tokens(Table.Covering("/d/x")), (V{Deep.Token, Shallow.Token}));
  EXPECT_EQ(Tokens(Table.Covering("/e")), V{});
  // The lock on /d itself is left out: Below gives what lies under the path. The neighbour "/d x"
  // shares the leading text but no "/" follows it.
  EXPECT_EQ(Tokens(Table.Below("/d")), (V{Shallow.Token, Member.Token}));
  EXPECT_EQ(Tokens(Table.Below("/")).size(), 4u);

  // Forget drops the lock on the path itself as well as those under it: of four locks, /d/x and
  // /d/x/y go and two stay.
  Table.Forget("/d/x");
  EXPECT_EQ(Tokens(Table.Below("/d")), V{});
  EXPECT_EQ(Table.Size(), 2u);   // the folder's own lock and the neighbour's stay
  EXPECT_TRUE(Table.Find(Neighbour.Token));
}

TEST_F(LockTableTest, ALockEndsAtItsTimeoutUnlessRefreshed) {
  TLockInfo A = Lock("/a", true, false), B = Lock("/b", true, false);
  ASSERT_EQ(Table.Take(A), TLockOutcome::Taken);
  ASSERT_EQ(Table.Take(B), TLockOutcome::Taken);
  Clock += 50s;
  // A refresh counts from now and not from the old end: at 50s, another 60 gives an end at 110s.
  // At 61s A therefore lives on, while B ended at 60s.
  std::optional<TLockInfo> Refreshed = Table.Refresh(A.Token, 60);
  ASSERT_TRUE(Refreshed);
  EXPECT_EQ(Refreshed->Expires, Clock + 60s);
  Clock += 11s;
  EXPECT_TRUE(Table.Find(A.Token));
  EXPECT_FALSE(Table.Find(B.Token));
  EXPECT_FALSE(Table.Refresh(B.Token, 60));
  EXPECT_TRUE(Table.Covering("/b").empty());
  // The name is free again for anyone.
  TLockInfo Again = Lock("/b", true, false);
  EXPECT_EQ(Table.Take(Again), TLockOutcome::Taken);
  // The old token stays dead although its path is locked again, so a client with an expired token
  // cannot release the new holder's lock.
  EXPECT_FALSE(Table.Release(B.Token));
  EXPECT_TRUE(Table.Release(Again.Token));
}

TEST_F(LockTableTest, HoldsAtMostItsLocksInAllAndPerAddress) {
  for (int I = 0; I < 3; ++I) {
    TLockInfo L = Lock("/one/" + std::to_string(I), true, false, "10.0.0.1");
    ASSERT_EQ(Table.Take(L), TLockOutcome::Taken);
  }
  TLockInfo Fourth = Lock("/one/3", true, false, "10.0.0.1");
  // The table still has five free places here, so this refusal comes from the cap per address.
  EXPECT_EQ(Table.Take(Fourth), TLockOutcome::Full);
  for (int I = 0; I < 5; ++I) {
    TLockInfo L = Lock("/many/" + std::to_string(I), true, false, "10.0.1." + std::to_string(I));
    ASSERT_EQ(Table.Take(L), TLockOutcome::Taken);
  }
  TLockInfo Ninth = Lock("/many/9", true, false, "10.0.2.1");
  // Three locks from the first address and five from others make 8. This address holds none, so
  // only the cap of the whole table can refuse it.
  EXPECT_EQ(Table.Take(Ninth), TLockOutcome::Full);
  EXPECT_EQ(Table.Size(), 8u);
  // Expired locks give their places back, to the table and to their address.
  Clock += 61s;
  EXPECT_EQ(Table.Take(Fourth), TLockOutcome::Taken);
  EXPECT_EQ(Table.Take(Ninth), TLockOutcome::Taken);
  // Only the two new locks count, so the eight expired ones are gone from the size as well as from
  // the caps.
  EXPECT_EQ(Table.Size(), 2u);
}

TEST_F(LockTableTest, AnotherRootForgetsEveryLock) {
  Table.ServeRoot("/srv/a");
  TLockInfo A = Lock("/x", true, false);
  ASSERT_EQ(Table.Take(A), TLockOutcome::Taken);
  // Naming the same root again must be harmless; only a different root clears the table.
  Table.ServeRoot("/srv/a");
  EXPECT_TRUE(Table.Find(A.Token));
  Table.ServeRoot("/srv/b");
  EXPECT_FALSE(Table.Find(A.Token));
  EXPECT_EQ(Table.Size(), 0u);
}

TEST_F(LockTableTest, RacingLocksOnOneNameGiveItToOne) {
  TLockTable Shared(4096, 4096);
  std::atomic<int> Won{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 8; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < 200; ++I) {
        // Exclusive is left at its default, and one winner per name requires that default to
        // conflict with itself. The tokens differ by thread and round, so the path alone decides
        // the race.
        TLockInfo L;
        L.Token = "t" + std::to_string(T) + "-" + std::to_string(I);
        L.Path = "/n" + std::to_string(I);
        L.TimeoutSeconds = 60;
        if (Shared.Take(L) == TLockOutcome::Taken) ++Won;
      }
    });
  for (auto& T : Threads) T.join();
  // Eight threads ask for the same 200 names, 1600 asks in all. A check and insert that were not
  // one step could let two threads win a name and push the count above 200.
  EXPECT_EQ(Won.load(), 200);
  EXPECT_EQ(Shared.Size(), 200u);
}

} // namespace
