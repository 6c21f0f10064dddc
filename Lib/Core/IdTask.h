// A task is the work one engine thread runs: Prepare once, Perform until it returns false,
// Finish once. The thread that runs it owns it (TIdThreadWithTask::CurrentTask); all three
// steps run on that thread.
#pragma once

#include <memory>

class TIdYarn;

/// Base of whatever a thread or a task carries for its owner and destroys with itself.
class TIdOwnedData {
public:
  virtual ~TIdOwnedData() = default;
};

class TIdTask {
public:
  explicit TIdTask(TIdYarn* AYarn);
  virtual ~TIdTask();
  TIdTask(const TIdTask&) = delete;
  TIdTask& operator=(const TIdTask&) = delete;

  /// The task's start, run once before the first Perform.
  void Begin();

  virtual void Finish();
  virtual void Prepare();
  /// One step of work; false ends the thread's run.
  virtual bool Perform() = 0;

  TIdYarn* TaskYarn;                       // not owned: the thread owns its yarn
  std::unique_ptr<TIdOwnedData> OwnedData;
  bool StartDone = false;
};
