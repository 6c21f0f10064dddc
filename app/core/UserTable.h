// The user table of restricted access: names and stored password values in table order.
// Owned by the serving session (or by one user command of the command line); changed on its
// owner's thread only, checked by connection threads at the same time through CheckUser.
#pragma once

#include "SettingsFile.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

/// Every read and change of the entries holds `TableLock`; the slow hash check never does.
/// Successful checks are remembered (by a keyed hash of name and password, never the
/// password) until the table changes, and at most `MaxConcurrentChecks` full hash checks
/// run at once, so a flood of wrong passwords costs time, not memory. An entry with an
/// empty name or an empty stored value (a damaged file) admits nobody and stays empty.
class TUserTable {
public:
  static constexpr int MaxConcurrentChecks = 2;
  /// A name and a password hold at most this many characters (the window's entry boxes).
  static constexpr size_t MaxEntryLength = 16;

  enum class TAddResult { Added, EmptyInput, TooLong, NameExists };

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

  /// The window's "add": refuses blank name or password (EmptyInput), more than
  /// MaxEntryLength characters in either (TooLong) and a name already in the table in any
  /// case (NameExists), in that order; otherwise appends the stored name and the hash of
  /// `Password` exactly as typed. Hashing takes tens of milliseconds. Does not save.
  TAddResult Add(std::string_view TypedName, std::string_view Password);
  /// The rules of Add that concern the name alone, so a front end can refuse a name before
  /// asking for its password: Added means the name would be taken.
  TAddResult CheckNewName(std::string_view TypedName) const;
  /// Characters of a UTF-8 text (bytes that do not continue a sequence).
  static size_t CharacterCount(std::string_view Text);
  /// Appends an entry as given (name and stored value unchanged), as a reload does.
  void Append(std::string Name, std::string StoredValue);
  /// Removes entry `Index`; out of range does nothing.
  void Delete(int Index);
  void Clear();

  /// nrousers, then userN and passN for N from 1; clear values are hashed first (and the
  /// table keeps the hashes), an empty value is written empty. Throws ESettingsWriteError,
  /// the table staying as it is.
  void SaveUsers(TSettingsFile& Settings);
  /// Replaces the whole table with the file's one (nrousers below 1 gives an empty table).
  void LoadUsers(TSettingsFile& Settings);

  /// Whether an entry, in table order, has this name (A to Z without regard to case) and
  /// this password: against its hash, or exactly against a clear value of an older file.
  /// An entry with the name but another password is passed over. Any thread. While queued
  /// checks are refused, a check that waits for a hash slot gives up and answers false.
  bool CheckUser(std::string_view UserName, std::string_view Password);

  /// On while the server stops: checks waiting for a hash slot answer false at once
  /// instead of hashing, so a flood of wrong passwords never delays the stop.
  void RefuseQueuedChecks(bool On);
  /// Checks waiting for a hash slot just now; for tests.
  int QueuedChecks() const;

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

  /// Taken for each full hash check; waiters sleep on SlotFreed.
  bool TakeHashSlot(const std::string& Key, bool& AlreadyAdmitted);
  void GiveHashSlot();
  mutable std::mutex SlotLock;  // guards FreeSlots, Waiting, Refusing
  std::condition_variable SlotFreed;
  int FreeSlots = MaxConcurrentChecks;
  int Waiting = 0;
  bool Refusing = false;
  std::atomic<uint64_t> HashCheckCount{0};
};
