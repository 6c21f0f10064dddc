/*
 * Pins down the byte queue TIdBuffer: what it holds, and how it lays those bytes out in storage.
 * Bytes are appended at the tail and taken from the front; a take usually just advances the head,
 * and the consumed room is reclaimed later by compaction. Growth and shrinking leave 2048 spare
 * bytes, so the expected capacities are exact sums that change with the growth step or the moment
 * of compaction. The two randomised tests drive the buffer next to a plain string that serves as
 * the model of its content.
 */
#include "IdBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

namespace {

// Repeating alphabet in which Seed shifts the first letter, so blocks appended at different steps
// differ and a misplaced block shows: Pattern(3, 25) is "zab".
std::string Pattern(int N, int Seed = 0) {
  std::string S(size_t(N), '\0');
  for (int I = 0; I < N; ++I) S[size_t(I)] = char('a' + (I + Seed) % 26);
  return S;
}

// Reads the unconsumed bytes without taking them. Data() is null once the buffer has released its
// storage, so the empty case never touches the pointer.
std::string Content(const TIdBuffer& B) {
  return B.Used() ? std::string(reinterpret_cast<const char*>(B.Data()), size_t(B.Used())) : std::string();
}

// Head counts consumed bytes still occupying the front of the storage, Used the unconsumed bytes
// after them, Capacity the whole allocation.
struct Shape {
  int Head, Used;
  int64_t Capacity;
};

void ExpectShape(const TIdBuffer& B, Shape S) {
  EXPECT_EQ(B.Head(), S.Head);
  EXPECT_EQ(B.Used(), S.Used);
  EXPECT_EQ(B.Capacity(), S.Capacity);
}

} // namespace

TEST(IdBuffer, AppendToEmptyTakesExactSizeAndTakingLeavesStorageAlone) {
  TIdBuffer B;
  ExpectShape(B, {0, 0, 0});
  B.Append(Pattern(10));
  ExpectShape(B, {0, 10, 10});
  EXPECT_EQ(B.TakeText(4), "abcd");
  ExpectShape(B, {4, 6, 10});
  EXPECT_EQ(Content(B), "efghij");
}

TEST(IdBuffer, GrowthLeavesGrowthStepOfSpareRoomAndCompactsWithoutShrinking) {
  TIdBuffer B;
  B.Append(Pattern(10));
  B.Append(Pattern(5));           // no room: 15 + 2048
  ExpectShape(B, {0, 15, 2063});
  B.Append(Pattern(100));         // fits in the spare room
  ExpectShape(B, {0, 115, 2063});
  // Leaves the head at 15 with 100 bytes behind it, so the next append has a gap to close.
  B.TakeText(15);
  ExpectShape(B, {15, 100, 2063});
  B.Append(Pattern(3));           // compacts first, keeps the capacity
  ExpectShape(B, {0, 103, 2063});
  B.Append(Pattern(5000));        // a large append: exactly what is needed plus 2048
  ExpectShape(B, {0, 5103, 5103 + 2048});
  EXPECT_EQ(Content(B), Pattern(100) + Pattern(3) + Pattern(5000));
}

// Consumed bytes may pile up to 2048 before they are worth moving. The take that brings them to
// 2049 compacts and shrinks to the 1951 bytes left plus 2048 spare, hence capacity 3999.
TEST(IdBuffer, OneByteAtATimeCompactsOnlyAfterGrowthStepBytes) {
  TIdBuffer B;
  const std::string All = Pattern(4000);
  B.Append(All);
  for (int I = 1; I <= 2048; ++I) {
    ASSERT_EQ(B.TakeText(1), All.substr(size_t(I - 1), 1));
    ASSERT_EQ(B.Head(), I);
    ASSERT_EQ(B.Capacity(), 4000);
  }
  EXPECT_EQ(B.TakeText(1), All.substr(2048, 1));   // the 2049th byte
  ExpectShape(B, {0, 1951, 3999});
  EXPECT_EQ(Content(B), All.substr(2049));
}

// A count of -1 takes whatever is left, here 3000 - 10 = 2990 bytes. Both ways of taking must give
// the storage back, not merely reset the head.
TEST(IdBuffer, TakingAllEmptiesAndReleasesStorage) {
  for (bool ByText : {false, true}) {
    SCOPED_TRACE(ByText);
    TIdBuffer B;
    B.Append(Pattern(3000));
    B.TakeText(10);
    if (ByText) {
      EXPECT_EQ(B.TakeText(-1), Pattern(3000).substr(10));
    } else {
      TIdBytes Out;
      B.TakeBytes(-1, Out);
      EXPECT_EQ(Out.size(), 2990u);
    }
    ExpectShape(B, {0, 0, 0});
    EXPECT_EQ(B.Data(), nullptr);
  }
}

