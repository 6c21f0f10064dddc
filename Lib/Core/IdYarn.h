// A yarn is a scheduler's handle on the thread that serves one task. TIdYarnOfThread is
// owned by its thread (OwnYarn) and leaves the scheduler's BusyYarns when destroyed, on
// whichever thread destroys it (the connection thread at cleanup, or the stop).
#pragma once

class TIdScheduler;
class TIdThreadWithTask;

class TIdYarn {
public:
  TIdYarn() = default;
  virtual ~TIdYarn() = default;
  TIdYarn(const TIdYarn&) = delete;
  TIdYarn& operator=(const TIdYarn&) = delete;
};

class TIdYarnOfThread : public TIdYarn {
public:
  /// Creates the yarn and hands it to AThread as its OwnYarn; returns it, owned by the thread.
  static TIdYarnOfThread* Create(TIdScheduler* AScheduler, TIdThreadWithTask* AThread);
  ~TIdYarnOfThread() override;

  TIdScheduler* const YarnScheduler;
  TIdThreadWithTask* const YarnThread;

private:
  TIdYarnOfThread(TIdScheduler* AScheduler, TIdThreadWithTask* AThread)
      : YarnScheduler(AScheduler), YarnThread(AThread) {}
};
