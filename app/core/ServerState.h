// What connection threads read of the front end: the root folder, the listing and restriction
// choices, the history switch, the user table and the history. Owned by the serving session;
// the window or the headless mode changes it on its own thread; read by the request handler
// on any thread.
#pragma once

#include "HistoryModel.h"
#include "UserTable.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class TServerState {
public:
  /// Users and History are not owned and must outlive the state.
  TServerState(TUserTable& AUsers, THistoryModel& AHistory) : Users(AUsers), History(AHistory) {}
  TServerState(const TServerState&) = delete;
  TServerState& operator=(const TServerState&) = delete;

  /// Set while the server is stopped; a request reads it once.
  std::string RootFolder() const {
    std::lock_guard Guard(RootLock);
    return Root;
  }
  void SetRootFolder(std::string Value) {
    std::lock_guard Guard(RootLock);
    Root = std::move(Value);
  }

  std::atomic<bool> RestrictUsers{false};
  std::atomic<bool> ListDirectories{false};
  /// The history switch: requests append their lines only while it is on.
  std::atomic<bool> HistoryOn{true};
  /// Clients may send files into the shared folder with PUT.
  std::atomic<bool> AllowUploads{false};

  TUserTable& Users;
  THistoryModel& History;

  /// Also receives every history line (the headless mode prints them); set only while the
  /// server is stopped. Called on connection threads, outside every lock.
  std::function<void(const std::string& Line)> HistorySink;

private:
  mutable std::mutex RootLock;  // guards Root
  std::string Root;
};
