/*
 * Lists a connection's task with its server for as long as the task lives, and passes each stage
 * of its run to an optional handler.
 */
#include "IdContext.h"

#include "IdTCPConnection.h"

TIdContext::TIdContext(std::unique_ptr<TIdTCPConnection> AConnection, TIdYarn* AYarn, TIdContextThreadList* AList)
    : TIdTask(AYarn), ContextConnection(std::move(AConnection)), HomeList(AList) {
  if (HomeList) HomeList->Add(this);
}

TIdContext::~TIdContext() {
  Slot.reset();
  if (HomeList) HomeList->Remove(this);
  // Without ownership, release stops the unique_ptr member from deleting the connection.
  if (OwnsItsConnection)
    ContextConnection.reset();
  else
    (void)ContextConnection.release();
}

void TIdContext::Prepare() {
  if (BeforeRunHandler) BeforeRunHandler(*this);
}

bool TIdContext::Perform() { return RunHandler ? RunHandler(*this) : true; }

void TIdContext::Finish() {
  if (AfterRunHandler) AfterRunHandler(*this);
}
