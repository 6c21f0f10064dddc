/*
 * Starts a server on port 0 and reads the real port back from its listening bindings, which is why
 * ListeningPort is called only after SetActive.
 */
#include "PortZeroServer.h"

#include "IdCustomTCPServer.h"

namespace testsupport {

uint16_t ListeningPort(TIdCustomTCPServer& Server) {
  auto* L = Server.ListeningBindings();
  if (!L || L->Count() == 0) return 0;
  for (auto& B : *L)
    if (B->IPVersion() == Id_IPv4) return uint16_t(B->Port);
  return uint16_t((*L)[0].Port);
}

uint16_t StartOnPortZero(TIdCustomTCPServer& Server) {
  Server.SetDefaultPort(0);
  for (auto& B : Server.Bindings()) B->Port = 0;   // one added before took the old default
  Server.SetActive(true);
  return ListeningPort(Server);
}

} // namespace testsupport