TEST(IdBuffer, TakingMoreThanHeldRaisesWithBothCountsAndLeavesTheBuffer) {
  TIdBuffer B;
  B.Append(std::string("xyz"));
  TIdBytes Out;
  try {
    B.TakeBytes(5, Out);
    FAIL() << "took 5 of 3";
  } catch (const EIdNotEnoughDataInBuffer& E) {
    // Requested count first, held count second.
    EXPECT_EQ(E.Message, "Not enough data in buffer. (5/3)");
  }
  EXPECT_THROW(B.TakeText(4), EIdNotEnoughDataInBuffer);
  TMemoryStream S;
  EXPECT_THROW(B.TakeToStream(S, 9), EIdNotEnoughDataInBuffer);
  // Three refused takes later the content is whole and the target untouched, so the count is
  // checked before anything moves.
  EXPECT_EQ(Content(B), "xyz");
  EXPECT_TRUE(Out.empty());
}

TEST(IdBuffer, TakeBytesAppendsOrOverwritesFromTheStart) {
  TIdBuffer B;
  B.Append(std::string("abcdef"));
  TIdBytes Target = ToBytes("0123456789");
  // With false the bytes go over the start of the target, which grows only when it is too short,
  // as the empty Short below does.
  B.TakeBytes(3, Target, false);
  EXPECT_EQ(BytesToString(Target), "abc3456789");   // longer target keeps its length
  B.TakeBytes(2, Target, true);
  EXPECT_EQ(BytesToString(Target), "abc3456789de");
  TIdBytes Short;
  B.TakeBytes(1, Short, false);
  EXPECT_EQ(BytesToString(Short), "f");
  B.Append(std::string("q"));
  B.TakeBytes(0, Short, true);                      // below 1: nothing
  EXPECT_EQ(B.Used(), 1);
}

TEST(IdBuffer, TakeToStreamWritesAtThePositionAndShrinks) {
  TIdBuffer B;
  B.Append(Pattern(3000));
  B.Append(Pattern(10));          // capacity 3010 + 2048
  // Head 100, 2910 bytes unconsumed, capacity still 5058; this gap is what the stream take
  // compacts.
  B.TakeText(100);
  TMemoryStream S;
  S.WriteBuffer("XY", 2);
  B.TakeToStream(S, 50);
  EXPECT_EQ(S.DataString(), "XY" + Pattern(3000).substr(100, 50));
  // Compaction with shrinking ran first: 2910 unconsumed then, 2860 now.
  ExpectShape(B, {50, 2860, 2910 + 2048});
}

TEST(IdBuffer, FindSequenceFindsWithinUnconsumedBytesAndChecksItsArguments) {
  TIdBuffer B;
  EXPECT_EQ(B.FindSequence("", 7), -1);   // empty buffer: -1 before any check
  B.Append(std::string("ab\r\n"));
  EXPECT_EQ(B.FindSequence("\n", 0), 3);
  EXPECT_EQ(B.FindSequence("\r\n", 0), 2);
  EXPECT_EQ(B.FindSequence("\n", 3), 3);
  // The only match begins at 0, before the start position.
  EXPECT_EQ(B.FindSequence("ab", 1), -1);
  // The last byte matches the first half, but a match may not run past the held bytes.
  EXPECT_EQ(B.FindSequence("\n\n", 0), -1);
  struct Bad {
    std::string Text;
    int Start;
    std::string Message;
  } Rows[] = {
      {"\n", 4, "Buffer start position is invalid."},
      {"\n", -1, "Buffer start position is invalid."},
      {"", 0, "Buffer terminator must be specified."},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Start);
    try {
      B.FindSequence(R.Text, R.Start);
      FAIL() << "no exception";
    } catch (const EIdException& E) {
      EXPECT_EQ(E.Message, R.Message);
    }
  }
  B.TakeText(1);   // positions count from the first unconsumed byte
  EXPECT_EQ(B.FindSequence("\n", 0), 2);
}

TEST(IdBuffer, RemovalNotifyHearsEveryDrop) {
  // Declared before the buffer because the callback refers to it and must not outlive it.
  std::vector<int> Counts;
  TIdBuffer B([&](TIdBuffer&, int N) { Counts.push_back(N); });
  B.Append(Pattern(10));
  B.TakeText(3);
  TIdBytes Out;
  B.TakeBytes(-1, Out);
  EXPECT_EQ(Counts, (std::vector<int>{3, 7}));
}

TEST(IdBuffer, AppendPastTheSignedLimitRaises) {
  TIdBuffer B;
  // One byte already held makes the total INT_MAX + 1, which no longer fits an int.
  B.Append(std::string("x"));
  char Byte = 0;
  try {
    B.Append(&Byte, INT_MAX);   // refused before a byte is read
    FAIL() << "no exception";
  } catch (const EIdTooMuchDataInBuffer& E) {
    EXPECT_EQ(E.Message, "Too much data in buffer.");
  }
  EXPECT_EQ(Content(B), "x");
}

