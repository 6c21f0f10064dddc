/*
 * Installs a factory that reads the context and deadline afresh at each call, and stops startup
 * when no context is set.
 */
#include "TlsServerIOHandler.h"

#include "TlsIOHandler.h"

TTlsServerIOHandler::TTlsServerIOHandler(std::shared_ptr<TTlsContext> AContext) : FContext(std::move(AContext)) {
  IOHandlerSocketClass = [this] { return std::make_unique<TTlsIOHandler>(FContext, HandshakeTimeoutMs); };
}

void TTlsServerIOHandler::Init() {
  TIdServerIOHandlerSocket::Init();
  if (!FContext) throw ETlsCertificateError(RSTlsNoContext.Text());
}
