// One listening thread per binding of an active server: it keeps one prepared connection
// thread, accepts a connection, builds its handler, connection and context and starts the
// prepared thread with them. Created, started, stopped and destroyed by the server's
// StartServing/StopServing; RunStep runs on the listener's own thread.
#pragma once

#include "IdStack.h"
#include "IdThread.h"

#include <functional>

class TIdCustomTCPServer;
class TIdYarn;

class TIdListenerThread : public TIdThread {
public:
  /// Created suspended, repeating RunStep, without a name.
  TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding);
  ~TIdListenerThread() override;

  TIdSocketHandle* ListenBinding; // not owned: an item of the server's bindings
  TIdCustomTCPServer* OwnerServer;
  std::function<void(TIdThread&)> BeforeRunEvent;
  /// The connection thread kept from a refused connection for the next one; ended with the run.
  TIdYarn* PreparedYarn = nullptr;

protected:
  void RunStarting() override;
  /// One accept; every failure inside it is absorbed.
  void RunStep() override;
  /// Closes the listening socket whenever the run ends.
  void RunFinished() override;
};
