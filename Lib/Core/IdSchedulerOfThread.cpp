/*
 * Makes one thread per yarn and ties their lifetimes together. TakeYarn builds a suspended thread
 * that owns its yarn and lists the yarn in BusyYarns; LaunchYarn then hands over the task and
 * starts it, or EndYarn ends it. When the thread drops its yarn, the yarn takes itself off the
 * list.
 */
#include "IdSchedulerOfThread.h"

// ---------------------------------------------------------------------------
// TIdYarnOfThread

TIdYarnOfThread* TIdYarnOfThread::Create(TIdScheduler* AScheduler, TIdThreadWithTask* AThread) {
  std::unique_ptr<TIdYarnOfThread> Yarn(new TIdYarnOfThread(AScheduler, AThread));
  TIdYarnOfThread* Result = Yarn.get();
  AThread->SetOwnYarn(std::move(Yarn));
  return Result;
}

TIdYarnOfThread::~TIdYarnOfThread() {
  if (YarnScheduler) YarnScheduler->DropYarn(this);
}

// ---------------------------------------------------------------------------
// TIdSchedulerOfThread

TIdSchedulerOfThread::TIdSchedulerOfThread()
    : ThreadKind([](const std::string& AName) { return std::make_unique<TIdThreadWithTask>(nullptr, AName); }) {}

// Must happen here: EndYarn is pure in the base, so the base destructor could no longer reach this
// override.
TIdSchedulerOfThread::~TIdSchedulerOfThread() { EndAllYarns(); }

std::unique_ptr<TIdThreadWithTask> TIdSchedulerOfThread::MakeThread() {
  // Prepared yarns count too: with MaxThreads 10 the call passes at 10 listed yarns and throws at
  // 11.
  if (MaxThreads != 0 && BusyYarns.Count() >= size_t(MaxThreads) + 1)
    throw EIdSchedulerMaxThreadsExceeded(RSSchedulerMaxThreadsExceeded);
  // A listener makes one thread per connection, always with the same name: made once.
  thread_local std::string NamedFor, ThreadName;
  // The empty check covers a first call with an empty Name, which would already equal NamedFor.
  if (ThreadName.empty() || NamedFor != Name) {
    ThreadName = FormatText(RSSchedulerUserThreadName, Name.c_str());
    NamedFor = Name;
  }
  auto Thread = ThreadKind(ThreadName);
  if (Thread && ThreadPriority != tpNormal) Thread->SetPriority(ThreadPriority);
  return Thread;
}

TIdYarnOfThread* TIdSchedulerOfThread::MakeYarn(TIdThreadWithTask* AThread) {
  if (!AThread) throw EIdException(RSThreadSchedulerThreadRequired);
  return TIdYarnOfThread::Create(this, AThread);
}

void TIdSchedulerOfThread::LaunchYarn(TIdYarn* AYarn, std::unique_ptr<TIdTask> ATask) {
  TIdThreadWithTask* Thread = static_cast<TIdYarnOfThread*>(AYarn)->YarnThread;
  // The task goes in before the start, since a started body may run and free the thread at once.
  Thread->CurrentTask = std::move(ATask);
  Thread->StartThread();
}

void TIdSchedulerOfThread::EndYarn(TIdYarn* AYarn) {
  TIdThreadWithTask* Thread = static_cast<TIdYarnOfThread*>(AYarn)->YarnThread;
  if (Thread->Suspended()) {
    // Never started: nothing else will ever free it. Its yarn leaves BusyYarns with it.
    delete Thread;
  } else {
    Thread->StopThread();
  }
}

// ---------------------------------------------------------------------------
// TIdSchedulerOfThreadDefault

TIdYarn* TIdSchedulerOfThreadDefault::TakeYarn() {
  std::unique_ptr<TIdThreadWithTask> Thread = MakeThread();
  if (Thread) Thread->SetFreeOnTerminate(true);
  TIdYarnOfThread* Yarn = MakeYarn(Thread.get());
  // Still held by the unique_ptr here, so a failing Add destroys the thread and its yarn.
  BusyYarns.Add(Yarn);
  (void)Thread.release(); // frees itself when its body ends, or EndYarn destroys it unstarted
  return Yarn;
}
