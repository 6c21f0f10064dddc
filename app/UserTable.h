// The user table of restricted access: names and stored password values in table order.
// Owned by the window's state (TServerState); changed on the window's thread only, checked
// by connection threads at the same time through CheckUser.
#pragma once

#include "SettingsFile.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

/// Every read and change of the entries holds `TableLock`; the slow hash check never does.
/// Successful checks are remembered (by a keyed hash of name and password, never the
/// password) until the table changes, and at most `MaxConcurrentChecks` full hash checks
/// run at once, so a flood of wrong passwords costs time, not memory.
class TUserTable {
public:
  static constexpr int MaxConcurrentChecks = 2;

  enum class TAddResult { Added, EmptyInput, NameExists };

  TUserTable();
  TUserTable(const TUserTable&) = delete;
  TUserTable& operator=(const TUserTable&) = delete;

  /// Copies of the two parallel lists, in table order.
  std::vector<std::string> UserNames() const;
  std::vector<std::string> UserPasswords() const;
  int Count() const;

  /// A typed name as the table keeps it: A to Z lower-cased, then trimmed.
  static std::string StoredName(std::string_view Typed);
  /// Position of the first name equal to `Name` without regard to the case of A to Z; -1 if none.
  int IndexOfName(std::string_view Name) const;

  /// The window's "add": refuses blank name or password (EmptyInput) and a name already in
  /// the table in any case (NameExists); otherwise appends the stored name and the hash of
  /// `Password` exactly as typed. Hashing takes tens of milliseconds. Does not save.
  TAddResult Add(std::string_view TypedName, std::string_view Password);
  /// Appends an entry as given (name and stored value unchanged), as a reload does.
  void Append(std::string Name, std::string StoredValue);
  /// Removes entry `Index`; out of range does nothing.
  void Delete(int Index);
  void Clear();

  /// nrousers, then userN and passN for N from 1; clear values are hashed first (and the
  /// table keeps the hashes). Throws ESettingsWriteError, the table staying as it is.
  void SaveUsers(TSettingsFile& Settings);
  /// Replaces the whole table with the file's one (nrousers below 1 gives an empty table).
  void LoadUsers(TSettingsFile& Settings);

  /// Whether an entry, in table order, has this name (A to Z without regard to case) and
  /// this password: against its hash, or exactly against a clear value of an older file.
  /// An entry with the name but another password is passed over. Any thread.
  bool CheckUser(std::string_view UserName, std::string_view Password);

  /// The stored form of a password: "$argon2id$..." (Argon2id, about 20 MiB, 2 passes).
  static std::string HashPassword(std::string_view Password);
  /// Whether a stored value is a hash; anything else is a clear password of an older file.
  static bool IsHashed(std::string_view Stored);

  /// Full hash checks run so far (remembered successes do not count); for tests and benches.
  uint64_t HashChecks() const { return HashCheckCount.load(); }

private:
  struct TEntry {
    std::string Name;
    std::string Stored;
  };
  void TableChanged();  // with TableLock held
  std::string CheckKey(std::string_view UserName, std::string_view Password) const;

  mutable std::mutex TableLock;  // guards Entries, Remembered, Generation
  std::vector<TEntry> Entries;
  std::unordered_set<std::string> Remembered;
  uint64_t Generation = 0;
  std::counting_semaphore<MaxConcurrentChecks> HashSlots{MaxConcurrentChecks};
  std::atomic<uint64_t> HashCheckCount{0};
};
