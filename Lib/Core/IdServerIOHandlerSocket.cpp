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
  std::unique_ptr<TIdIOHandlerSocket> Handler = IOHandlerSocketClass();
  Handler->OpenIO();
  // A connection already waiting is taken at once (the usual case under load); otherwise
  // wait for one in short polls, so a stop is noticed. Once accept has found nobody, later
  // connections are waited for before accept is asked, which saves a vain accept per
  // connection on a quiet server, until a wait that ends at once shows that connections
  // queue up again. A failed accept (the peer gave up meanwhile) is no error: wait again.
  // The hint belongs to the listener's thread.
  using Clock = std::chrono::steady_clock;
  thread_local bool NobodyWasWaiting = false;
  while (!AThread.IsStopped()) {
    if (NobodyWasWaiting) {
      const auto Before = Clock::now();
      if (!AListening.PollReadable(AcceptPollMs)) continue;
      NobodyWasWaiting = Clock::now() - Before > std::chrono::microseconds(50);
    }
    if (Handler->SocketBinding->AcceptFrom(AListening, false)) {
      Handler->AcceptedHook();
      return Handler;
    }
    if (AThread.IsStopped()) break;
    if (ShortOfResources(Handler->SocketBinding->AcceptError)) {
      // The waiting connection stays readable while descriptors or memory are short: asking
      // again at once would only burn a core. Wait a little, looking for the stop meanwhile.
      for (int Waited = 0; Waited < AcceptBackoffMs && !AThread.IsStopped(); Waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    NobodyWasWaiting = true;
  }
  return nullptr;
}

TIdServerIOHandlerStack::TIdServerIOHandlerStack() {
  IOHandlerSocketClass = [] { return std::make_unique<TIdIOHandlerStack>(); };
}
