#include "IdServerIOHandlerSocket.h"

#include "IdIOHandlerStack.h"
#include "IdThread.h"

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSocket::WaitAndAccept(TIdSocketHandle& AListening,
                                                                      TIdThread& AThread, TIdYarn* AYarn) {
  std::unique_ptr<TIdIOHandlerSocket> Handler = IOHandlerSocketClass();
  Handler->OpenIO();
  while (!AThread.IsStopped()) {
    // A failed accept (the peer gave up meanwhile) is no error: wait again.
    if (AListening.PollReadable(AcceptPollMs) && Handler->SocketBinding->AcceptFrom(AListening)) {
      Handler->AcceptedHook();
      return Handler;
    }
  }
  return nullptr;
}

TIdServerIOHandlerStack::TIdServerIOHandlerStack() {
  IOHandlerSocketClass = [] { return std::make_unique<TIdIOHandlerStack>(); };
}
