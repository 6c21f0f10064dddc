/*
 * Puts text on a descriptor in two ways: WriteAll and PrintLine write at once, while TLineOutput
 * keeps a byte queue between threads. Push appends under the lock and raises an eventfd when the
 * queue had nothing waiting; the writing thread polls that descriptor, clears it with TakeWake and
 * sends pieces with WriteSome. No write to the output happens under the lock, so a stalled reader
 * cannot hold up Push.
 */
#include "LineOutput.h"

#include "AppTexts.h"
#include "CliTexts.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

void WriteAll(int Fd, std::string_view Text) {
  while (!Text.empty()) {
    ssize_t N = ::write(Fd, Text.data(), Text.size());
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;
    Text.remove_prefix(size_t(N));
  }
}

void PrintLine(int Fd, const std::string& Line) { WriteAll(Fd, WithLineFeeds(Line) + "\n"); }

TLineOutput::TLineOutput(int AFd) : Fd(AFd), Wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TLineOutput::~TLineOutput() {
  if (Wake >= 0) ::close(Wake);
}

void TLineOutput::Push(const std::string& Line) {
  bool WasEmpty;
  {
    std::lock_guard Guard(Lock);
    if (Broken) return;
    WasEmpty = Queue.size() == Done;
    // Only unwritten bytes count, plus one for the line feed: with 1048570 waiting, a line of 5
    // bytes just fits and one of 6 is dropped.
    if (Queue.size() - Done + Line.size() + 1 > MaxQueued) {
      ++Dropped;
      return;
    }
    if (Dropped) {
      Queue += FormatText(SLinesDropped, Dropped) + "\n";
      Dropped = 0;
    }
    Queue += Line;
    Queue += '\n';
  }
  if (WasEmpty && Wake >= 0) {
    uint64_t One = 1;
    (void)!::write(Wake, &One, sizeof One);
  }
}

void TLineOutput::TakeWake() {
  uint64_t Count;
  (void)!::read(Wake, &Count, sizeof Count);
}

bool TLineOutput::Pending() {
  std::lock_guard Guard(Lock);
  return !Broken && Queue.size() > Done;
}

// Call from one thread only: the piece is copied, then written unlocked, and Done must not move in
// between. Push may append meanwhile. A short write advances Done by what was taken, and the rest
// goes next time.
void TLineOutput::WriteSome() {
  std::string Chunk;
  {
    std::lock_guard Guard(Lock);
    if (Broken || Queue.size() == Done) return;
    Chunk = Queue.substr(Done, Piece);
  }
  ssize_t N = ::write(Fd, Chunk.data(), Chunk.size());
  std::lock_guard Guard(Lock);
  if (N > 0) {
    Done += size_t(N);
    if (Done == Queue.size() || Done > MaxQueued) {
      Queue.erase(0, Done);
      Done = 0;
    }
  } else if (N < 0 && errno != EINTR && errno != EAGAIN) {
    Broken = true;  // closed pipe, full disk: the lines have nowhere to go
    Queue.clear();
    Done = 0;
  }
}

void TLineOutput::Drain(std::chrono::milliseconds Limit) {
  auto End = std::chrono::steady_clock::now() + Limit;
  while (Pending()) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return;
    pollfd P{Fd, POLLOUT, 0};
    int R = ::poll(&P, 1, int(Left.count()));
    if (R < 0 && errno == EINTR) continue;
    if (R <= 0) return;
    WriteSome();
  }
}
