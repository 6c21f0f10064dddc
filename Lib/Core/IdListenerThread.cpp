#include "IdListenerThread.h"

#include "IdContext.h"
#include "IdCustomTCPServer.h"
#include "IdIOHandlerSocket.h"
#include "IdSchedulerOfThread.h"
#include "IdTCPConnection.h"

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding)
    : TIdThread(true), ListenBinding(ABinding), OwnerServer(AServer),
      Point(std::make_shared<TIdAcceptPoint>(AServer, ABinding)) {}

TIdListenerThread::~TIdListenerThread() { EndBodyBeforeDestroy(); }

void TIdListenerThread::RunStarting() {
  TIdThread::RunStarting();
  if (BeforeRunEvent) BeforeRunEvent(*this);
}

void TIdListenerThread::RunStep() {
  TIdCustomTCPServer& Server = *OwnerServer;
  TIdScheduler& Scheduler = *Server.Scheduler();
  TIdYarn* Yarn = nullptr;
  std::unique_ptr<TIdTCPConnection> Connection;
  std::unique_ptr<TIdContext> Context;
  try {
    // The connection thread is prepared before anybody connects; one prepared for a
    // connection that was refused waits for the next.
    Yarn = PreparedYarn ? PreparedYarn : Scheduler.TakeYarn();
    PreparedYarn = nullptr;
    std::unique_ptr<TIdIOHandler> Handler = Server.IOHandler()->WaitAndAccept(*ListenBinding, *this, Yarn);
    if (!Handler) {
      StopThread();
      throw EAbort();
    }
    Context = ContextFor(Server, std::move(Handler), Yarn);
    if (!Context) {
      PreparedYarn = Yarn;   // no thread is spent on a refused connection
      return;
    }
    if (Server.IdleAcceptors > 0)
      if (auto* Thread = dynamic_cast<TIdYarnOfThread*>(Yarn))
        Thread->YarnThread->NextTask = [Point = Point](TIdThreadWithTask& T) { return AcceptNext(Point, T); };
    TIdYarn* Launched = Yarn;
    Yarn = nullptr; // from here on the thread owns the context and frees itself
    try {
      Scheduler.LaunchYarn(Launched, std::move(Context));
    } catch (...) {
      Yarn = Launched; // never started: EndYarn below destroys it with the context
      throw;
    }
  } catch (...) {
    Context.reset(); // the context destroys the connection with it
    Connection.reset();
    if (Yarn) Scheduler.EndYarn(Yarn); // destroys the never-started thread
    try {
      throw;
    } catch (const EAbort&) {
      // the silent way out of a pass
    } catch (const std::exception& E) {
      if (Server.OnListenException) {
        try {
          Server.OnListenException(*this, E);
        } catch (...) {
        }
      }
    } catch (...) {
    }
  }
}

std::unique_ptr<TIdContext> TIdListenerThread::ContextFor(TIdCustomTCPServer& Server,
                                                         std::unique_ptr<TIdIOHandler> Handler, TIdYarn* Yarn) {
  Handler->WriteStallLimit = Server.WriteTimeoutMs;
  auto Connection = std::make_unique<TIdTCPConnection>();
  Connection->SetIOHandler(std::move(Handler));
  auto* Socket = Connection->SocketIOHandler();
  std::unique_ptr<TIdAddressSlot> Slot =
      Server.TakeConnectionSlot(Socket && Socket->SocketBinding ? Socket->SocketBinding->RemoteAddress : std::string());
  if (!Slot) {
    // Past a cap: closed at once, and no context is spent on it.
    Server.MaxConnectionsHook(*Connection->IOHandler());
    Connection->Hangup(true);
    return nullptr;
  }
  auto Context = Server.ContextKind(std::move(Connection), Yarn, &Server.LiveContexts());
  Context->Slot = std::move(Slot);
  Context->BeforeRunHandler = [&Server](TIdContext& C) { Server.ContextStarting(C); };
  Context->RunHandler = [&Server](TIdContext& C) { return Server.ServeConnection(C); };
  Context->AfterRunHandler = [&Server](TIdContext& C) { Server.ContextEnding(C); };
  Server.ContextCreatedHook(*Context);
  return Context;
}

std::unique_ptr<TIdTask> TIdListenerThread::AcceptNext(const std::shared_ptr<TIdAcceptPoint>& APoint,
                                                       TIdThreadWithTask& AThread) {
  TIdCustomTCPServer& Server = *APoint->Server;
  TIdYarn* Yarn = AThread.OwnYarnPtr();
  if (AThread.IsStopped() || !Yarn) return nullptr;
  // Enough threads wait already: this one ends, as it would have without this.
  if (APoint->Waiting.fetch_add(1, std::memory_order_acq_rel) >= Server.IdleAcceptors) {
    APoint->Waiting.fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
  }
  try {
    for (;;) {
      // Idle for the idle time-out (nobody came), stopped, or the listening socket closed:
      // this thread ends, as a pooled worker ends after as long without work.
      std::unique_ptr<TIdIOHandler> Handler = Server.IOHandler()->AcceptWithin(*APoint->Binding, AThread, Yarn);
      if (!Handler) break;
      APoint->Waiting.fetch_sub(1, std::memory_order_acq_rel);
      std::unique_ptr<TIdContext> Context = ContextFor(Server, std::move(Handler), Yarn);
      if (Context) return Context;
      APoint->Waiting.fetch_add(1, std::memory_order_acq_rel);   // refused under a cap: wait again
    }
  } catch (const std::exception& E) {
    APoint->Waiting.fetch_sub(1, std::memory_order_acq_rel);
    if (Server.OnListenException) {
      try {
        Server.OnListenException(AThread, E);
      } catch (...) {
      }
    }
    return nullptr;
  }
  APoint->Waiting.fetch_sub(1, std::memory_order_acq_rel);
  return nullptr;
}

void TIdListenerThread::RunFinished() {
  TIdThread::RunFinished();
  ListenBinding->CloseNow();
  if (PreparedYarn) {
    TIdYarn* Yarn = PreparedYarn;
    PreparedYarn = nullptr;
    try {
      OwnerServer->Scheduler()->EndYarn(Yarn);
    } catch (...) {
    }
  }
}
