// The TCP server: its bindings, the factory of per-connection I/O handlers, the scheduler
// that gives each connection a thread, the listener threads and the list of live contexts.
// Owned by its creator (the main window); Active and every setter are called from that one
// thread. Connection threads run ContextStarting, ServeConnection and ContextEnding.
// The most derived class of a server that serves connections stops it in its own destructor,
// so no connection thread calls into a class whose destruction has begun.
#pragma once

#include "IdContext.h"
#include "IdScheduler.h"
#include "IdServerIOHandlerSocket.h"
#include "IdStack.h"
#include "IdThread.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class TIdCustomTCPServer;
class TIdListenerThread;
class TIdTCPConnection;

/// The place one connection holds in its server's count per address; given back when the
/// connection's context is destroyed.
class TIdAddressSlot : public TIdConnectionSlot {
public:
  TIdAddressSlot(TIdCustomTCPServer& AServer, std::string AKey) : Server(AServer), Key(std::move(AKey)) {}
  ~TIdAddressSlot() override;

private:
  TIdCustomTCPServer& Server;
  std::string Key;
};

inline const TResourceString RSTCPServerSchedulerAlreadyActive{"RSTCPServerSchedulerAlreadyActive",
    "Cannot change the scheduler while the server is Active."};
inline const TResourceString RSTCPServerSchedulerName{"RSTCPServerSchedulerName", "%sScheduler"};
inline const TResourceString RSTCPServerListenerName{"RSTCPServerListenerName", "%s Listener #%d"};

enum TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };

class TIdCustomTCPServer {
public:
  using TContextKind = std::function<std::unique_ptr<TIdContext>(
      std::unique_ptr<TIdTCPConnection> AConnection, TIdYarn* AYarn, TIdContextThreadList* AList)>;

  TIdCustomTCPServer();
  /// Stops the server (waiting for every connection thread), then releases what it owns.
  virtual ~TIdCustomTCPServer();
  TIdCustomTCPServer(const TIdCustomTCPServer&) = delete;
  TIdCustomTCPServer& operator=(const TIdCustomTCPServer&) = delete;

  bool Active() const { return FActive; }
  /// true binds every binding (IPv4 and, with IPv6, IPv6 at DefaultPort when Bindings is
  /// empty) and starts one listener per binding; throws EIdCouldNotBindSocket when a port is
  /// taken or out of range, leaving the server inactive. false closes every connection and
  /// returns once every connection thread has ended.
  virtual void SetActive(bool AValue);

  TIdSocketHandles& Bindings() { return FBindings; }
  void SetBindings(const TIdSocketHandles& AValue) { FBindings.Assign(AValue); }
  /// The port of bindings the server creates. 0 lets the system choose one (the IPv6
  /// binding then takes the port the IPv4 one got).
  int DefaultPort() const { return FBindings.DefaultPort(); }
  virtual void SetDefaultPort(int AValue) { FBindings.SetDefaultPort(AValue); }

  TIdServerIOHandler* IOHandler() const { return FIOHandler; }
  /// Borrows AValue; destroys an implicit handler first.
  virtual void SetIOHandler(TIdServerIOHandler* AValue);
  TIdScheduler* Scheduler() const { return FScheduler; }
  /// Borrows AValue; destroys an implicit scheduler first. Raises while active.
  virtual void SetScheduler(TIdScheduler* AValue);
  bool SchedulerIsImplicit() const { return FImplicitScheduler != nullptr; }
  bool IOHandlerIsImplicit() const { return FImplicitIOHandler != nullptr; }

  /// The bindings being listened on while active: Bindings, or this activation's own.
  TIdSocketHandles* ListeningBindings() { return FActive ? FListening : nullptr; }
  /// Listener threads running (0 while inactive).
  int ListenerCount();
  /// Connection threads waiting in accept for their next connection now, all bindings.
  int ThreadsWaitingInAccept();
  TIdContextThreadList& LiveContexts() { return FLiveContexts; }

  /// While loading, Active is only recorded; Loaded acts on a recorded true.
  void BeginLoading() { FLoading = true; }
  void Loaded();

