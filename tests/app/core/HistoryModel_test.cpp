/*
 * Exercises the request history: a list of lines capped at the newest hundred, with a change
 * counter that goes on rising when old lines fall out or the list is cleared. Readers keep their
 * own position in that counter and pass it to each call, which hands over what is new and moves
 * the position on. Saving works on a snapshot of the lines and must either replace the file whole
 * or leave the earlier one alone. The last test runs writers and a reader at once to check that
 * order, cap and counter hold together.
 */
#include "HistoryModel.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <thread>

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

const std::string Separator(41, '-');

// Three lines for each request; the positions expected below depend on this.
void AppendRequest(THistoryModel& H, int N) {
  H.Append("Cmd : GET Doc : /" + std::to_string(N));
  H.Append("User :  IP : 127.0.0.1");
  H.Append(Separator);
}

} // namespace

TEST(HistoryCap, ThirtyFourRequestsKeepTheLastHundredLines) {
  THistoryModel H;
  // 34 requests give 102 lines, so the two oldest fall out. Request N then starts at index 1 + 3 *
  // (N - 2), which is 97 for N = 34.
  for (int N = 1; N <= 34; ++N) AppendRequest(H, N);
  auto Lines = H.Lines();
  ASSERT_EQ(Lines.size(), 100u);
  EXPECT_EQ(H.LineCount(), 100u);
  EXPECT_EQ(Lines[0], Separator);  // the first request's separator; its two other lines are gone
  EXPECT_EQ(Lines[1], "Cmd : GET Doc : /2");
  EXPECT_EQ(Lines[99], Separator);
  EXPECT_EQ(Lines[97], "Cmd : GET Doc : /34");
}

TEST(HistoryNewLines, EachLineIsHandedOnceAndInOrder) {
  THistoryModel H;
  // The position belongs to the reader. LinesAfter moves it to the current count, so passing the
  // same variable again returns only later lines.
  uint64_t Seen = 0;
  EXPECT_TRUE(H.LinesAfter(Seen).empty());
  H.Append("a");
  H.Append("b");
  EXPECT_EQ(H.LinesAfter(Seen), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Seen, 2u);
  EXPECT_TRUE(H.LinesAfter(Seen).empty());
  H.Append("c");
  EXPECT_EQ(H.LinesAfter(Seen), std::vector<std::string>{"c"});
}

TEST(HistoryNewLines, AfterMoreThanTheCapOnlyTheKeptLinesCome) {
  THistoryModel H;
  uint64_t Seen = 0;
  H.Append("old");
  H.LinesAfter(Seen);
  // The count reaches 1 + 150 = 151, but only the last hundred lines are still held, 50 to 149.
  // The position jumps to 151 all the same, so the lost lines are not waited for.
  for (int I = 0; I < 150; ++I) H.Append(std::to_string(I));
  auto New = H.LinesAfter(Seen);
  ASSERT_EQ(New.size(), THistoryModel::MaxLines);
  EXPECT_EQ(New.front(), "50");
  EXPECT_EQ(New.back(), "149");
  EXPECT_EQ(Seen, 151u);
}

TEST(HistoryNewLines, AClearDropsWhatWasNotTakenAndKeepsWhatCameAfter) {
  THistoryModel H;
  uint64_t Seen = 0;
  H.Append("taken");
  H.LinesAfter(Seen);
  H.Append("dropped");
  H.Clear();
  H.Append("after");
  EXPECT_EQ(H.LinesAfter(Seen), std::vector<std::string>{"after"});
}

TEST(History, ClearAndChangeCount) {
  THistoryModel H;
  uint64_t C0 = H.ChangeCount();
  H.Append("a");
  EXPECT_GT(H.ChangeCount(), C0);
  uint64_t Seen = 0;
  // The count comes with the snapshot, so a reader can go on from exactly these lines.
  auto Lines = H.Lines(&Seen);
  EXPECT_EQ(Seen, H.ChangeCount());
  H.Clear();
  EXPECT_GT(H.ChangeCount(), Seen);
  EXPECT_TRUE(H.Lines().empty());
  EXPECT_EQ(H.LineCount(), 0u);
}

TEST(HistorySave, CrLfAfterEveryLineAndNothingElse) {
  TempDir Dir;
  THistoryModel H;
  H.Append("uno");
  H.Append("");
  H.Append("tres \xe9");
  auto P = Dir.Path() / "Historial.txt";
  SaveHistoryFile(H.Lines(), P.string());
  // An empty line still gets its line break, and the lone byte \xe9, which is not valid UTF-8, is
  // written unchanged.
  EXPECT_EQ(ReadFile(P), "uno\r\n\r\ntres \xe9\r\n");
  H.Append("cuatro");
  SaveHistoryFile(H.Lines(), P.string());  // replaces without asking
  EXPECT_EQ(ReadFile(P), "uno\r\n\r\ntres \xe9\r\ncuatro\r\n");
  H.Clear();
  SaveHistoryFile(H.Lines(), P.string());
  EXPECT_EQ(ReadFile(P), "");
  // A single entry shows that saving leaves no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.Path()), {}), 1);
}

