// The context of one accepted connection: the task its connection thread runs. It owns the
// connection (and through it the socket), is listed in the server's LiveContexts from its
// creation to its destruction, and is created by a listener thread, then used and destroyed
// by its connection thread.
#pragma once

#include "IdTask.h"
#include "IdThread.h"

#include <functional>
#include <memory>

class TIdContext;
class TIdTCPConnection;

/// Something a connection holds for as long as its context lives (its place in a count).
class TIdConnectionSlot {
public:
  virtual ~TIdConnectionSlot() = default;
};

/// The server's list of the contexts of all open connections.
using TIdContextThreadList = TIdThreadSafeList<TIdContext*>;

class TIdContext : public TIdTask {
public:
  /// Takes the connection and adds itself to AList.
  TIdContext(std::unique_ptr<TIdTCPConnection> AConnection, TIdYarn* AYarn, TIdContextThreadList* AList);
  /// Leaves HomeList first, so the stop (which closes connections under the list's lock)
  /// never reaches a destroyed connection; then destroys the connection when owned.
  ~TIdContext() override;

  TIdTCPConnection& Connection() const { return *ContextConnection; }

  void Prepare() override;
  bool Perform() override;
  void Finish() override;

  std::unique_ptr<TIdTCPConnection> ContextConnection;
  bool OwnsItsConnection = true;
  TIdContextThreadList* HomeList;
  std::function<void(TIdContext&)> BeforeRunHandler;
  /// True asks for another Perform; unset counts as true.
  std::function<bool(TIdContext&)> RunHandler;
  std::function<void(TIdContext&)> AfterRunHandler;
  /// Given back first when the context is destroyed, while its server still waits for it.
  std::unique_ptr<TIdConnectionSlot> Slot;
};
