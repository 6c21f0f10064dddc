/*
 * Carries request lines from the model to the box in three stages: Refresh takes the new ones and
 * escapes them, THistoryRows measures and caps them, and Repaint rewrites the whole box. Rows are
 * counted by a wrap function that lays text out with the box's font and width, so the cap follows
 * what is seen rather than the number of lines. FollowBoxWidth replaces that function when the
 * width changes; before its first call each line counts as one row.
 */
#include "HistoryView.h"

#include "Controls.h"
#include "HistoryModel.h"

#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>

// Copies bytes one by one and writes a matched sequence as percent codes: "a", C2 85, "b" becomes
// "a%C2%85b". Other bytes pass unchanged, even invalid UTF-8.
std::string EscapeLayoutBreaks(std::string_view Line) {
  static const char Hex[] = "0123456789ABCDEF";
  static const std::string_view Breaks[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xB7\x90",
                                            "\xEF\xB7\x91"};
  std::string Out;
  Out.reserve(Line.size());
  for (size_t I = 0; I < Line.size();) {
    size_t Length = 0;
    // C2 is the lowest first byte in the table, so ASCII and continuation bytes skip the
    // comparison.
    if (static_cast<unsigned char>(Line[I]) >= 0xC2)
      for (std::string_view B : Breaks)
        if (Line.substr(I, B.size()) == B) Length = B.size();
    if (Length == 0) {
      Out += Line[I++];
      continue;
    }
    for (size_t K = 0; K < Length; ++K, ++I) {
      auto B = static_cast<unsigned char>(Line[I]);
      Out += '%';
      Out += Hex[B >> 4];
      Out += Hex[B & 15];
    }
  }
  return Out;
}

// ---------------------------------------------------------------------------
// The row cap

std::vector<size_t> THistoryRows::StartsOf(const std::string& Text) const {
  if (!RowStarts) return {0};
  std::vector<size_t> Starts = RowStarts(Text);
  // A wrap function that answers nonsense must not break the cap: one row then.
  bool Valid = !Starts.empty() && Starts[0] == 0;
  // Starts must rise strictly and lie inside the text, since ApplyCap cuts at these offsets. An
  // empty line passes with {0}.
  for (size_t I = 1; Valid && I < Starts.size(); ++I)
    Valid = Starts[I] > Starts[I - 1] && Starts[I] < Text.size();
  if (!Valid) return {0};
  return Starts;
}

void THistoryRows::Append(std::string Line) {
  // Measured before the line is moved into its entry, which leaves Line without its text.
  std::vector<size_t> Starts = StartsOf(Line);
  TotalRows += int(Starts.size());
  Entries.push_back({std::move(Line), std::move(Starts)});
  ApplyCap();
}

// With 102 rows and a first line starting rows at {0, 61, 122}, Excess is 2: the cut falls at byte
// 122, one row of that line stays and the total is 100. Had the line one row, it would go whole
// and the loop would run again with Excess 1.
void THistoryRows::ApplyCap() {
  while (TotalRows > MaxRows && !Entries.empty()) {
    TLine& First = Entries.front();
    size_t Excess = size_t(TotalRows - MaxRows);
    if (First.RowStarts.size() <= Excess) {
      TotalRows -= int(First.RowStarts.size());
      Entries.pop_front();
      continue;
    }
    // Only the first rows of a wrapped line go; the rest stays as the first line.
    size_t Cut = First.RowStarts[Excess];
    First.Text.erase(0, Cut);
    First.RowStarts.erase(First.RowStarts.begin(), First.RowStarts.begin() + long(Excess));
    // The offsets count from the new beginning of the text, so the first is 0 again.
    for (auto& S : First.RowStarts) S -= Cut;
    TotalRows -= int(Excess);
  }
}

// The wrap function stays, so later lines are measured as before.
void THistoryRows::Clear() {
  Entries.clear();
  TotalRows = 0;
}

std::vector<std::string> THistoryRows::Lines() const {
  std::vector<std::string> Out;
  Out.reserve(Entries.size());
  for (const auto& L : Entries) Out.push_back(L.Text);
  return Out;
}

// Every line is measured anew from its stored text. Rows the cap has already cut are gone, and a
// wider box does not bring them back.
void THistoryRows::SetRowStarts(TRowStartsFunction Function) {
  RowStarts = std::move(Function);
  TotalRows = 0;
  for (auto& L : Entries) {
    L.RowStarts = StartsOf(L.Text);
    TotalRows += int(L.RowStarts.size());
  }
  ApplyCap();
}

// ---------------------------------------------------------------------------
// The box's wrap rule

