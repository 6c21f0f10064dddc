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

/// Rows of `Width` characters, as a box of fixed-width font wraps text without blanks.
TRowStartsFunction WrapAt(size_t Width) {
  return [Width](const std::string& Line) {
    std::vector<size_t> Starts{0};
    for (size_t S = Width; S < Line.size(); S += Width) Starts.push_back(S);
    return Starts;
  };
}

const std::string Separator(41, '-');

void AppendRequest(THistoryModel& H, int N) {
  H.Append("Cmd : GET Doc : /" + std::to_string(N));
  H.Append("User :  IP : 127.0.0.1");
  H.Append(Separator);
}

} // namespace

TEST(HistoryCap, ThirtyFourRequestsKeepTheLastHundredLines) {
  THistoryModel H;
  for (int N = 1; N <= 34; ++N) AppendRequest(H, N);
  auto Lines = H.Lines();
  ASSERT_EQ(Lines.size(), 100u);
  EXPECT_EQ(H.RowCount(), 100);
  EXPECT_EQ(Lines[0], Separator);  // the first request's separator; its two other lines are gone
  EXPECT_EQ(Lines[1], "Cmd : GET Doc : /2");
  EXPECT_EQ(Lines[99], Separator);
  EXPECT_EQ(Lines[97], "Cmd : GET Doc : /34");
}

TEST(HistoryCap, AWrappedLineCountsOncePerRow) {
  THistoryModel H;
  H.SetRowStarts(WrapAt(10));
  for (int I = 0; I < 99; ++I) H.Append("short" + std::to_string(I));
  H.Append(std::string(25, 'w'));  // three rows: 102 in all
  auto Lines = H.Lines();
  EXPECT_EQ(H.RowCount(), 100);
  ASSERT_EQ(Lines.size(), 98u);
  EXPECT_EQ(Lines.front(), "short2");
  EXPECT_EQ(Lines.back(), std::string(25, 'w'));
}

TEST(HistoryCap, OnlyTheFirstRowOfAWrappedOldestLineGoes) {
  THistoryModel H;
  H.SetRowStarts(WrapAt(10));
  H.Append("0123456789abcdefghijKLMNOPQRSTuvwxy");  // four rows
  for (int I = 0; I < 96; ++I) H.Append("s" + std::to_string(I));
  EXPECT_EQ(H.RowCount(), 100);
  H.Append("next");
  EXPECT_EQ(H.Lines().front(), "abcdefghijKLMNOPQRSTuvwxy");
  H.Append("again");
  H.Append("more");
  EXPECT_EQ(H.Lines().front(), "uvwxy");
  EXPECT_EQ(H.RowCount(), 100);
  H.Append("last");
  EXPECT_EQ(H.Lines().front(), "s0");
  EXPECT_EQ(H.RowCount(), 100);
}

TEST(HistoryCap, ALineLongerThanTheWholeBoxKeepsItsLastHundredRows) {
  THistoryModel H;
  H.SetRowStarts(WrapAt(1));
  H.Append("x");
  H.Append(std::string(150, 'a') + "END");
  auto Lines = H.Lines();
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], std::string(97, 'a') + "END");
  EXPECT_EQ(H.RowCount(), 100);
}

TEST(HistoryCap, ChangingTheWrapRecountsAndCaps) {
  THistoryModel H;
  for (int I = 0; I < 60; ++I) H.Append(std::string(15, char('a' + I % 26)));
  EXPECT_EQ(H.RowCount(), 60);
  H.SetRowStarts(WrapAt(10));  // every line now takes two rows
  EXPECT_EQ(H.RowCount(), 100);
  EXPECT_EQ(H.Lines().size(), 50u);
  H.SetRowStarts(nullptr);
  EXPECT_EQ(H.RowCount(), 50);
}

TEST(HistoryCap, ANonsensicalWrapAnswerCountsAsOneRow) {
  THistoryModel H;
  const std::vector<std::vector<size_t>> Answers{{}, {3}, {0, 5, 5}, {0, 99}, {0, 4, 2}};
  for (const auto& A : Answers) {
    H.SetRowStarts([A](const std::string&) { return A; });
    H.Clear();
    H.Append("0123456789");
    EXPECT_EQ(H.RowCount(), 1);
  }
}

TEST(History, ClearAndChangeCount) {
  THistoryModel H;
  uint64_t C0 = H.ChangeCount();
  H.Append("a");
  EXPECT_GT(H.ChangeCount(), C0);
  uint64_t Seen = 0;
  auto Lines = H.Lines(&Seen);
  EXPECT_EQ(Seen, H.ChangeCount());
  H.Clear();
  EXPECT_GT(H.ChangeCount(), Seen);
  EXPECT_TRUE(H.Lines().empty());
  EXPECT_EQ(H.RowCount(), 0);
}

