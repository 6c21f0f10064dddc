// The user table of restricted access: names and stored password values in table order.
// Owned by the serving session (or by one user command of the command line); changed on its
// owner's thread only, checked by connection threads at the same time through CheckUser.
#pragma once

#include "LoginQueue.h"
#include "SettingsFile.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

/// Every read and change of the entries holds `TableLock`; the slow hash check never does.
/// Successful checks are remembered (by a keyed hash of name and password, never the
/// password) until the table changes. The budgets of the hash check (slots, the waiting line
/// fair across addresses, failures per address) are the login queue's (LoginQueue.h). An
/// unknown name is hashed against a dummy value, so time tells no names apart. An entry with
/// an empty name or an empty stored value (a damaged file) admits nobody and stays empty.
class TUserTable {
public:
  static constexpr int MaxConcurrentChecks = TLoginQueue::MaxConcurrentChecks;
  static constexpr int MaxWaitingChecks = TLoginQueue::MaxWaitingChecks;
  static constexpr int MaxWaitingPerAddress = TLoginQueue::MaxWaitingPerAddress;
  static constexpr int CheckDeadlineMs = TLoginQueue::CheckDeadlineMs;
  static constexpr int MaxFailuresPerWindow = TLoginQueue::MaxFailuresPerWindow;
  static constexpr int FailureWindowSeconds = TLoginQueue::FailureWindowSeconds;
  static constexpr size_t MaxTrackedAddresses = TLoginQueue::MaxTrackedAddresses;
  /// Entries read from the settings file at most.
  static constexpr int MaxLoadedUsers = 10000;
  /// A name and a password hold at most this many characters (the window's entry boxes).
  static constexpr size_t MaxEntryLength = 16;

  enum class TAddResult {
    Added,
    EmptyInput,
    NameTooLong,
    /// A ':' in the name: Basic credentials cannot carry it.
    NameHasColon,
    PasswordTooLong,
    NameExists,
    /// Former name of NameTooLong, for callers that do not yet tell the two lengths apart.
    TooLong = NameTooLong,
  };

  /// How a password check ended.
  enum class TCheckResult {
    Admitted,
    Refused,
    /// The waiting line had no place for it, a check of a lower standing took its place, or
    /// the wait passed its deadline: try again shortly.
    Busy,
    /// Too many failures from that client address: no hash was run.
    Throttled,
    /// The server is stopping: the check was given up.
    Stopping,
  };
  struct TCheck {
    TCheckResult Result = TCheckResult::Refused;
    /// Busy and Throttled: seconds after which a new try may be let through.
    int RetryAfter = 0;
  };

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

  /// The window's "add": refuses, in this order, a blank name or password (EmptyInput), a
  /// name of more than MaxEntryLength characters (NameTooLong), a name with ':'
  /// (NameHasColon), a password of more than MaxEntryLength characters (PasswordTooLong) and
  /// a name already in the table in any case (NameExists); otherwise appends the stored name
  /// and the hash of `Password` exactly as typed. Hashing takes tens of milliseconds. Does
  /// not save.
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
  /// table keeps the hashes), an empty value is written empty. The keys userN and passN of
  /// numbers past the count go. One write: throws ESettingsWriteError, the table and the
  /// file staying as they were.
  void SaveUsers(TSettingsFile& Settings);
  /// Replaces the whole table with the file's one, reading the file once: entries 1 to
  /// nrousers (below 1 gives an empty table), a missing key read as empty. A count above
  /// MaxLoadedUsers is damage: the entries then end at the first number whose userN or passN
  /// is missing, and after MaxLoadedUsers.
  void LoadUsers(TSettingsFile& Settings);
  /// The settings file last loaded from or saved to; empty before either.
  std::string SettingsFileName() const;

  /// Whether an entry, in table order, has this name (A to Z without regard to case) and
  /// this password: against its hash, or exactly against a clear value of an older file.
  /// An entry with the name but another password is passed over, and so is a hash whose
  /// parameters are far above ours (damaged). `ClientAddress` is the address failures are
  /// counted for (by its AddressKey); an empty one is never throttled. A request
  /// without credentials (empty name and password) is refused without counting. Any thread.
  TCheck Check(std::string_view UserName, std::string_view Password, std::string_view ClientAddress);
  /// Check without a client address: true when admitted.
  bool CheckUser(std::string_view UserName, std::string_view Password) {
    return Check(UserName, Password, {}).Result == TCheckResult::Admitted;
  }

  /// On while the server stops: checks waiting for a hash slot end with Stopping at once
  /// instead of hashing, so a flood of wrong passwords never delays the stop.
  void RefuseQueuedChecks(bool On) { Queue.RefuseWaiting(On); }
  /// Checks waiting for a hash slot just now; for tests.
  int QueuedChecks() const { return Queue.Waiting(); }
  /// Client addresses followed just now; for tests.
  size_t TrackedAddresses() const { return Queue.TrackedAddresses(); }
  /// Smaller bounds than the constants above, so tests reach them quickly.
  void SetCheckLimits(int WaitingChecks, int DeadlineMs, size_t Addresses) {
    Queue.SetLimits(WaitingChecks, DeadlineMs, Addresses);
  }

  /// The stored form of a password: "$argon2id$..." (Argon2id, about 20 MiB, 2 passes).
  static std::string HashPassword(std::string_view Password);
  /// Whether a stored value is a hash; anything else is a clear password of an older file.
  static bool IsHashed(std::string_view Stored);
  /// Whether a hash may be verified: "$argon2id$v=19$m=M,t=T,p=1$..." with M at most 4 times
  /// our memory, T at most 4 times our passes and M times T at most 4 times ours.
  static bool AcceptableHash(std::string_view Stored);
  /// Full hash checks run so far, dummy ones included (remembered successes do not count);
  /// for tests and benches.
  uint64_t HashChecks() const { return Queue.SlotsTaken(); }
  /// The failures per client address, which share links count their wrong tokens in too.
  TLoginQueue& Throttle() { return Queue; }

private:
  struct TEntry {
    std::string Name;
    std::string Stored;
  };
  void TableChanged();  // with TableLock held
  std::string CheckKey(std::string_view UserName, std::string_view Password) const;

  mutable std::mutex TableLock;  // guards Entries, Remembered, Generation, SourceFile
  std::vector<TEntry> Entries;
  std::unordered_set<std::string> Remembered;
  uint64_t Generation = 0;
  std::string SourceFile;

  TLoginQueue Queue;
};
