/*
 * Keeps write locks in a map sorted by path, so that the locks on a path, above it and below it
 * are found by key instead of by a full scan. Above means looking up each ancestor; below means
 * walking a key range and filtering out neighbours that merely sort there. Looking up by token
 * does scan the whole map. A second map counts locks per address and must change with every
 * insertion and removal. Expired locks may stay in the map until a later call drops them, so
 * lookups test the time themselves.
 */
#include "LockTable.h"

#include <algorithm>
#include <utility>

bool PathAtOrBelow(const std::string& Path, const std::string& Above) {
  if (Above == "/") return true;
  // The character after the prefix must be "/": "/a/b" lies below "/a", but "/ab" does not.
  return Path == Above || (Path.size() > Above.size() && Path.starts_with(Above) && Path[Above.size()] == '/');
}

namespace {

/// The paths of the folders above `Path`, the root first ("/a/b" gives "/" and "/a").
std::vector<std::string> Ancestors(const std::string& Path) {
  std::vector<std::string> Out;
  if (Path == "/") return Out;
  Out.push_back("/");
  for (size_t Slash = Path.find('/', 1); Slash != std::string::npos; Slash = Path.find('/', Slash + 1))
    Out.push_back(Path.substr(0, Slash));
  return Out;
}

/// Whether `Key` sorts within the range that holds `Path` and everything below it: "path/..."
/// sorts after "path" and before "path0" ("/" + 1), with a few neighbours ("path b") between.
bool InRange(const std::string& Key, const std::string& Path) { return Path == "/" || Key < Path + "0"; }

// Either lock may be the one above, so depth is tested both ways. A shallow lock on "/a" and any
// lock on "/a/b" do not overlap.
bool Overlap(const TLockInfo& A, const TLockInfo& B) {
  return A.Path == B.Path || (A.Deep && PathAtOrBelow(B.Path, A.Path)) || (B.Deep && PathAtOrBelow(A.Path, B.Path));
}

} // namespace

TLockTable::TLockTable(size_t AMaxLocks, size_t AMaxPerAddress, TClock ANow)
    : MaxLocks(AMaxLocks), MaxPerAddress(AMaxPerAddress), Now(std::move(ANow)) {}

// The caller must hold the mutex. An address whose count falls to zero is erased, so the map holds
// no idle addresses.
void TLockTable::DropExpired(std::chrono::steady_clock::time_point At) {
  for (auto It = Locks.begin(); It != Locks.end();) {
    if (Live(It->second, At)) {
      ++It;
      continue;
    }
    if (auto Count = PerAddress.find(It->second.Address); Count != PerAddress.end() && --Count->second == 0)
      PerAddress.erase(Count);
    It = Locks.erase(It);
  }
}

// The caller must hold the mutex for as long as it uses the iterator.
std::multimap<std::string, TLockInfo>::iterator TLockTable::ByToken(const std::string& Token) {
  return std::find_if(Locks.begin(), Locks.end(), [&](const auto& Entry) { return Entry.second.Token == Token; });
}

TLockOutcome TLockTable::Take(TLockInfo& Lock, std::string* Conflicting) {
  const auto At = Now();
  // The parameter hides the mutex of the same name, hence "this->".
  std::lock_guard Guard(this->Lock);
  // Done first, so that expired locks neither conflict nor count towards the caps.
  DropExpired(At);
  auto Check = [&](const TLockInfo& Held) {
    // Two shared locks may overlap; one exclusive lock on either side is enough for a conflict.
    if (!Overlap(Held, Lock) || (!Held.Exclusive && !Lock.Exclusive)) return false;
    if (Conflicting) *Conflicting = Held.Path;
    return true;
  };
  // Those at the path and the deep ones above it, then everything below it.
  for (const std::string& Above : Ancestors(Lock.Path))
    for (auto [It, End] = Locks.equal_range(Above); It != End; ++It)
      if (It->second.Deep && Check(It->second)) return TLockOutcome::Conflict;
  for (auto It = Locks.lower_bound(Lock.Path); It != Locks.end() && InRange(It->first, Lock.Path); ++It)
    if (PathAtOrBelow(It->first, Lock.Path) && Check(It->second)) return TLockOutcome::Conflict;

  size_t& Count = PerAddress[Lock.Address];
  if (Locks.size() >= MaxLocks || Count >= MaxPerAddress) {
    // The lookup above creates a zero entry for a new address; a refusal must not leave it behind.
    if (Count == 0) PerAddress.erase(Lock.Address);
    return TLockOutcome::Full;
  }
  ++Count;
  // Set on the caller's object before the copy is stored, so both carry the same expiry.
  Lock.Expires = At + std::chrono::seconds(Lock.TimeoutSeconds);
  Locks.emplace(Lock.Path, Lock);
  return TLockOutcome::Taken;
}