// Receiving straight into the queue must leave it exactly as Append of the same bytes would.
TEST(IdBuffer, DirectAppendMatchesAppendInEveryState) {
  // The fixed seed repeats the same sequence on each run, so the step number in a failure trace is
  // enough to reproduce it.
  std::mt19937 Rng(12345);
  TIdBuffer A, D;
  std::string Model;
  for (int Step = 0; Step < 3000; ++Step) {
    SCOPED_TRACE(Step);
    int Op = int(Rng() % 3);
    if (Op == 0 || Model.empty()) {
      int Max = 1 + int(Rng() % 40000);
      // About a third of the receives bring nothing, and N never exceeds the Max reserved for it.
      int N = int(Rng() % 3) == 0 ? 0 : int(Rng() % uint32_t(Max + 1));
      std::string Bytes = Pattern(N, Step);
      if (N > 0) A.Append(Bytes);   // nothing received: nothing appended
      // Reserved even when N is 0: the shape checks below then prove that an empty receive leaves
      // no trace in D.
      uint8_t* Into = D.BeginDirectAppend(Max);
      std::copy(Bytes.begin(), Bytes.end(), Into);
      D.EndDirectAppend(N);
      if (N > 0) Model += Bytes;
    } else {
      int N = 1 + int(Rng() % uint32_t(Model.size()));
      ASSERT_EQ(A.TakeText(N), Model.substr(0, size_t(N)));
      ASSERT_EQ(D.TakeText(N), Model.substr(0, size_t(N)));
      Model.erase(0, size_t(N));
    }
    ASSERT_EQ(D.Head(), A.Head());
    ASSERT_EQ(D.Used(), A.Used());
    ASSERT_EQ(D.Capacity(), A.Capacity());
    ASSERT_EQ(Content(D), Model);
  }
}

// A held queue keeps its storage through every take and receive, and keeps its bytes in
// order; letting go shrinks it to what it holds.
TEST(IdBuffer, HeldStorageIsReusedAndKeepsTheBytesInOrder) {
  std::mt19937 Rng(777);
  TIdBuffer D;
  std::string Model;
  D.HoldStorage(true);
  // Sized for the worst case below: a receive starts with at most 200000 bytes held and adds at
  // most 100000, so the storage never needs to grow again.
  uint8_t* First = D.BeginDirectAppend(300000);
  D.EndDirectAppend(0);
  const int64_t Grown = D.Capacity();
  for (int Step = 0; Step < 2000; ++Step) {
    SCOPED_TRACE(Step);
    if ((Rng() % 2 == 0 && Model.size() <= 200000) || Model.empty()) {
      int Max = 1 + int(Rng() % 100000);
      std::string Bytes = Pattern(int(Rng() % uint32_t(Max + 1)), Step);
      uint8_t* Into = D.BeginDirectAppend(Max);
      std::copy(Bytes.begin(), Bytes.end(), Into);
      D.EndDirectAppend(int(Bytes.size()));
      Model += Bytes;
    } else {
      int N = 1 + int(Rng() % uint32_t(Model.size()));
      ASSERT_EQ(D.TakeText(N), Model.substr(0, size_t(N)));
      Model.erase(0, size_t(N));
    }
    ASSERT_EQ(Content(D), Model);
    ASSERT_EQ(D.Capacity(), Grown) << "never more than it was grown to hold";
    // Data() points at the first unconsumed byte, so stepping back by Head() gives the start of
    // the allocation.
    ASSERT_EQ(D.Data() - D.Head(), First) << "the storage never moved";
  }
  D.TakeText(-1);
  EXPECT_EQ(D.Capacity(), Grown) << "emptied while held";
  EXPECT_EQ(D.BeginDirectAppend(1000), First) << "the same storage takes the next receive";
  // Only the count matters here; the ten bytes are never compared.
  D.EndDirectAppend(10);
  D.HoldStorage(false);
  EXPECT_EQ(D.Used(), 10);
  EXPECT_LE(D.Capacity(), 10 + D.GrowthStep);
  D.TakeText(-1);
  EXPECT_EQ(D.Capacity(), 0);
}

TEST(IdBuffer, EachBufferHoldsTheSocketStack) {
  int Before = TIdStack::UsageCount();
  {
    TIdBuffer B1, B2;
    EXPECT_EQ(TIdStack::UsageCount(), Before + 2);
    EXPECT_TRUE(TIdStack::InstanceExists());
  }
  EXPECT_EQ(TIdStack::UsageCount(), Before);
  // Other holders may keep the stack alive, so its disappearance can be expected only when there
  // were none at the start.
  if (Before == 0) {
    EXPECT_FALSE(TIdStack::InstanceExists());
  }
}
