#include "IdServerIOHandlerSocket.h"

#include "IdIOHandlerStack.h"
#include "IdThread.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace {
bool ShortOfResources(int AErrno) {
  return AErrno == EMFILE || AErrno == ENFILE || AErrno == ENOBUFS || AErrno == ENOMEM;
}
} // namespace

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSocket::WaitAndAccept(TIdSocketHandle& AListening,
                                                                      TIdThread& AThread, TIdYarn* AYarn) {
  return Accept(AListening, AThread, false);
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSocket::AcceptWithin(TIdSocketHandle& AListening, TIdThread& AThread,
                                                                     TIdYarn* AYarn) {
  return Accept(AListening, AThread, true);
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSocket::Accept(TIdSocketHandle& AListening, TIdThread& AThread,
                                                               bool AOnce) {
  std::unique_ptr<TIdIOHandlerSocket> Handler = IOHandlerSocketClass();
  Handler->OpenIO();
  // The server's listening sockets wait in accept itself, up to their idle time-out
  // (WaitInAccept): the listener and the connection threads waiting for their next
  // connection all wait there, and each connection wakes one of them. A stop closes the
  // socket, which wakes every such wait. A failed accept (the peer gave up meanwhile) is no
  // error: wait again.
  while (!AThread.IsStopped() && AListening.HandleOpen()) {
    if (Handler->SocketBinding->AcceptFrom(AListening, false)) {
      Handler->AcceptedHook();
      return Handler;
    }
    if (AThread.IsStopped()) break;
    const int Error = Handler->SocketBinding->AcceptError;
    if (Error == 0 && AOnce) break;   // nobody came within the idle time-out
    if (ShortOfResources(Error) || Error == EINVAL || Error == EBADF) {
      // The waiting connection stays readable while descriptors or memory are short (and a
      // socket not listening fails at once): asking again at once would only burn a core.
      // Wait a little, looking for the stop meanwhile.
      for (int Waited = 0; Waited < AcceptBackoffMs && !AThread.IsStopped() && AListening.HandleOpen(); Waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (AOnce) break;
    }
  }
  return nullptr;
}

TIdServerIOHandlerStack::TIdServerIOHandlerStack() {
  IOHandlerSocketClass = [] { return std::make_unique<TIdIOHandlerStack>(); };
}