std::optional<TLockInfo> TLockTable::Refresh(const std::string& Token, int64_t TimeoutSeconds) {
  const auto At = Now();
  std::lock_guard Guard(Lock);
  auto It = ByToken(Token);
  // A lock past its timeout cannot be revived, even while its entry is still in the map.
  if (It == Locks.end() || !Live(It->second, At)) return std::nullopt;
  It->second.TimeoutSeconds = TimeoutSeconds;
  It->second.Expires = At + std::chrono::seconds(TimeoutSeconds);
  return It->second;
}

std::optional<TLockInfo> TLockTable::Find(const std::string& Token) {
  const auto At = Now();
  std::lock_guard Guard(Lock);
  auto It = ByToken(Token);
  if (It == Locks.end() || !Live(It->second, At)) return std::nullopt;
  return It->second;
}

bool TLockTable::Release(const std::string& Token) {
  const auto At = Now();
  std::lock_guard Guard(Lock);
  auto It = ByToken(Token);
  if (It == Locks.end()) return false;
  // Read before the erase. An expired lock is removed as well, but reported as not there.
  const bool WasLive = Live(It->second, At);
  if (auto Count = PerAddress.find(It->second.Address); Count != PerAddress.end() && --Count->second == 0)
    PerAddress.erase(Count);
  Locks.erase(It);
  return WasLive;
}

std::vector<TLockInfo> TLockTable::Covering(const std::string& Path) {
  const auto At = Now();
  std::vector<TLockInfo> Out;
  std::lock_guard Guard(Lock);
  // Shallow locks on ancestors are passed over; at the path itself, depth does not matter.
  for (const std::string& Above : Ancestors(Path))
    for (auto [It, End] = Locks.equal_range(Above); It != End; ++It)
      if (It->second.Deep && Live(It->second, At)) Out.push_back(It->second);
  for (auto [It, End] = Locks.equal_range(Path); It != End; ++It)
    if (Live(It->second, At)) Out.push_back(It->second);
  return Out;
}

std::vector<TLockInfo> TLockTable::Below(const std::string& Path) {
  const auto At = Now();
  std::vector<TLockInfo> Out;
  std::lock_guard Guard(Lock);
  // Starts past the locks at the path itself, which Covering gives.
  for (auto It = Locks.upper_bound(Path); It != Locks.end() && InRange(It->first, Path); ++It) {
    if (It->first != Path && PathAtOrBelow(It->first, Path) && Live(It->second, At)) Out.push_back(It->second);
  }
  return Out;
}

void TLockTable::Forget(const std::string& Path) {
  std::lock_guard Guard(Lock);
  for (auto It = Locks.lower_bound(Path); It != Locks.end() && InRange(It->first, Path);) {
    // A neighbour such as "/a b" sorts between "/a" and "/a/c", so it is stepped over rather than
    // ending the walk.
    if (!PathAtOrBelow(It->first, Path)) {
      ++It;
      continue;
    }
    if (auto Count = PerAddress.find(It->second.Address); Count != PerAddress.end() && --Count->second == 0)
      PerAddress.erase(Count);
    It = Locks.erase(It);
  }
}

void TLockTable::ServeRoot(const std::string& ARoot) {
  std::lock_guard Guard(Lock);
  // The same root again keeps its locks, so repeated calls do no harm.
  if (ARoot == Root) return;
  Root = ARoot;
  Locks.clear();
  PerAddress.clear();
}

size_t TLockTable::Size() {
  const auto At = Now();
  std::lock_guard Guard(Lock);
  DropExpired(At);
  return Locks.size();
}