  std::string Name;
  // A backlog of 15 overflows under a few dozen simultaneous clients, and each dropped
  // connection attempt costs its client a one-second retransmission.
  int ListenQueue = 4096;   // the usual system ceiling (SOMAXCONN); listen() clamps it to the system's
  /// Live connections at most; past it the listener closes a new connection at once, before
  /// any thread or context is given to it. 0: derived from the descriptor limit when the
  /// server starts (ConnectionCap); < 0: no limit.
  int MaxConnections = 0;
  /// Live connections from one client address at most (IPv6: one /64 network); 0 or less:
  /// no limit. Browsers open 6 to 8 per server, a download manager up to 16 more, a
  /// benchmark client 50: 128 leaves room for all of them on one machine while no single
  /// address can take the server's threads.
  int MaxConnectionsPerAddress = 128;
  /// Connection threads of one binding that, their connection ended, wait in accept for the
  /// next one instead of ending; 0: each connection thread ends with its connection.
  int IdleAcceptors = 16;
  /// A write that makes no progress for this long ends its connection (reset); <= 0: no limit.
  /// Applied to the listening sockets, whose accepted sockets inherit it.
  int WriteTimeoutMs = IdDefaultWriteTimeoutMs;
  /// The cap on live connections in force while active.
  int ConnectionCap() const { return FConnectionCap; }
  /// Connections the server holds from AAddress now (its /64 for IPv6).
  int ConnectionsFrom(const std::string& AAddress);
  TIdReuseSocket ReuseSocket = rsOSDependent;
  int TerminateWaitTime = 5000; // kept for completeness; the stop waits without limit
  TContextKind ContextKind;

  std::function<void(TIdCustomTCPServer&)> OnAfterBind;
  std::function<void(TIdThread&)> OnBeforeListenerRun;
  std::function<void(TIdContext&)> OnBeforeConnect;
  std::function<void(TIdContext&)> OnConnect;
  std::function<void(TIdContext&)> OnDisconnect;
  std::function<void(TIdThread&, const std::exception&)> OnListenException;
  /// Called by the base ServeConnection for every pass on a connection.
  std::function<void(TIdContext&)> OnExecute;

protected:
  friend class TIdListenerThread;

  virtual void CheckCanActivate() {}
  virtual void ContextCreatedHook(TIdContext& AContext) {}
  /// On the connection thread, before the first ServeConnection.
  virtual void ContextStarting(TIdContext& AContext);
  /// On the connection thread, after the last ServeConnection.
  virtual void ContextEnding(TIdContext& AContext);
  virtual void FireAfterBind();
  virtual void FireBeforeConnect(TIdContext& AContext);
  virtual void FireConnect(TIdContext& AContext);
  virtual void FireDisconnect(TIdContext& AContext);
  /// One pass on a connection, on its thread; true asks for another pass. Any exception
  /// ends the connection quietly. The base calls OnExecute and answers whether the
  /// connection is still open; without OnExecute it ends the connection.
  virtual bool ServeConnection(TIdContext& AContext);
  virtual void MaxConnectionsHook(TIdIOHandler& AIOHandler) {}
  virtual void StartServing();
  virtual void StopServing();

private:
  friend class TIdAddressSlot;
  void StopListeners();
  /// Takes a place for AAddress under both caps; false (nothing taken) when either is full.
  std::unique_ptr<TIdAddressSlot> TakeConnectionSlot(const std::string& AAddress);

  int FConnectionCap = 0;
  std::mutex AddressLock;   // guards AddressCounts
  std::unordered_map<std::string, int> AddressCounts;

  bool FActive = false;
  bool FLoading = false;
  bool FRecordedActive = false;
  TIdSocketHandles FBindings;
  std::unique_ptr<TIdSocketHandles> FActivationBindings; // when Bindings is empty
  TIdSocketHandles* FListening = nullptr;
  std::unique_ptr<TIdServerIOHandler> FImplicitIOHandler;
  TIdServerIOHandler* FIOHandler = nullptr;
  std::unique_ptr<TIdScheduler> FImplicitScheduler;
  TIdScheduler* FScheduler = nullptr;
  std::mutex ListenersLock;
  std::vector<std::unique_ptr<TIdListenerThread>> FListeners;
  TIdContextThreadList FLiveContexts;
  TIdStackUser StackUser;
};
