#include "IdListenerThread.h"

#include "IdContext.h"
#include "IdCustomTCPServer.h"
#include "IdIOHandlerSocket.h"
#include "IdTCPConnection.h"

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding)
    : TIdThread(true), ListenBinding(ABinding), OwnerServer(AServer) {}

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
    Handler->WriteStallLimit = Server.WriteTimeoutMs;
    Connection = std::make_unique<TIdTCPConnection>();
    Connection->SetIOHandler(std::move(Handler));
    auto* Socket = Connection->SocketIOHandler();
    std::unique_ptr<TIdAddressSlot> Slot =
        Server.TakeConnectionSlot(Socket && Socket->SocketBinding ? Socket->SocketBinding->RemoteAddress : std::string());
    if (!Slot) {
      // Past a cap: closed at once, and no thread or context is spent on it.
      Server.MaxConnectionsHook(*Connection->IOHandler());
      Connection->Hangup(true);
      Connection.reset();
      PreparedYarn = Yarn;
      return;
    }
    Context = Server.ContextKind(std::move(Connection), Yarn, &Server.LiveContexts());
    Context->Slot = std::move(Slot);
    Context->BeforeRunHandler = [&Server](TIdContext& C) { Server.ContextStarting(C); };
    Context->RunHandler = [&Server](TIdContext& C) { return Server.ServeConnection(C); };
    Context->AfterRunHandler = [&Server](TIdContext& C) { Server.ContextEnding(C); };
    Server.ContextCreatedHook(*Context);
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
