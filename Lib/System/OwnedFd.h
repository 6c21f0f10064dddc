// A file descriptor closed with its owner, for code that holds one across early returns and
// exceptions. Any thread.
#pragma once

#include <unistd.h>
#include <utility>

struct TFd {
  int Fd = -1;
  explicit TFd(int AFd = -1) : Fd(AFd) {}
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
  TFd(TFd&& AOther) noexcept : Fd(AOther.Release()) {}
  TFd& operator=(TFd&& AOther) noexcept {
    if (this != &AOther) {
      if (Fd >= 0) ::close(Fd);
      Fd = AOther.Release();
    }
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  /// The descriptor, handed to a new owner: this one no longer closes it.
  int Release() { return std::exchange(Fd, -1); }
};