TEST(HistorySave, AFileThatCannotBeWrittenIsNamedInTheErrorAndTheEarlierOneStays) {
  TempDir Dir;
  Dir.Write("plain", "x");
  THistoryModel H;
  H.Append("line");
  // The path treats a regular file as a folder, which fails even for root, unlike a folder without
  // write permission.
  auto Bad = (Dir.Path() / "plain" / "h.txt").string();
  try {
    SaveHistoryFile(H.Lines(), Bad);
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_NE(E.Message.find("\"" + Bad + "\""), std::string::npos) << E.Message;
  }
  EXPECT_EQ(H.Lines(), std::vector<std::string>{"line"});

  auto Earlier = Dir.Write("h.txt", "earlier\r\n");
  for (int I = 0; I < 100; ++I) H.Append(std::string(200, 'x'));
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an error that the code can report. The text is 100 * 202 = 20200
  // bytes against a limit of 1000.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit Saved{};
  getrlimit(RLIMIT_FSIZE, &Saved);
  rlimit Lower = Saved;
  Lower.rlim_cur = 1000;  // the new file cannot be written whole, even by root
  setrlimit(RLIMIT_FSIZE, &Lower);
  EXPECT_THROW(SaveHistoryFile(H.Lines(), Earlier.string()), Exception);
  // The limit covers the whole process, so it is lifted before anything else is written.
  setrlimit(RLIMIT_FSIZE, &Saved);
  EXPECT_EQ(ReadFile(Earlier), "earlier\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.Path()), {}), 2);  // "plain" and h.txt
}

TEST(HistoryEscape, ControlCharactersBecomePercentCodes) {
  // The percent sign itself stays as it is, so the result cannot be turned back without doubt. The
  // explicit length of 3 is needed because a plain literal would end at the zero byte.
  const std::pair<std::string, std::string> Rows[] = {
    {"/a\r\nCmd : GET", "/a%0D%0ACmd : GET"},
    {"\x1b[31mred", "%1B[31mred"},
    {std::string("a\0b", 3), "a%00b"},
    {"\t\x7f", "%09%7F"},
    {"100% caf\xc3\xa9 \xff", "100% caf\xc3\xa9 \xff"},
    {"", ""},
  };
  for (const auto& [In, Out] : Rows) EXPECT_EQ(EscapeControls(In), Out);
}

TEST(HistoryThreads, ConcurrentAppendsKeepWholeLinesInOrderAndTheCap) {
  THistoryModel H;
  constexpr int Threads = 6, PerThread = 3000;
  uint64_t Start = H.ChangeCount();
  std::atomic<bool> Stop{false};
  std::atomic<int> BadSnapshots{0};
  std::atomic<uint64_t> Taken{0};
  std::thread Window([&] {  // the window's timer: takes the new lines, snapshots
    uint64_t Seen = 0;
    std::map<int, int> LastOf;
    for (int I = 0; I < 100000; ++I) {
      const bool Last = Stop;  // one more pass after the writers are done, however late it starts
      if (H.LineCount() > THistoryModel::MaxLines) ++BadSnapshots;
      for (const auto& L : H.LinesAfter(Seen)) {
        // A line such as "t3:17" gives writer 3 and number 17.
        int T = std::stoi(L.substr(1)), N = std::stoi(L.substr(L.find(':') + 1));
        // Gaps are allowed, since lines may fall out before they are taken, but the numbers of one
        // writer must rise. Errors are counted and checked after the join.
        if (LastOf.count(T) && N <= LastOf[T]) ++BadSnapshots;
        LastOf[T] = N;
        ++Taken;
      }
      if (H.Lines().size() > THistoryModel::MaxLines) ++BadSnapshots;
      if (Last) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> Writers;
  for (int T = 0; T < Threads; ++T)
    Writers.emplace_back([&H, T] {
      for (int I = 0; I < PerThread; ++I) H.Append("t" + std::to_string(T) + ":" + std::to_string(I));
    });
  for (auto& W : Writers) W.join();
  // Set only after every writer has been joined, so the reader's final pass sees all their lines.
  Stop = true;
  Window.join();
  EXPECT_EQ(BadSnapshots, 0);
  // Exactly 6 * 3000 = 18000: a lost update between threads would leave the count short.
  EXPECT_EQ(H.ChangeCount() - Start, uint64_t(Threads) * PerThread);
  EXPECT_GT(Taken, 0u);
  auto Lines = H.Lines();
  EXPECT_EQ(H.LineCount(), THistoryModel::MaxLines);
  std::map<int, int> LastOf;
  for (const auto& L : Lines) {
    int T = std::stoi(L.substr(1)), I = std::stoi(L.substr(L.find(':') + 1));
    if (LastOf.count(T)) {
      EXPECT_GT(I, LastOf[T]) << L;
    }
    LastOf[T] = I;
  }
  EXPECT_FALSE(LastOf.empty());
}
