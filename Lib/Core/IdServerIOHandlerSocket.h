// The server's I/O handler: a factory that makes the I/O handler of each accepted connection
// and waits for connections on a listening socket. Owned by the server (made implicitly at
// the first activation); WaitAndAccept runs on the listener threads, AcceptWithin on connection
// threads waiting for their next connection.
#pragma once

#include "IdIOHandlerSocket.h"
#include "IdScheduler.h"
#include "IdStack.h"

#include <functional>
#include <memory>

class TIdThread;

class TIdServerIOHandler : public TIdFreeNotifier {
public:
  TIdServerIOHandler() = default;
  ~TIdServerIOHandler() override = default;

  /// The start-up hook, called at every activation.
  virtual void Init() {}
  /// Waits for one connection on AListening and returns its opened handler; none once
  /// AThread has been stopped. The handler is destroyed (closing its socket) on any failure.
  virtual std::unique_ptr<TIdIOHandler> WaitAndAccept(TIdSocketHandle& AListening, TIdThread& AThread,
                                                      TIdYarn* AYarn) = 0;
  /// As WaitAndAccept, for one wait of the listening socket's idle time-out at most; none
  /// when nobody came meanwhile. This base accepts nothing here.
  virtual std::unique_ptr<TIdIOHandler> AcceptWithin(TIdSocketHandle& AListening, TIdThread& AThread, TIdYarn* AYarn) {
    return nullptr;
  }
  TIdScheduler* Scheduler() const { return FScheduler; }
  virtual void SetScheduler(TIdScheduler* AScheduler) { FScheduler = AScheduler; }

protected:
  TIdScheduler* FScheduler = nullptr; // not owned

private:
  TIdStackUser StackUser;
};

class TIdServerIOHandlerSocket : public TIdServerIOHandler {
public:
  /// How long the listener rests after an accept refused for lack of descriptors or memory.
  static constexpr int AcceptBackoffMs = 100;

  std::unique_ptr<TIdIOHandler> WaitAndAccept(TIdSocketHandle& AListening, TIdThread& AThread,
                                              TIdYarn* AYarn) override;
  std::unique_ptr<TIdIOHandler> AcceptWithin(TIdSocketHandle& AListening, TIdThread& AThread,
                                             TIdYarn* AYarn) override;

  /// The class of the per-connection handler.
  std::function<std::unique_ptr<TIdIOHandlerSocket>()> IOHandlerSocketClass;

private:
  std::unique_ptr<TIdIOHandler> Accept(TIdSocketHandle& AListening, TIdThread& AThread, bool AOnce);
};

/// Makes one TIdIOHandlerStack per accepted connection.
class TIdServerIOHandlerStack : public TIdServerIOHandlerSocket {
public:
  TIdServerIOHandlerStack();
};
