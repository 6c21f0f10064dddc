// The request history: the lines shown in the history box, newest last, at most 100 rows
// as displayed. Owned by the serving session; lines are appended from any thread, the
// window's thread clears, saves and repaints from it (polling ChangeCount on a timer).
#pragma once

#include "IdGlobal.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

inline const TResourceString SHistoryCreateError{"SHistoryCreateError", "Cannot create file \"%s\". %s"};

/// A request value as it may appear in a history line: bytes below 32 and 127 become %XX.
std::string EscapeControls(std::string_view Value);
/// A line as the window's text layout may show it: the UTF-8 forms of U+0085, U+2028,
/// U+2029, U+FDD0 and U+FDD1, which it would take as line or paragraph breaks, become %XX
/// for each of their bytes.
std::string EscapeLayoutBreaks(std::string_view Line);

/// Where the displayed rows of a line begin, as character offsets: {0} for a line that
/// fits, {0, 61, 122} for one wrapped over three rows. Must be callable from any thread.
using TRowStartsFunction = std::function<std::vector<size_t>(const std::string& Line)>;

class THistoryModel {
public:
  static constexpr int MaxRows = 100;

  THistoryModel();
  THistoryModel(const THistoryModel&) = delete;
  THistoryModel& operator=(const THistoryModel&) = delete;

  /// On for the window's history: every appended line passes through EscapeLayoutBreaks.
  void SetEscapeLayoutBreaks(bool On) { EscapeBreaks.store(On); }

  /// Adds one line at the end and applies the cap: while more than MaxRows rows are shown,
  /// the first displayed row goes (the whole oldest line, or only its first row when it is
  /// wrapped). Any thread; never waits for the window.
  void Append(std::string Line);
  void Clear();

  /// The lines, oldest first; with `Changes`, the change count they belong to.
  std::vector<std::string> Lines(uint64_t* Changes = nullptr) const;
  /// The rows as displayed, counted with the current wrap function.
  int RowCount() const;
  /// Rises with every append, cap and clear; the window repaints when it moved.
  uint64_t ChangeCount() const { return Changes.load(std::memory_order_acquire); }

  /// Sets how lines wrap (the window's box width and font); empty restores one row per
  /// line. Recounts every line and applies the cap.
  void SetRowStarts(TRowStartsFunction Function);

  /// Writes every line followed by CR LF (an empty history gives an empty file), replacing
  /// the file; a new file is written beside it and renamed over, so a refused save leaves
  /// an earlier file intact. Throws Exception naming the file's full path.
  void SaveToFile(const std::string& FileName) const;

private:
  struct TLine {
    std::string Text;
    std::vector<size_t> RowStarts;  // always begins with 0
  };
  std::vector<size_t> StartsOf(const TRowStartsFunction* Function, const std::string& Text) const;
  void ApplyCap();  // with Lock held

  mutable std::mutex Lock;  // guards Entries, TotalRows, RowStarts
  std::deque<TLine> Entries;
  int TotalRows = 0;
  std::shared_ptr<const TRowStartsFunction> RowStarts;
  std::atomic<uint64_t> Changes{0};
  std::atomic<bool> EscapeBreaks{false};
};
