/*
 * Ties the base handler's state to a socket handle it owns: the socket is closed before IsOpen
 * falls, and unread input still counts as connected afterwards.
 */
#include "IdIOHandlerSocket.h"

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  try {
    CloseIO();
  } catch (...) {
  }
}

void TIdIOHandlerSocket::OpenIO() {
  TIdIOHandler::OpenIO();
  if (SocketBinding)
    SocketBinding->Reset();
  else
    SocketBinding = std::make_unique<TIdSocketHandle>();
}

void TIdIOHandlerSocket::CloseIO() {
  if (SocketBinding) SocketBinding->CloseNow();
  TIdIOHandler::CloseIO();
}

bool TIdIOHandlerSocket::IsConnected() {
  return (SocketBinding && SocketBinding->HandleOpen() && TIdIOHandler::IsConnected()) || !InputIsEmpty();
}
