/*
 * Feeds a string to the reader piece by piece as if received from a peer, collects what is
 * written, and reports the string's end as the peer closing.
 */
#include "MemoryIOHandler.h"

#include <algorithm>

TMemoryIOHandler::TMemoryIOHandler(std::string AInput, size_t APiece) : Input(std::move(AInput)), Piece(APiece) {
  OpenIO();
}

int TMemoryIOHandler::FillInput(bool ARaiseIfClosed, int ATimeout, bool ARaiseOnTimeout) {
  CheckPeerClosed(ARaiseIfClosed, false);
  if (!IsOpen || !InputData) {
    if (ARaiseIfClosed) throw EIdException(RSNotConnected.Text());
    return 0;
  }
  size_t Count = Input.size() - Next;
  // Ten bytes with Piece 4 arrive as 4, 4 and 2; the next call finds 0 and marks the peer closed.
  if (Piece > 0) Count = std::min(Count, Piece);
  if (Count == 0) {
    // As a socket's receive of 0 bytes: the peer has closed its side.
    PeerClosed = true;
    CheckPeerClosed(ARaiseIfClosed, false);
    return 0;
  }
  InputData->Append(Input.data() + Next, int64_t(Count));
  Next += Count;
  return int(Count);
}

void TMemoryIOHandler::CheckPeerClosed(bool ARaise, bool AIgnoreBuffered) {
  const bool Closed = PeerClosed || !IsOpen;
  // Reads pass false for AIgnoreBuffered, so bytes already buffered can still be consumed before
  // the exception.
  if (Closed && InputData && ARaise && (AIgnoreBuffered || InputData->Used() == 0)) throw EIdConnClosedGracefully();
}

void TMemoryIOHandler::PollInput(int ATimeout) {
  if (IsConnected()) FillInput(false, ATimeout, false);
}

void TMemoryIOHandler::SendNow(const void* ABytes, int64_t ACount) {
  CheckPeerClosed(true, true);
  Output.append(static_cast<const char*>(ABytes), size_t(ACount));
}
