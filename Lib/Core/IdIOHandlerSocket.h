// An I/O handler that owns the connection's socket handle. Created by the server's I/O
// handler factory for each accepted connection; the connection's thread uses it.
#pragma once

#include "IdIOHandler.h"
#include "IdStack.h"

#include <memory>
#include <string>

class TIdIOHandlerSocket : public TIdIOHandler {
public:
  TIdIOHandlerSocket() = default;
  ~TIdIOHandlerSocket() override;

  /// The connection's socket; created by OpenIO, destroyed with the handler.
  std::unique_ptr<TIdSocketHandle> SocketBinding;
  /// Client-side bind settings; the server never uses them.
  std::string BoundIP;
  int BoundPort = 0;
  int DefaultPort = 0;
  /// Applied by client connections only; accepted sockets keep the platform's default.
  bool UseNagle = true;
  TIdIPVersion IPVersion = Id_IPv4;

  /// The base's, then a fresh (or reset) SocketBinding.
  void OpenIO() override;
  /// CloseNow on SocketBinding (safe from another thread), then IsOpen cleared.
  void CloseIO() override;
  bool IsConnected() override;
  /// Client-side hooks: nothing connects here.
  virtual void ConnectClient() {}
  virtual void BindClient() {}
};
