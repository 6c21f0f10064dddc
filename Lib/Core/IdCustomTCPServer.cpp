#include "IdCustomTCPServer.h"

#include "IdAddressKey.h"

#include "IdListenerThread.h"
#include "IdSchedulerOfThread.h"
#include "IdTCPConnection.h"
#include "IdThreadPool.h"

#include <algorithm>
#include <chrono>
#include <netinet/in.h>
#include <sys/resource.h>
#include <thread>

TIdCustomTCPServer::TIdCustomTCPServer()
    : ContextKind([](std::unique_ptr<TIdTCPConnection> AConnection, TIdYarn* AYarn, TIdContextThreadList* AList) {
        return std::make_unique<TIdContext>(std::move(AConnection), AYarn, AList);
      }) {}

TIdCustomTCPServer::~TIdCustomTCPServer() {
  try {
    SetActive(false);
  } catch (...) {
  }
  SetScheduler(nullptr);
  SetIOHandler(nullptr);
}

void TIdCustomTCPServer::SetActive(bool AValue) {
  if (FLoading) {
    FRecordedActive = AValue;
    return;
  }
  if (AValue == FActive) return;
  if (AValue) {
    CheckCanActivate();
    StartServing();
  } else {
    StopServing();
  }
}

void TIdCustomTCPServer::Loaded() {
  FLoading = false;
  if (FRecordedActive) SetActive(true);
}

void TIdCustomTCPServer::SetIOHandler(TIdServerIOHandler* AValue) {
  if (AValue == FIOHandler) return;
  if (FIOHandler) FIOHandler->RemoveFreeNotification(this);
  FImplicitIOHandler.reset();
  FIOHandler = AValue;
  if (FIOHandler) {
    FIOHandler->AddFreeNotification(this, [this] { FIOHandler = nullptr; });
    FIOHandler->SetScheduler(FScheduler);
  }
}

void TIdCustomTCPServer::SetScheduler(TIdScheduler* AValue) {
  if (FActive) throw EIdException(RSTCPServerSchedulerAlreadyActive);
  if (AValue == FScheduler) return;
  if (FScheduler) FScheduler->RemoveFreeNotification(this);
  FImplicitScheduler.reset();
  FScheduler = AValue;
  if (FScheduler)
    FScheduler->AddFreeNotification(this, [this] {
      FScheduler = nullptr;
      if (FIOHandler) FIOHandler->SetScheduler(nullptr);
    });
  if (FIOHandler) FIOHandler->SetScheduler(FScheduler);
}

int TIdCustomTCPServer::ListenerCount() {
  std::lock_guard L(ListenersLock);
  return int(FListeners.size());
}

int TIdCustomTCPServer::ThreadsWaitingInAccept() {
  std::lock_guard L(ListenersLock);
  int Waiting = 0;
  for (const auto& Listener : FListeners) Waiting += Listener->WaitingInAccept();
  return Waiting;
}

namespace {
// Every connection holds a descriptor, and a desktop session's soft limit (often 1,024) would
// cap the server far below what the system allows the process.
void RaiseDescriptorLimit() {
  rlimit Files{};
  if (::getrlimit(RLIMIT_NOFILE, &Files) != 0 || Files.rlim_cur >= Files.rlim_max) return;
  Files.rlim_cur = Files.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &Files);
}

// Each connection may hold three descriptors (its socket, a TLS session's own copy of it,
// the file it sends), and 64 stay for the listeners, the settings file, the window and the
// libraries. Each connection also holds a thread, which takes two memory maps (stack and
// guard page) of the 65,530 that vm.max_map_count allows by default: 16,384 connections
// leave half of them to the rest of the process.
int DerivedConnectionCap() {
  rlimit Files{};
  rlim_t Descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &Files) == 0)
    Descriptors = Files.rlim_cur == RLIM_INFINITY ? rlim_t(1) << 20 : Files.rlim_cur;
  const int64_t Cap = (int64_t(Descriptors) - 64) / 3;
  return int(std::clamp<int64_t>(Cap, 16, 16384));
}
} // namespace

TIdAddressSlot::~TIdAddressSlot() {
  std::lock_guard L(Server.AddressLock);
  auto It = Server.AddressCounts.find(Key);
  if (It != Server.AddressCounts.end() && --It->second <= 0) Server.AddressCounts.erase(It);
}

std::unique_ptr<TIdAddressSlot> TIdCustomTCPServer::TakeConnectionSlot(const std::string& AAddress) {
  // Counted under the list's own lock would be exact; the list's count is read first and a
  // connection or two over the cap in a race does no harm.
  if (FConnectionCap > 0 && FLiveContexts.Count() >= size_t(FConnectionCap)) return nullptr;
  std::string Key = AddressKey(AAddress);
  std::lock_guard L(AddressLock);
  int& Count = AddressCounts[Key];
  if (MaxConnectionsPerAddress > 0 && Count >= MaxConnectionsPerAddress) return nullptr;
  ++Count;
  return std::make_unique<TIdAddressSlot>(*this, std::move(Key));
}

int TIdCustomTCPServer::ConnectionsFrom(const std::string& AAddress) {
  std::lock_guard L(AddressLock);
  auto It = AddressCounts.find(AddressKey(AAddress));
  return It == AddressCounts.end() ? 0 : It->second;
}

