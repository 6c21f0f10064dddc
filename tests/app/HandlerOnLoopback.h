// The request handler behind a real server on loopback, wired as the session wires it but
// without its Host gate and upload door: for tests that speak raw HTTP to the handler.
#pragma once

#include "FileRequestHandler.h"
#include "IdCustomHTTPServer.h"
#include "PortZeroServer.h"
#include "ServerState.h"

#include <cstdint>

/// Starts `Srv` with the handler over `State` on a port of the system's choice: the port, 0
/// when it did not start. `State` must outlive the server's activity.
inline uint16_t ServeHandlerOnLoopback(TIdHTTPServer& Srv, TServerState& State) {
  Srv.OnCommandGet = [&State](TIdContext& C, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
    ServeFileRequest(State, &C, Rq, Rs);
  };
  Srv.OnCommandOther = [&State](TIdContext& C, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
    ServeOtherRequest(State, &C, Rq, Rs);
  };
  return testsupport::StartOnPortZero(Srv);
}
