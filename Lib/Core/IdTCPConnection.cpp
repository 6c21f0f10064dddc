/*
 * Reaches the I/O handler through a plain pointer, beside an owning one that is set only when the
 * connection must destroy the handler.
 */
#include "IdTCPConnection.h"

TIdTCPConnection::~TIdTCPConnection() {
  if (!FIOHandler) return;
  try {
    FIOHandler->CloseIO();
  } catch (...) {
  }
  SetIOHandler(nullptr);
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* AHandler) {
  if (AHandler == FIOHandler) return;
  // Keeps the old handler alive until both plain pointers have moved on to the new one.
  std::unique_ptr<TIdIOHandler> Previous = std::move(FOwnedIOHandler);   // destroyed on leaving
  FIOHandler = AHandler;
  FSocketIOHandler = dynamic_cast<TIdIOHandlerSocket*>(AHandler);
}

void TIdTCPConnection::SetIOHandler(std::unique_ptr<TIdIOHandler> AHandler) {
  SetIOHandler(AHandler.get());
  FOwnedIOHandler = std::move(AHandler);
}

// With false only ownership is let go: FIOHandler still points at the handler, and the destructor
// will still close it.
void TIdTCPConnection::SetOwnsIOHandler(bool AValue) {
  if (AValue) {
    if (!FOwnedIOHandler && FIOHandler) FOwnedIOHandler.reset(FIOHandler);
  } else {
    (void)FOwnedIOHandler.release();
  }
}

bool TIdTCPConnection::IsConnected() { return FIOHandler && FIOHandler->IsConnected(); }

void TIdTCPConnection::Hangup(bool ANotifyPeer) {
  if (ANotifyPeer && IsConnected()) NotifyPeerBeforeHangup();
  if (FIOHandler && FIOHandler->IsOpen) {
    FIOHandler->CloseIO();
    if (OnDisconnected) OnDisconnected(*this);
  }
}
