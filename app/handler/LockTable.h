// The write locks that clients hold on the share, in memory only: they end with the program
// (and when the root changes), never with a file on disk. Keyed by the request path below the
// root; a lock past its timeout is gone at its next use. Bounded in total and per client
// address. Thread-safe: one mutex, held for the lookup alone, never across I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct TLockInfo {
  /// "opaquelocktoken:" and a random UUID.
  std::string Token;
  /// The lock's root below the share's root: "/" or "/a/b", no trailing "/".
  std::string Path;
  bool Exclusive = true;
  /// Depth infinity: everything below Path is locked too.
  bool Deep = false;
  /// The owner element's content as the client gave it, already XML (escaped).
  std::string Owner;
  /// The user who took it while access is restricted, else empty: only that user's
  /// requests may use or remove it.
  std::string Principal;
  /// The client's address key (AddressKey), which the per-address cap counts under.
  std::string Address;
  int64_t TimeoutSeconds = 0;
  std::chrono::steady_clock::time_point Expires;
};

enum class TLockOutcome { Taken, Conflict, Full };

class TLockTable {
public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  /// Locks at most in all and per address; `Now` is the clock timeouts are read by.
  TLockTable(size_t AMaxLocks, size_t AMaxPerAddress, TClock ANow = &std::chrono::steady_clock::now);

  /// Adds `Lock` (its Expires set from TimeoutSeconds) unless a lock whose scope overlaps it
  /// is exclusive or it is exclusive itself (Conflict; `Conflicting` then names the path of
  /// one such lock), or the table or the address holds its most (Full).
  TLockOutcome Take(TLockInfo& Lock, std::string* Conflicting = nullptr);
  /// Starts the timeout of the lock `Token` again with `TimeoutSeconds`; the lock as it is
  /// now, or nullopt when there is no such lock (any more).
  std::optional<TLockInfo> Refresh(const std::string& Token, int64_t TimeoutSeconds);
  /// The lock `Token`, or nullopt.
  std::optional<TLockInfo> Find(const std::string& Token);
  /// Removes the lock `Token`; false when there was none.
  bool Release(const std::string& Token);

  /// The locks whose scope holds `Path`: those at it and the deep ones above it.
  std::vector<TLockInfo> Covering(const std::string& Path);
  /// The locks strictly below `Path`.
  std::vector<TLockInfo> Below(const std::string& Path);
  /// Removes the locks at and below `Path`.
  void Forget(const std::string& Path);
  /// Removes every lock when `Root` is not the root the table holds locks for (the share
  /// changed folder): a path of one root never locks the same path of another.
  void ServeRoot(const std::string& Root);

  size_t Size();

private:
  bool Live(const TLockInfo& Lock, std::chrono::steady_clock::time_point Now) const { return Lock.Expires > Now; }
  void DropExpired(std::chrono::steady_clock::time_point Now);
  std::multimap<std::string, TLockInfo>::iterator ByToken(const std::string& Token);

  const size_t MaxLocks, MaxPerAddress;
  const TClock Now;
  std::mutex Lock;   // guards everything below
  std::multimap<std::string, TLockInfo> Locks;   // by Path
  std::map<std::string, size_t> PerAddress;
  std::string Root;
};

/// Whether `Path` is `Above` or lies below it (request paths below the root, "/" the root).
bool PathAtOrBelow(const std::string& Path, const std::string& Above);
