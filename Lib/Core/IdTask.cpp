/*
 * Marks a task's start as done before Prepare runs, even if that throws.
 */
#include "IdTask.h"

TIdTask::TIdTask(TIdYarn* AYarn) : TaskYarn(AYarn) {}

TIdTask::~TIdTask() = default;

void TIdTask::Begin() {
  StartDone = true;
  Prepare();
}

void TIdTask::Finish() {}

void TIdTask::Prepare() {}
