// The scheduler hands out yarns (threads prepared for one task), starts them with their
// task and ends them. The server owns it (or borrows one given to it); its operations are
// called from the listener threads and, for the stop, from the thread that sets Active.
#pragma once

#include "IdThread.h"
#include "IdYarn.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

/// Tells the objects that borrow this one that it is being destroyed, so they forget it.
/// Used from the owner's thread only.
class TIdFreeNotifier {
public:
  TIdFreeNotifier() = default;
  virtual ~TIdFreeNotifier();
  TIdFreeNotifier(const TIdFreeNotifier&) = delete;
  TIdFreeNotifier& operator=(const TIdFreeNotifier&) = delete;
  void AddFreeNotification(const void* AKey, std::function<void()> AForget);
  void RemoveFreeNotification(const void* AKey);

private:
  std::vector<std::pair<const void*, std::function<void()>>> Borrowers;
};

class TIdScheduler : public TIdFreeNotifier {
public:
  TIdScheduler();
  ~TIdScheduler() override;

  /// A yarn whose thread is prepared but not started; it counts in BusyYarns.
  virtual TIdYarn* TakeYarn() = 0;
  /// The start-up hook, called at every activation of the server.
  virtual void Init() {}
  /// Removes a yarn from BusyYarns (called by the yarn's destruction).
  virtual void DropYarn(TIdYarn* AYarn);
  /// Gives the yarn's thread its task (owned from then on) and starts it.
  virtual void LaunchYarn(TIdYarn* AYarn, std::unique_ptr<TIdTask> ATask) = 0;
  /// Destroys a never-started yarn's thread, or asks a running one to stop.
  virtual void EndYarn(TIdYarn* AYarn) = 0;
  /// Ends every yarn and returns once BusyYarns is empty, looking again every 500 ms.
  virtual void EndAllYarns();

  std::string Name;
  /// Re-entrant: EndAllYarns holds it while a destroyed yarn removes itself.
  TIdThreadSafeList<TIdYarn*, std::recursive_mutex> BusyYarns;
};
