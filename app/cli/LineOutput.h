// Writing to the terminal: whole texts to a descriptor, window texts with their line breaks
// made a terminal's, and the queue of history lines that a headless server prints.
#pragma once

#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <string_view>

/// Writes all of `Text` unless the descriptor refuses it.
void WriteAll(int Fd, std::string_view Text);
/// `Line` for a terminal (its line breaks as line feeds), then a line end.
void PrintLine(int Fd, const std::string& Line);

/// Lines for standard output. Connection threads only queue them; the serving thread
/// writes them when the output takes them, so a slow or closed reader never holds up
/// serving: a full queue drops lines (and says so later), a failed write ends the output,
/// not the server.
class TLineOutput {
public:
  static constexpr size_t MaxQueued = 1 << 20;
  /// A pipe with room takes this much without blocking.
  static constexpr size_t Piece = PIPE_BUF;

  explicit TLineOutput(int AFd);
  ~TLineOutput();
  TLineOutput(const TLineOutput&) = delete;
  TLineOutput& operator=(const TLineOutput&) = delete;

  /// Any thread; never waits for the output.
  void Push(const std::string& Line);

  /// Readable when lines were queued into an empty queue; -1 when it could not be made.
  int WakeFd() const { return Wake; }
  int OutputFd() const { return Fd; }
  void TakeWake();
  bool Pending();

  /// One write of at most a pipe's atomic size; call when the output is writable.
  void WriteSome();
  /// Writes what is queued, waiting at most `Limit` for the output to take it.
  void Drain(std::chrono::milliseconds Limit);

private:
  const int Fd;
  const int Wake;
  std::mutex Lock;  // guards Queue, Done, Dropped, Broken
  std::string Queue;
  size_t Done = 0;  // bytes of Queue already written
  unsigned long long Dropped = 0;
  bool Broken = false;
};
