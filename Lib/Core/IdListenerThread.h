// One listening thread per binding of an active server: it keeps one prepared connection
// thread, accepts a connection, builds its handler, connection and context and starts the
// prepared thread with them. A connection thread whose connection has ended waits in accept
// on the same socket for its next one (up to the server's IdleAcceptors at once), so that a
// busy server wakes one thread per connection, not the listener and then a thread.
// Created, started, stopped and destroyed by the server's StartServing/StopServing; RunStep
// runs on the listener's own thread.
#pragma once

#include "IdStack.h"
#include "IdThread.h"

#include <atomic>
#include <functional>
#include <memory>

class TIdCustomTCPServer;
class TIdYarn;
class TIdContext;
class TIdIOHandler;
class TIdTask;
class TIdThreadWithTask;

/// What the connection threads of one binding share with its listener, and keep after the
/// listener is gone (the binding and the server outlive every connection thread).
struct TIdAcceptPoint {
  TIdAcceptPoint(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding) : Server(AServer), Binding(ABinding) {}
  TIdCustomTCPServer* Server;
  TIdSocketHandle* Binding;
  std::atomic<int> Waiting{0};   // connection threads waiting in accept now
};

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

  /// Connection threads of this binding waiting in accept for their next connection now.
  int WaitingInAccept() const { return Point->Waiting.load(std::memory_order_acquire); }
  /// The context of an accepted connection, with its place under the server's caps; none
  /// (the connection closed at once) when a cap is full.
  static std::unique_ptr<TIdContext> ContextFor(TIdCustomTCPServer& AServer, std::unique_ptr<TIdIOHandler> AHandler,
                                                TIdYarn* AYarn);

protected:
  void RunStarting() override;
  /// One accept; every failure inside it is absorbed.
  void RunStep() override;
  /// Closes the listening socket whenever the run ends.
  void RunFinished() override;

private:
  /// A connection thread's next connection, accepted on its own thread; none ends it.
  static std::unique_ptr<TIdTask> AcceptNext(const std::shared_ptr<TIdAcceptPoint>& APoint,
                                             TIdThreadWithTask& AThread);

  std::shared_ptr<TIdAcceptPoint> Point;
};
