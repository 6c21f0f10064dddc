// The connection of a context: holds its I/O handler (owned or borrowed) and closes it with
// Hangup. Owned by its TIdContext, used by the connection's thread; Hangup(false) may also
// come from the server's stop on another thread.
#pragma once

#include "IdIOHandler.h"
#include "IdIOHandlerSocket.h"
#include "IdStack.h"

#include <functional>
#include <memory>

class TIdTCPConnection {
public:
  TIdTCPConnection() = default;
  virtual ~TIdTCPConnection();
  TIdTCPConnection(const TIdTCPConnection&) = delete;
  TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;

  TIdIOHandler* IOHandler() const { return FIOHandler; }
  /// Borrows AHandler (it must outlive the connection or be replaced first). Assigning the
  /// same handler again does nothing; an owned previous handler is destroyed.
  void SetIOHandler(TIdIOHandler* AHandler);
  /// Takes AHandler and owns it (OwnsIOHandler set).
  void SetIOHandler(std::unique_ptr<TIdIOHandler> AHandler);
  bool OwnsIOHandler() const { return FOwnedIOHandler != nullptr; }
  /// true adopts the current handler; false gives it back to whoever holds it.
  void SetOwnsIOHandler(bool AValue);
  /// The handler as a socket handler, or null.
  TIdIOHandlerSocket* SocketIOHandler() const { return FSocketIOHandler; }

  /// Not assigned in this system.
  std::function<void(TIdTCPConnection& AConnection)> OnDisconnected;

  /// The handler's IsConnected; false without one. Connection thread only.
  bool IsConnected();
  /// Closes the handler when open. With ANotifyPeer (connection thread only) the peer is told
  /// first; Hangup(false) is safe from another thread.
  virtual void Hangup(bool ANotifyPeer = true);
  virtual void NotifyPeerBeforeHangup() {}

private:
  TIdStackUser StackUser;
  TIdIOHandler* FIOHandler = nullptr;
  TIdIOHandlerSocket* FSocketIOHandler = nullptr;
  std::unique_ptr<TIdIOHandler> FOwnedIOHandler;
};
