#include "IdIOHandlerStack.h"

#include <algorithm>

int TIdIOHandlerStack::FillInput(bool ARaiseIfClosed, int ATimeout, bool ARaiseOnTimeout) {
  // -1 is ReadTimeout, which has no limit at -1 or 0; an explicit 0 only looks.
  if (ATimeout == -1)
    ATimeout = ReadTimeout == -1 || ReadTimeout == 0 ? IdTimeoutInfinite : ReadTimeout;
  else if (ATimeout < 0)
    ATimeout = IdTimeoutInfinite;
  CheckPeerClosed(ARaiseIfClosed, false);
  if (!SocketBinding || !SocketBinding->HandleOpen()) {
    if (ARaiseIfClosed) throw EIdException(RSNotConnected.Text());
    return 0;
  }
  const int Room = RecvBufferSize > 0 ? RecvBufferSize : 32768;
  // One receive into the input queue; AWait false gives -1 when nothing has arrived yet.
  auto Receive = [&](bool AWait) -> int64_t {
    uint8_t* Into = InputData->BeginDirectAppend(Room);
    int64_t N = 0;
    try {
      N = AWait ? SocketBinding->ReceiveInto(Into, size_t(Room)) : SocketBinding->ReceiveIntoNow(Into, size_t(Room));
    } catch (...) {
      InputData->EndDirectAppend(0);
      throw;
    }
    InputData->EndDirectAppend(int(std::max<int64_t>(N, 0)));
    return N;
  };
  int Count = 0;
  do {
    // Bytes that have already arrived are taken without asking poll first (the usual case
    // for a request on a new connection). Otherwise an idle connection (nothing buffered)
    // waits in poll and holds no receive room; while bytes are flowing, an unlimited wait
    // is the receive itself, which a close from another thread wakes as well.
    int64_t Early = -1;
    if (ATimeout >= 0 || InputIsEmpty()) {
      if (ReceiveBuffer && SocketBinding->HandleOpen()) Early = Receive(false);
      if (Early < 0 && !WaitReadable(ATimeout)) {
        if (ARaiseOnTimeout) throw EIdReadTimeout();
        return -1;
      }
    } else if (!SocketBinding->HandleOpen()) {
      throw EIdConnClosedGracefully();
    }
    if (!ReceiveBuffer) {
      if (ARaiseIfClosed) throw EIdException(RSNotConnected.Text());
      Count = 0;
    } else {
      if (Early < 0 && !SocketBinding->HandleOpen()) throw EIdClosedSocket();
      Count = int(Early >= 0 ? Early : Receive(true));
      // Woken by our own side's close (the server's stop), not by the peer.
      if (Count == 0 && !SocketBinding->HandleOpen()) throw EIdClosedSocket();
    }
    PeerClosed = Count == 0;
    CheckPeerClosed(ARaiseIfClosed, false);
  } while (Count == 0 && SocketBinding->HandleOpen());
  return Count;
}

bool TIdIOHandlerStack::IsConnected() {
  FillInput(false, 0, false);
  return TIdIOHandlerSocket::IsConnected();
}

void TIdIOHandlerStack::CheckPeerClosed(bool ARaise, bool AIgnoreBuffered) {
  bool Closed;
  if (PeerClosed) {
    if (SocketBinding && SocketBinding->HandleOpen()) CloseIO();
    Closed = true;
  } else {
    Closed = !SocketBinding || !SocketBinding->HandleOpen();
  }
  if (Closed && InputData && ARaise && (AIgnoreBuffered || InputData->Used() == 0))
    throw EIdConnClosedGracefully();
}

void TIdIOHandlerStack::PollInput(int ATimeout) {
  if (IsConnected()) FillInput(false, ATimeout, false);
}

bool TIdIOHandlerStack::WaitReadable(int ATimeout) {
  if (!SocketBinding) return false;
  return SocketBinding->WaitForData(ATimeout);
}

void TIdIOHandlerStack::WriteStalled() {
  // Whatever the peer left unread would otherwise stay in the system for as long again.
  SocketBinding->AbortOnClose();
  SocketStack().RaiseErrorCode(Id_WSAETIMEDOUT);
}

void TIdIOHandlerStack::NoteSent(int64_t ASent) {
  if (ASent > 0) StalledSince.reset();
}

void TIdIOHandlerStack::NoteSliceWithoutProgress() {
  // A blocking call that returns some bytes may have taken them at its start and waited the
  // rest of its slice for nothing, so the stall is counted from whole empty slices: a client
  // that reads nothing is let go within the limit plus about two slices, never twice the
  // limit; one that reads slowly keeps its connection.
  const auto Now = std::chrono::steady_clock::now();
  const auto Slice = std::chrono::milliseconds(WriteSendSlice(WriteStallLimit));
  if (!StalledSince) StalledSince = Now - Slice;
  if (WriteStallLimit <= 0 || Now - *StalledSince >= std::chrono::milliseconds(WriteStallLimit)) WriteStalled();
}

void TIdIOHandlerStack::SendNow(const void* ABytes, int64_t ACount) {
  CheckPeerClosed(true, true);
  if (!SocketBinding) throw EIdException(RSNotConnected.Text());
  const auto* From = static_cast<const uint8_t*>(ABytes);
  int64_t Offset = 0;
  while (Offset < ACount) {
    int64_t Sent = 0;
    try {
      Sent = SocketBinding->SendPart(From + Offset, size_t(ACount - Offset), MoreFollows);
    } catch (const EIdSocketError& E) {
      // A blocking socket answers EAGAIN only when a slice of its send time-out passed
      // without progress.
      if (E.ErrorCode != Id_WSAEWOULDBLOCK) throw;
      NoteSliceWithoutProgress();
      continue;
    }
    NoteSent(Sent);
    PeerClosed = Sent == 0;
    CheckPeerClosed(true, false);
    Offset += Sent;
  }
}

int64_t TIdIOHandlerStack::SendFileNow(int AFile, int64_t ACount, int64_t* AOffset) {
  CheckPeerClosed(true, true);
  if (!SocketBinding) throw EIdException(RSNotConnected.Text());
  for (;;) {
    try {
      const int64_t Sent = SocketBinding->SendFileFrom(AFile, size_t(ACount), AOffset);
      NoteSent(Sent);
      return Sent;
    } catch (const EIdSocketError& E) {
      if (E.ErrorCode != Id_WSAEWOULDBLOCK) throw;
      NoteSliceWithoutProgress();
    }
  }
}