TEST(HistorySave, CrLfAfterEveryLineAndNothingElse) {
  TempDir Dir;
  THistoryModel H;
  H.Append("uno");
  H.Append("");
  H.Append("tres \xe9");
  auto P = Dir.Path() / "Historial.txt";
  H.SaveToFile(P.string());
  EXPECT_EQ(ReadFile(P), "uno\r\n\r\ntres \xe9\r\n");
  H.Append("cuatro");
  H.SaveToFile(P.string());  // replaces without asking
  EXPECT_EQ(ReadFile(P), "uno\r\n\r\ntres \xe9\r\ncuatro\r\n");
  H.Clear();
  H.SaveToFile(P.string());
  EXPECT_EQ(ReadFile(P), "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.Path()), {}), 1);
}

TEST(HistorySave, AFileThatCannotBeWrittenIsNamedInTheErrorAndTheEarlierOneStays) {
  TempDir Dir;
  Dir.Write("plain", "x");
  THistoryModel H;
  H.Append("line");
  auto Bad = (Dir.Path() / "plain" / "h.txt").string();
  try {
    H.SaveToFile(Bad);
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_NE(E.Message.find("\"" + Bad + "\""), std::string::npos) << E.Message;
  }
  EXPECT_EQ(H.Lines(), std::vector<std::string>{"line"});

  auto Earlier = Dir.Write("h.txt", "earlier\r\n");
  for (int I = 0; I < 100; ++I) H.Append(std::string(200, 'x'));
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit Saved{};
  getrlimit(RLIMIT_FSIZE, &Saved);
  rlimit Lower = Saved;
  Lower.rlim_cur = 1000;  // the new file cannot be written whole, even by root
  setrlimit(RLIMIT_FSIZE, &Lower);
  EXPECT_THROW(H.SaveToFile(Earlier.string()), Exception);
  setrlimit(RLIMIT_FSIZE, &Saved);
  EXPECT_EQ(ReadFile(Earlier), "earlier\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.Path()), {}), 2);  // "plain" and h.txt
}

TEST(HistoryEscape, ControlCharactersBecomePercentCodes) {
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

TEST(HistoryEscape, LayoutBreaksBecomePercentCodesOfEachByte) {
  const std::pair<std::string, std::string> Rows[] = {
    {"a\xe2\x80\xa8" "b", "a%E2%80%A8b"},           // U+2028 line separator
    {"a\xe2\x80\xa9" "b", "a%E2%80%A9b"},           // U+2029 paragraph separator
    {"\xc2\x85" "x", "%C2%85x"},                    // U+0085 next line
    {"\xef\xb7\x90\xef\xb7\x91", "%EF%B7%90%EF%B7%91"},  // U+FDD0, U+FDD1
    {"caf\xc3\xa9 \xe2\x80\xa6 \xef\xb7\x92", "caf\xc3\xa9 \xe2\x80\xa6 \xef\xb7\x92"},  // neighbours stay
    {"\xe2\x80", "\xe2\x80"},                       // a cut sequence is no break
    {"\x85 alone", "\x85 alone"},
    {"", ""},
  };
  for (const auto& [In, Out] : Rows) EXPECT_EQ(EscapeLayoutBreaks(In), Out);
}

TEST(HistoryEscape, OnlyAModelForTheWindowEscapesLayoutBreaks) {
  const std::string Forged = "Cmd : GET Doc : /a\xe2\x80\xa8" "Cmd : GET Doc : /b";
  THistoryModel Plain, Window;
  Window.SetEscapeLayoutBreaks(true);
  Plain.Append(Forged);
  Window.Append(Forged);
  EXPECT_EQ(Plain.Lines(), std::vector<std::string>{Forged});
  EXPECT_EQ(Window.Lines(), std::vector<std::string>{"Cmd : GET Doc : /a%E2%80%A8Cmd : GET Doc : /b"});
}

TEST(HistoryThreads, ConcurrentAppendsKeepWholeLinesInOrderAndTheCap) {
  THistoryModel H;
  H.SetRowStarts(WrapAt(12));
  constexpr int Threads = 6, PerThread = 3000;
  uint64_t Start = H.ChangeCount();
  std::atomic<bool> Stop{false};
  std::atomic<int> BadSnapshots{0};
  std::thread Window([&] {  // the window's timer: snapshots, clears now and then
    for (int I = 0; !Stop && I < 100000; ++I) {
      if (H.RowCount() > THistoryModel::MaxRows) ++BadSnapshots;
      auto L = H.Lines();
      if (L.size() > size_t(THistoryModel::MaxRows)) ++BadSnapshots;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> Writers;
  for (int T = 0; T < Threads; ++T)
    Writers.emplace_back([&H, T] {
      for (int I = 0; I < PerThread; ++I) H.Append("t" + std::to_string(T) + ":" + std::to_string(I));
    });
  for (auto& W : Writers) W.join();
  Stop = true;
  Window.join();
  EXPECT_EQ(BadSnapshots, 0);
  EXPECT_EQ(H.ChangeCount() - Start, uint64_t(Threads) * PerThread);
  auto Lines = H.Lines();
  EXPECT_EQ(H.RowCount(), 100);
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
