// Watches the folders of the program's own files while the server serves, so a file of them
// put in place by another process (a user added from a terminal, an editor's save) is known
// at once: each such change moves ProgramFilesReplaced, and the state takes the identities
// again at the next request. Owned by the session; started and stopped on its owner's thread;
// one thread of its own that only waits on the kernel's notices.
#pragma once

#include <string>
#include <thread>
#include <vector>

class TProgramFilesWatch {
public:
  TProgramFilesWatch() = default;
  ~TProgramFilesWatch() { Stop(); }
  TProgramFilesWatch(const TProgramFilesWatch&) = delete;
  TProgramFilesWatch& operator=(const TProgramFilesWatch&) = delete;

  /// Watches the folders of `Paths` (absolute or relative to the working folder) for their
  /// names, replacing an earlier watch. Best effort: a folder that cannot be watched (missing,
  /// the system's watch limit) is passed over, and only the program's own saves refresh then.
  void Start(const std::vector<std::string>& Paths);
  /// Ends the watch and its thread; nothing when not watching.
  void Stop();

private:
  void Run();

  int Notify = -1;   // the inotify descriptor
  int Wake = -1;     // an eventfd that Stop writes
  std::vector<std::pair<int, std::string>> Watched;   // watch descriptor, a name in its folder
  std::thread Waiter;
};
