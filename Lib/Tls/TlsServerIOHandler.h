// The server's I/O handler for TLS: hands out one TTlsIOHandler per accepted connection
// instead of the plain one, all sharing one TTlsContext. Owned by whoever makes the server
// (the window, a test) and lent to it with SetIOHandler; change the context and the deadline
// only while the server is stopped.
#pragma once

#include "IdServerIOHandlerSocket.h"
#include "TlsContext.h"

#include <memory>

inline const TResourceString RSTlsNoContext{"RSTlsNoContext", "TLS needs a certificate before the server starts."};

class TTlsServerIOHandler : public TIdServerIOHandlerSocket {
public:
  explicit TTlsServerIOHandler(std::shared_ptr<TTlsContext> AContext = nullptr);

  /// How long a connection may take for its handshake before it is closed (and its thread
  /// freed); <= 0 means no limit.
  int HandshakeTimeoutMs = 10000;

  const std::shared_ptr<TTlsContext>& Context() const { return FContext; }
  void SetContext(std::shared_ptr<TTlsContext> AContext) { FContext = std::move(AContext); }

  /// Refuses to start without a context (ETlsCertificateError).
  void Init() override;

private:
  std::shared_ptr<TTlsContext> FContext;
};
