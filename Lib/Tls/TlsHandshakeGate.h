// How many connection threads may do handshake arithmetic at once: as many as the process
// has CPUs. With a thread per connection and nothing to hold them back, fifty handshakes
// share one CPU in turns and each answer already due waits behind all of them; let through a
// CPU's worth at a time, they finish in order and the answers in between go out at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

class TTlsHandshakeGate {
public:
  /// The process's gate, sized by the CPUs it may run on when first asked for.
  static TTlsHandshakeGate& Shared();

  explicit TTlsHandshakeGate(int AWidth);
  TTlsHandshakeGate(const TTlsHandshakeGate&) = delete;
  TTlsHandshakeGate& operator=(const TTlsHandshakeGate&) = delete;

  /// Held for one step of a handshake that does not wait on the network (a non-blocking
  /// SSL_accept), so a holder always lets go after bounded work.
  class TPass {
  public:
    explicit TPass(TTlsHandshakeGate& AGate) : FGate(AGate) { FGate.Enter(); }
    ~TPass() { FGate.Leave(); }
    TPass(const TPass&) = delete;
    TPass& operator=(const TPass&) = delete;

  private:
    TTlsHandshakeGate& FGate;
  };

  int Width() const { return FWidth; }
  /// Threads waiting for their turn now.
  int Waiting() const;

private:
  void Enter();
  void Leave();

  struct TWaiter {
    std::condition_variable Called;
    bool Admitted = false;
  };

  const int FWidth;
  mutable std::mutex FLock;
  int FInside = 0;
  // Waiters in arrival order, each woken alone at its turn: no crowd wakes to go back to sleep.
  std::deque<TWaiter*> FQueue;
};
