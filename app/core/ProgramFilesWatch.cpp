/*
 * Turns a list of files into inotify watches on their parent folders and counts relevant changes
 * in ProgramFilesReplaced. Start fills Watched before the thread exists and Stop clears it after
 * joining, so Run reads it without a lock. Run sleeps on two descriptors: one brings folder
 * events, the other ends the thread.
 */
#include "ProgramFilesWatch.h"

#include "SettingsFile.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

void TProgramFilesWatch::Start(const std::vector<std::string>& Paths) {
  Stop();
  // Non-blocking matters here: Run reads until nothing is left, and a blocking read would hang
  // there, deaf to Wake.
  Notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  Wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (Notify < 0 || Wake < 0) {
    Stop();
    return;
  }
  // A new file in place (a rename over the old one, a create) or one written in place.
  constexpr uint32_t Changes = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR;
  std::map<std::string, int> Folders;
  for (const std::string& P : Paths) {
    std::error_code Ec;
    const std::filesystem::path Full = std::filesystem::absolute(P, Ec).lexically_normal();
    if (Ec || !Full.has_filename()) continue;
    const std::string Folder = Full.parent_path().string();
    // Files in one folder share a watch: /a/x and /a/y give one descriptor and two Watched
    // entries. A failed folder stays at -1 and is not tried again for its other files.
    auto [It, New] = Folders.try_emplace(Folder, -1);
    if (New) It->second = ::inotify_add_watch(Notify, Folder.c_str(), Changes);
    if (It->second >= 0) Watched.emplace_back(It->second, Full.filename().string());
  }
  if (Watched.empty()) {
    Stop();
    return;
  }
  Waiter = std::thread([this] { Run(); });
}

void TProgramFilesWatch::Stop() {
  if (Waiter.joinable()) {
    const uint64_t One = 1;
    (void)!::write(Wake, &One, sizeof One);
    // Join before closing, since Run still uses both descriptors until it returns.
    Waiter.join();
  }
  for (int* Fd : {&Notify, &Wake})
    if (*Fd >= 0) {
      ::close(*Fd);
      *Fd = -1;
    }
  Watched.clear();
}

void TProgramFilesWatch::Run() {
  alignas(inotify_event) char Buffer[16 * 1024];
  for (;;) {
    pollfd Fds[2] = {{Notify, POLLIN, 0}, {Wake, POLLIN, 0}};
    if (::poll(Fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (Fds[1].revents) return;
    // One drained batch moves the counter once at most, however many events matched.
    bool Ours = false;
    for (;;) {
      const ssize_t N = ::read(Notify, Buffer, sizeof Buffer);
      if (N <= 0) break;
      for (ssize_t At = 0; At < N;) {
        const auto* E = reinterpret_cast<const inotify_event*>(Buffer + At);
        // Too many notices at once: any of them may have been ours.
        if (E->mask & IN_Q_OVERFLOW) Ours = true;
        for (const auto& [Wd, Name] : Watched)
          if (E->wd == Wd && E->len > 0 && Name == E->name) Ours = true;
        At += ssize_t(sizeof(inotify_event) + E->len);
      }
    }
    if (Ours) ProgramFilesReplaced.fetch_add(1, std::memory_order_release);
  }
}
