// The request history as the server writes it: raw lines, newest last, at most MaxLines of
// them. Owned by the serving session; lines are appended from any thread, and the window
// takes the new ones on its own thread (polling ChangeCount on a timer) to lay them out.
#pragma once

#include "IdGlobal.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

inline const TResourceString SHistoryCreateError{"SHistoryCreateError", "Cannot create file \"%s\". %s"};

/// A request value as it may appear in a history line: bytes below 32 and 127 become %XX.
std::string EscapeControls(std::string_view Value);

/// Writes every line followed by CR LF (no lines give an empty file), replacing the file; a
/// new file is written beside it and renamed over, so a refused save leaves an earlier file
/// intact. Throws Exception naming the file's full path.
void SaveHistoryFile(const std::vector<std::string>& Lines, const std::string& FileName);

class THistoryModel {
public:
  /// Every line takes at least one row of the window's history, which shows at most 100:
  /// older lines could never be shown.
  static constexpr size_t MaxLines = 100;

  THistoryModel();
  THistoryModel(const THistoryModel&) = delete;
  THistoryModel& operator=(const THistoryModel&) = delete;

  /// Adds one line at the end; beyond MaxLines the oldest goes. Any thread; never waits
  /// for the window.
  void Append(std::string Line);
  void Clear();

  /// The lines, oldest first; with `Changes`, the change count they belong to.
  std::vector<std::string> Lines(uint64_t* Changes = nullptr) const;
  size_t LineCount() const;
  /// Rises with every append and clear; the window takes the new lines when it moved.
  uint64_t ChangeCount() const { return Changes.load(std::memory_order_acquire); }

  /// The lines appended after the first `Seen` appends that are still kept, oldest first;
  /// `Seen` becomes the number of appends so far.
  std::vector<std::string> LinesAfter(uint64_t& Seen) const;

private:
  mutable std::mutex Lock;  // guards Entries, Appended
  std::deque<std::string> Entries;
  uint64_t Appended = 0;
  std::atomic<uint64_t> Changes{0};
};