void TIdCustomTCPServer::StartServing() {
  RaiseDescriptorLimit();
  FConnectionCap = MaxConnections > 0 ? MaxConnections : MaxConnections == 0 ? DerivedConnectionCap() : 0;
  FListening = &FBindings;
  if (FBindings.Count() == 0) {
    // This activation's own bindings, at the DefaultPort in force now.
    FActivationBindings = std::make_unique<TIdSocketHandles>();
    FActivationBindings->SetDefaultPort(DefaultPort());
    FActivationBindings->Add();
    if (SocketStack().HasIPv6()) FActivationBindings->Add().SetIPVersion(Id_IPv6);
    FListening = FActivationBindings.get();
  }
  TIdSocketHandles& Listening = *FListening;

  if (!FIOHandler) {
    auto Handler = std::make_unique<TIdServerIOHandlerStack>();
    SetIOHandler(Handler.get());
    FImplicitIOHandler = std::move(Handler);
  }
  FIOHandler->Init();
  if (!FScheduler) {
    auto Made = std::make_unique<TIdSchedulerOfThreadDefault>();
    Made->Name = FormatText(RSTCPServerSchedulerName, Name.c_str());
    SetScheduler(Made.get());
    FImplicitScheduler = std::move(Made);
  }
  FScheduler->Init();

  int Bound = 0;
  try {
    for (; Bound < Listening.Count(); ++Bound) {
      TIdSocketHandle& B = Listening[Bound];
      B.OpenSocket();
      if (ReuseSocket == rsTrue)
        B.SetOption(Id_SOL_SOCKET, Id_SO_REUSEADDR, 1);
      else if (ReuseSocket == rsOSDependent)
        B.AllowAddressReuse(); // Linux refuses a port with connections in TIME_WAIT otherwise
      if (Bound > 0 && B.Port == 0 && FActivationBindings) B.Port = Listening[0].Port;
      B.BindLocal();
    }
  } catch (...) {
    // The failing binding's socket is closed too: it was never bound, and nothing else
    // would close it before the next activation.
    for (int I = Bound; I >= 0; --I)
      if (I < Listening.Count()) Listening[I].CloseNow();
    FActive = true;
    try {
      StopServing(); // releases the implicit scheduler; nothing is running yet
    } catch (...) {
    }
    throw;
  }

  try {
    FireAfterBind();
    std::lock_guard L(ListenersLock);
    for (int I = 0; I < Listening.Count(); ++I) {
      TIdSocketHandle& B = Listening[I];
      B.ListenWith(ListenQueue);
      B.WaitInAccept(int(TThreadHost::IdleLimit().count()));
      if (WriteTimeoutMs > 0) B.SetSendTimeout(WriteSendSlice(WriteTimeoutMs));
      auto Listener = std::make_unique<TIdListenerThread>(this, &B);
      Listener->ThreadName = FormatText(RSTCPServerListenerName, Name.c_str(), I + 1);
      Listener->BeforeRunEvent = OnBeforeListenerRun;
      Listener->SetPriority(tpHighest);
      FListeners.push_back(std::move(Listener));
      FListeners.back()->StartThread();
    }
  } catch (...) {
    // Listening or a listener failed after every binding was bound: stop what already
    // runs and close every socket, so the server is really inactive.
    FActive = true;
    try {
      StopServing();
    } catch (...) {
    }
    throw;
  }
  FActive = true;
}

void TIdCustomTCPServer::StopListeners() {
  std::vector<std::unique_ptr<TIdListenerThread>> Stopping;
  {
    std::lock_guard L(ListenersLock);
    Stopping.swap(FListeners);
  }
  for (auto& Listener : Stopping) {
    Listener->TerminateThread();
    Listener->ListenBinding->CloseNow(); // wakes a poll or accept under way
    // A listener whose thread could not be created has no body to wait for; starting one
    // now only to end it could fail the same way.
    if (Listener->Started()) Listener->TerminateAndWaitFor();
    Listener.reset();
  }
}

void TIdCustomTCPServer::StopServing() {
  FActive = false;
  try {
    StopListeners();
    {
      // Each connection thread fails in its current or next socket call and ends.
      auto Contexts = FLiveContexts.LockList();
      for (TIdContext* C : Contexts.Items) C->Connection().Hangup(false);
    }
    if (FScheduler) FScheduler->EndAllYarns();
    // A context leaves the list just after its thread's yarn has left the scheduler;
    // wait for that too, so nothing touches this server once the stop has returned.
    while (!FLiveContexts.IsEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } catch (...) {
    if (FImplicitScheduler) SetScheduler(nullptr);
    FActivationBindings.reset();
    FListening = nullptr;
    throw;
  }
  if (FImplicitScheduler) SetScheduler(nullptr);
  // Any socket of a configured binding left open by a failed start.
  for (int I = 0; I < FBindings.Count(); ++I) FBindings[I].CloseNow();
  FActivationBindings.reset();
  FListening = nullptr;
}

void TIdCustomTCPServer::ContextStarting(TIdContext& AContext) { FireConnect(AContext); }

void TIdCustomTCPServer::ContextEnding(TIdContext& AContext) { FireDisconnect(AContext); }

void TIdCustomTCPServer::FireAfterBind() {
  if (OnAfterBind) OnAfterBind(*this);
}

void TIdCustomTCPServer::FireBeforeConnect(TIdContext& AContext) {
  if (OnBeforeConnect) OnBeforeConnect(AContext);
}

void TIdCustomTCPServer::FireConnect(TIdContext& AContext) {
  if (OnConnect) OnConnect(AContext);
}

void TIdCustomTCPServer::FireDisconnect(TIdContext& AContext) {
  if (OnDisconnect) OnDisconnect(AContext);
}

bool TIdCustomTCPServer::ServeConnection(TIdContext& AContext) {
  // Without a handler there is nothing to do on the connection; asking again would only spin.
  if (!OnExecute) return false;
  OnExecute(AContext);
  return AContext.Connection().IsConnected();
}
