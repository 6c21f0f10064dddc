// The history box's side of the request history: it takes the server's new lines on the
// window's thread, escapes what Qt's layout would take for breaks, and keeps the rows the box
// shows to at most MaxRows. Window thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class THistoryBox;
class THistoryModel;

/// A line as the window's text layout may show it: the UTF-8 forms of U+0085, U+2028,
/// U+2029, U+FDD0 and U+FDD1, which it would take as line or paragraph breaks, become %XX
/// for each of their bytes.
std::string EscapeLayoutBreaks(std::string_view Line);

/// Where the displayed rows of a line begin, as byte offsets: {0} for a line that fits,
/// {0, 61, 122} for one wrapped over three rows.
using TRowStartsFunction = std::function<std::vector<size_t>(const std::string& Line)>;

/// The lines shown, capped by the rows they take.
class THistoryRows {
public:
  static constexpr int MaxRows = 100;

  /// Adds one line at the end and applies the cap: while more than MaxRows rows are shown,
  /// the first displayed row goes (the whole oldest line, or only its first row when it is
  /// wrapped).
  void Append(std::string Line);
  void Clear();
  std::vector<std::string> Lines() const;
  int RowCount() const { return TotalRows; }
  /// Sets how lines wrap; empty gives one row per line. Recounts every line and applies the cap.
  void SetRowStarts(TRowStartsFunction Function);

private:
  struct TLine {
    std::string Text;
    std::vector<size_t> RowStarts;  // always begins with 0
  };
  std::vector<size_t> StartsOf(const std::string& Text) const;
  void ApplyCap();

  std::deque<TLine> Entries;
  int TotalRows = 0;
  TRowStartsFunction RowStarts;
};

/// The wrap rule of the box at its present width and font.
TRowStartsFunction BoxRowStarts(const THistoryBox& Box);

/// Shows the server's history in the box.
class THistoryView {
public:
  THistoryView(THistoryModel& AModel, THistoryBox& ABox) : Model(AModel), Box(ABox) {}
  /// Takes the lines appended since the last call and repaints the box if any came.
  void Refresh();
  /// Follows the box's width; call when it may have changed.
  void FollowBoxWidth();
  /// Empties the box and the server's history.
  void Clear();
  /// Writes the lines shown (after taking the new ones), CR LF after each.
  void SaveToFile(const std::string& FileName);
  const THistoryRows& Rows() const { return Shown; }

private:
  void Repaint();

  THistoryModel& Model;
  THistoryBox& Box;
  THistoryRows Shown;
  uint64_t Seen = 0;
  uint64_t ChangesShown = UINT64_MAX;
  int RowWidth = -1;
};
