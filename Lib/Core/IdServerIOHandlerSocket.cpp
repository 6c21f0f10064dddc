#include "IdServerIOHandlerSocket.h"

#include "IdIOHandlerStack.h"
#include "IdThread.h"

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSocket::WaitAndAccept(TIdSocketHandle& AListening,
                                                                      TIdThread& AThread, TIdYarn* AYarn) {
  std::unique_ptr<TIdIOHandlerSocket> Handler = IOHandlerSocketClass();
  Handler->OpenIO();
  while (!AThread.IsStopped()) {
    // A connection already waiting is taken at once (the usual case under load); otherwise
    // wait for one in short polls, so a stop is noticed. A failed accept (the peer gave up
    // meanwhile) is no error: wait again.
    if (Handler->SocketBinding->AcceptFrom(AListening, false)) {
      Handler->AcceptedHook();
      return Handler;
    }
    if (AThread.IsStopped()) break;
    (void)AListening.PollReadable(AcceptPollMs);
  }
  return nullptr;
}

TIdServerIOHandlerStack::TIdServerIOHandlerStack() {
  IOHandlerSocketClass = [] { return std::make_unique<TIdIOHandlerStack>(); };
}