namespace {

// Length of the UTF-8 sequence at I, or 1 for a byte that starts no valid sequence.
size_t SequenceLength(const std::string& Text, size_t I) {
  unsigned char C = static_cast<unsigned char>(Text[I]);
  // The high bits of the first byte give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
  // and 11110xxx is 4. Others give 0, which the next line turns into a single byte, so the
  // caller's loop moves on.
  size_t N = C < 0x80 ? 1 : (C >> 5) == 6 ? 2 : (C >> 4) == 14 ? 3 : (C >> 3) == 30 ? 4 : 0;
  if (N == 0 || I + N > Text.size()) return 1;
  for (size_t K = 1; K < N; ++K)
    if ((static_cast<unsigned char>(Text[I + K]) & 0xC0) != 0x80) return 1;
  return N;
}

} // namespace

// Font, options and width are copied into the function, so it does not refer to the box afterwards
// and describes the box as it was at this call.
TRowStartsFunction BoxRowStarts(const THistoryBox& Box) {
  const QFont Font = Box.document()->defaultFont();
  const QTextOption Option = Box.document()->defaultTextOption();
  const qreal Width = Box.TextWidth();
  const qreal WidestChar = QFontMetricsF(Font).maxWidth();
  return [Font, Option, Width, WidestChar](const std::string& Line) -> std::vector<size_t> {
    bool Ascii = true;
    for (unsigned char C : Line)
      if (C < 32 || C > 126) Ascii = false;
    // Spares most short lines a layout: if every character were the widest one and the line still
    // fits, it takes one row. At width 700 and widest character 10, that is up to 70 characters.
    if (Ascii && static_cast<qreal>(Line.size()) * WidestChar <= Width) return {0};

    QString Text;
    std::vector<size_t> ByteAt;  // byte offset of each UTF-16 unit
    for (size_t I = 0; I < Line.size();) {
      size_t N = SequenceLength(Line, I);
      QString Part = QString::fromUtf8(Line.data() + I, static_cast<qsizetype>(N));
      // A character of two UTF-16 units enters its offset twice. For "aéb" the table ends up as
      // {0, 1, 3, 4}, the last being the end of the line.
      for (qsizetype K = 0; K < Part.size(); ++K) ByteAt.push_back(I);
      Text += Part;
      I += N;
    }
    ByteAt.push_back(Line.size());

    QTextLayout Layout(Text, Font);
    Layout.setTextOption(Option);
    Layout.beginLayout();
    std::vector<size_t> Starts;
    for (;;) {
      QTextLine Row = Layout.createLine();
      if (!Row.isValid()) break;
      Row.setLineWidth(Width);
      size_t Start = ByteAt[std::min<size_t>(static_cast<size_t>(Row.textStart()), ByteAt.size() - 1)];
      // Two rows can map to one byte offset; the repeat is dropped because StartsOf rejects starts
      // that do not rise.
      if (Starts.empty() || Start > Starts.back()) Starts.push_back(Start);
    }
    Layout.endLayout();
    if (Starts.empty() || Starts.front() != 0) Starts.insert(Starts.begin(), 0);
    return Starts;
  };
}

// ---------------------------------------------------------------------------
// The view

void THistoryView::FollowBoxWidth() {
  const int Width = Box.TextWidth();
  // RowWidth begins at -1, so the first call sets the wrap rule for any real width.
  if (Width == RowWidth) return;
  RowWidth = Width;
  Shown.SetRowStarts(BoxRowStarts(Box));
  Repaint();
}

void THistoryView::Refresh() {
  const uint64_t Changes = Model.ChangeCount();
  if (Changes == ChangesShown) return;
  // Read before the lines: an append racing with this call is taken at the next one.
  ChangesShown = Changes;
  std::vector<std::string> New = Model.LinesAfter(Seen);
  if (New.empty()) return;
  // Qt's layout would take these for row breaks: a request must not forge rows.
  for (std::string& Line : New) Shown.Append(EscapeLayoutBreaks(Line));
  Repaint();
}

// Line feeds go between lines and not after the last, which would add an empty row. The view then
// scrolls to the newest line.
void THistoryView::Repaint() {
  QString Text;
  bool First = true;
  for (const std::string& Line : Shown.Lines()) {
    if (!First) Text += '\n';
    First = false;
    Text += QString::fromStdString(Line);
  }
  Box.setPlainText(Text);
  Box.verticalScrollBar()->setValue(Box.verticalScrollBar()->maximum());
}

void THistoryView::Clear() {
  // A line appended after the model's clear is kept by it and taken by the next refresh.
  Model.Clear();
  // The model is emptied first; in the other order the refresh below could bring old lines back.
  Shown.Clear();
  Repaint();
  Refresh();
}

// The file gets the lines as the box holds them, escaped and cut to the row cap, not the model's
// full history.
void THistoryView::SaveToFile(const std::string& FileName) {
  Refresh();
  SaveHistoryFile(Shown.Lines(), FileName);
}
