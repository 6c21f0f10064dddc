// Engine servers in tests listen on port 0, so that parallel runs never collide; these find
// the port the system gave.
#pragma once

#include <cstdint>

class TIdCustomTCPServer;

namespace testsupport {

/// The port of the server's IPv4 listening binding (the first binding when it has none of
/// IPv4); 0 while it is inactive.
uint16_t ListeningPort(TIdCustomTCPServer& Server);

/// Activates `Server` on port 0, every binding it already has included (they keep their
/// addresses), and returns ListeningPort.
uint16_t StartOnPortZero(TIdCustomTCPServer& Server);

} // namespace testsupport
