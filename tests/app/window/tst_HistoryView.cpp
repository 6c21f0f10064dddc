// The history box's rows: the cap of 100 displayed rows, wrapped lines counted once per row,
// and the layout breaks a request could use to forge rows.
#include "Controls.h"
#include "HistoryModel.h"
#include "HistoryView.h"

#include <QApplication>
#include <QTest>

#include <string>
#include <vector>

namespace {

/// Rows of `Width` characters, as a box of fixed-width font wraps text without blanks.
TRowStartsFunction WrapAt(size_t Width) {
  return [Width](const std::string& Line) {
    std::vector<size_t> Starts{0};
    for (size_t S = Width; S < Line.size(); S += Width) Starts.push_back(S);
    return Starts;
  };
}

using TLines = std::vector<std::string>;

} // namespace

class TestHistoryView : public QObject {
  Q_OBJECT
private slots:
  void aWrappedLineCountsOncePerRow() {
    THistoryRows H;
    H.SetRowStarts(WrapAt(10));
    for (int I = 0; I < 99; ++I) H.Append("short" + std::to_string(I));
    H.Append(std::string(25, 'w'));  // three rows: 102 in all
    auto Lines = H.Lines();
    QCOMPARE(H.RowCount(), 100);
    QCOMPARE(Lines.size(), size_t(98));
    QCOMPARE(Lines.front(), std::string("short2"));
    QCOMPARE(Lines.back(), std::string(25, 'w'));
  }

  void onlyTheFirstRowOfAWrappedOldestLineGoes() {
    THistoryRows H;
    H.SetRowStarts(WrapAt(10));
    H.Append("0123456789abcdefghijKLMNOPQRSTuvwxy");  // four rows
    for (int I = 0; I < 96; ++I) H.Append("s" + std::to_string(I));
    QCOMPARE(H.RowCount(), 100);
    H.Append("next");
    QCOMPARE(H.Lines().front(), std::string("abcdefghijKLMNOPQRSTuvwxy"));
    H.Append("again");
    H.Append("more");
    QCOMPARE(H.Lines().front(), std::string("uvwxy"));
    QCOMPARE(H.RowCount(), 100);
    H.Append("last");
    QCOMPARE(H.Lines().front(), std::string("s0"));
    QCOMPARE(H.RowCount(), 100);
  }

  void aLineLongerThanTheWholeBoxKeepsItsLastHundredRows() {
    THistoryRows H;
    H.SetRowStarts(WrapAt(1));
    H.Append("x");
    H.Append(std::string(150, 'a') + "END");
    QCOMPARE(H.Lines(), TLines{std::string(97, 'a') + "END"});
    QCOMPARE(H.RowCount(), 100);
  }

  void changingTheWrapRecountsAndCaps() {
    THistoryRows H;
    for (int I = 0; I < 60; ++I) H.Append(std::string(15, char('a' + I % 26)));
    QCOMPARE(H.RowCount(), 60);
    H.SetRowStarts(WrapAt(10));  // every line now takes two rows
    QCOMPARE(H.RowCount(), 100);
    QCOMPARE(H.Lines().size(), size_t(50));
    H.SetRowStarts(nullptr);
    QCOMPARE(H.RowCount(), 50);
  }

  void aNonsensicalWrapAnswerCountsAsOneRow() {
    THistoryRows H;
    const std::vector<std::vector<size_t>> Answers{{}, {3}, {0, 5, 5}, {0, 99}, {0, 4, 2}};
    for (const auto& A : Answers) {
      H.SetRowStarts([A](const std::string&) { return A; });
      H.Clear();
      H.Append("0123456789");
      QCOMPARE(H.RowCount(), 1);
    }
  }

  void layoutBreaksBecomePercentCodesOfEachByte() {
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
    for (const auto& [In, Out] : Rows) QCOMPARE(EscapeLayoutBreaks(In), Out);
  }

  // The server's history keeps what was sent; only the box escapes, on its own thread.
  void onlyTheBoxEscapesLayoutBreaks() {
    const std::string Forged = "Cmd : GET Doc : /a\xe2\x80\xa8" "Cmd : GET Doc : /b";
    THistoryModel Model;
    THistoryBox Box(nullptr);
    THistoryView View(Model, Box);
    Model.Append(Forged);
    View.Refresh();
    QCOMPARE(Model.Lines(), TLines{Forged});
    QCOMPARE(View.Rows().Lines(), TLines{"Cmd : GET Doc : /a%E2%80%A8Cmd : GET Doc : /b"});
    QCOMPARE(Box.toPlainText(), QString("Cmd : GET Doc : /a%E2%80%A8Cmd : GET Doc : /b"));
  }

  // Lines appended between two refreshes all arrive, once, in order; a clear empties both.
  void theViewTakesEachNewLineOnce() {
    THistoryModel Model;
    THistoryBox Box(nullptr);
    THistoryView View(Model, Box);
    Model.Append("uno");
    View.Refresh();
    Model.Append("dos");
    Model.Append("tres");
    View.Refresh();
    View.Refresh();
    QCOMPARE(View.Rows().Lines(), (TLines{"uno", "dos", "tres"}));
    QCOMPARE(Box.toPlainText(), QString("uno\ndos\ntres"));
    View.Clear();
    QVERIFY(Model.Lines().empty());
    QVERIFY(Box.toPlainText().isEmpty());
    Model.Append("cuatro");
    View.Refresh();
    QCOMPARE(View.Rows().Lines(), TLines{"cuatro"});
  }
};

int main(int argc, char** argv) {
  QApplication App(argc, argv);
  TestHistoryView Test;
  return QTest::qExec(&Test, argc, argv);
}
#include "tst_HistoryView.moc"
