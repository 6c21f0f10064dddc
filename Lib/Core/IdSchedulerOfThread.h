// The scheduler that gives every task a thread of its own. TIdSchedulerOfThreadDefault is
// the server's implicit scheduler: its threads free themselves when their body ends.
// Owned by the server; TakeYarn/LaunchYarn run on listener threads, EndAllYarns on the stop.
#pragma once

#include "IdScheduler.h"

inline const TResourceString RSThreadSchedulerThreadRequired{"RSThreadSchedulerThreadRequired",
                                                             "Thread must be specified for the scheduler."};
inline const TResourceString RSSchedulerMaxThreadsExceeded{"RSSchedulerMaxThreadsExceeded",
    "The maximum number of threads for this scheduler is exceeded."};
inline const TResourceString RSSchedulerUserThreadName{"RSSchedulerUserThreadName", "%s User"};

class EIdSchedulerMaxThreadsExceeded : public EIdException {
public:
  using EIdException::EIdException;
};

class TIdSchedulerOfThread : public TIdScheduler {
public:
  using TThreadKind = std::function<std::unique_ptr<TIdThreadWithTask>(const std::string& AName)>;

  TIdSchedulerOfThread();
  /// Ends every yarn first.
  ~TIdSchedulerOfThread() override;

  void LaunchYarn(TIdYarn* AYarn, std::unique_ptr<TIdTask> ATask) override;
  void EndYarn(TIdYarn* AYarn) override;
  /// A suspended thread of ThreadKind named "<Name> User"; raises
  /// EIdSchedulerMaxThreadsExceeded when MaxThreads is reached.
  virtual std::unique_ptr<TIdThreadWithTask> MakeThread();

  int MaxThreads = 0; // 0: no limit
  TThreadPriority ThreadPriority = tpNormal;
  TThreadKind ThreadKind; // the class of new threads: TIdThreadWithTask

protected:
  /// The yarn for AThread (owned by the thread); raises when AThread is missing.
  TIdYarnOfThread* MakeYarn(TIdThreadWithTask* AThread);
};

class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
public:
  TIdYarn* TakeYarn() override;
};
