// The I/O handler that reads and writes its socket handle: one per accepted connection,
// used by that connection's thread (the server's stop may close it from another thread).
#pragma once

#include "IdIOHandlerSocket.h"

#include <chrono>
#include <optional>

class TIdIOHandlerStack : public TIdIOHandlerSocket {
public:
  TIdIOHandlerStack() = default;

  int FillInput(bool ARaiseIfClosed = true, int ATimeout = -1, bool ARaiseOnTimeout = true) override;
  /// Looks (without waiting) for bytes already arrived, then the socket variant's rule.
  bool IsConnected() override;
  void CheckPeerClosed(bool ARaise = true, bool AIgnoreBuffered = true) override;
  void PollInput(int ATimeout) override;
  /// MSG_NOSIGNAL; raises EIdConnClosedGracefully on a connection known to be closed, and
  /// EIdSocketError 10060 once WriteStallLimit has passed without progress.
  void SendNow(const void* ABytes, int64_t ACount) override;
  bool WaitReadable(int ATimeout) override;

protected:
  int64_t SendFileNow(int AFile, int64_t ACount, int64_t* AOffset) override;
  /// A write made no progress within WriteStallLimit: the connection is reset on close and
  /// EIdSocketError 10060 raised.
  [[noreturn]] void WriteStalled();

private:
  /// A send or sendfile that took some bytes (clears the stall clock), or none for one whole
  /// slice of the socket's send time-out (starts or advances it; past WriteStallLimit the
  /// connection is given up).
  void NoteSent(int64_t ASent);
  void NoteSliceWithoutProgress();
  std::optional<std::chrono::steady_clock::time_point> StalledSince;
};
