// An I/O handler over memory: the peer's bytes come from a string and everything written goes
// into another, so a request cycle runs without any socket (tables of requests, fuzzing).
// The input's end is the peer closing its side: reads past it fail as on a closed connection,
// and so do writes after a read has seen it. One thread at a time, like a connection.
#pragma once

#include "IdIOHandler.h"

#include <cstddef>
#include <string>

class TMemoryIOHandler : public TIdIOHandler {
public:
  /// APiece > 0 hands the input over at most that many bytes per receive.
  explicit TMemoryIOHandler(std::string AInput = {}, size_t APiece = 0);

  /// Everything written so far.
  std::string Output;
  /// Bytes of input handed over so far.
  size_t Consumed() const { return Next; }

  int FillInput(bool ARaiseIfClosed = true, int ATimeout = -1, bool ARaiseOnTimeout = true) override;
  void CheckPeerClosed(bool ARaise = true, bool AIgnoreBuffered = true) override;
  void PollInput(int ATimeout) override;
  void SendNow(const void* ABytes, int64_t ACount) override;

private:
  std::string Input;
  size_t Next = 0;
  size_t Piece;
};
