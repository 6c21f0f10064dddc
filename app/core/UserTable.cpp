#include "UserTable.h"

#include "SettingsKeys.h"

#include <sodium.h>

#include <algorithm>
#include <array>

inline const TResourceString SSodiumInitFailed{"SSodiumInitFailed", "The password library could not be initialised"};
inline const TResourceString SHashFailed{"SHashFailed", "Out of memory while hashing a password"};

namespace {

namespace keys = settingskeys;
constexpr unsigned long long HashPasses = 2;
constexpr size_t HashMemory = 20u << 20;
// Remembered successes are few in practice (one per user and password); the cap only keeps
// a table with very many users from growing the set without end.
constexpr size_t MaxRemembered = 4096;

/// The library and the per-process key of remembered checks, set up once.
const unsigned char* CheckKeyBytes() {
  static const auto Key = [] {
    if (sodium_init() < 0) throw Exception(SSodiumInitFailed);
    std::array<unsigned char, crypto_generichash_KEYBYTES> K{};
    randombytes_buf(K.data(), K.size());
    return K;
  }();
  return Key.data();
}

bool SameClear(std::string_view Stored, std::string_view Password) {
  return Stored.size() == Password.size() &&
         (Stored.empty() || sodium_memcmp(Stored.data(), Password.data(), Stored.size()) == 0);
}

} // namespace

TUserTable::TUserTable() { CheckKeyBytes(); }

std::vector<std::string> TUserTable::UserNames() const {
  std::lock_guard Guard(TableLock);
  std::vector<std::string> Names;
  for (const auto& E : Entries) Names.push_back(E.Name);
  return Names;
}

std::vector<std::string> TUserTable::UserPasswords() const {
  std::lock_guard Guard(TableLock);
  std::vector<std::string> Values;
  for (const auto& E : Entries) Values.push_back(E.Stored);
  return Values;
}

int TUserTable::Count() const {
  std::lock_guard Guard(TableLock);
  return int(Entries.size());
}

std::string TUserTable::StoredName(std::string_view Typed) { return Trim(LowerCase(Typed)); }

int TUserTable::IndexOfName(std::string_view Name) const {
  std::lock_guard Guard(TableLock);
  for (size_t I = 0; I < Entries.size(); ++I)
    if (SameText(Entries[I].Name, Name)) return int(I);
  return -1;
}

size_t TUserTable::CharacterCount(std::string_view Text) {
  return size_t(std::count_if(Text.begin(), Text.end(),
                              [](char C) { return (static_cast<unsigned char>(C) & 0xC0) != 0x80; }));
}

TUserTable::TAddResult TUserTable::CheckNewName(std::string_view TypedName) const {
  if (Trim(TypedName).empty()) return TAddResult::EmptyInput;
  if (CharacterCount(TypedName) > MaxEntryLength) return TAddResult::TooLong;
  if (IndexOfName(StoredName(TypedName)) >= 0) return TAddResult::NameExists;
  return TAddResult::Added;
}

TUserTable::TAddResult TUserTable::Add(std::string_view TypedName, std::string_view Password) {
  if (Trim(TypedName).empty() || Trim(Password).empty()) return TAddResult::EmptyInput;
  if (CharacterCount(TypedName) > MaxEntryLength || CharacterCount(Password) > MaxEntryLength)
    return TAddResult::TooLong;
  std::string Key = StoredName(TypedName);
  if (IndexOfName(Key) >= 0) return TAddResult::NameExists;
  std::string Hash = HashPassword(Password);  // slow: outside the lock
  std::lock_guard Guard(TableLock);
  Entries.push_back({std::move(Key), std::move(Hash)});
  TableChanged();
  return TAddResult::Added;
}

void TUserTable::Append(std::string Name, std::string StoredValue) {
  std::lock_guard Guard(TableLock);
  Entries.push_back({std::move(Name), std::move(StoredValue)});
  TableChanged();
}

void TUserTable::Delete(int Index) {
  std::lock_guard Guard(TableLock);
  if (Index < 0 || size_t(Index) >= Entries.size()) return;
  Entries.erase(Entries.begin() + Index);
  TableChanged();
}

void TUserTable::Clear() {
  std::lock_guard Guard(TableLock);
  Entries.clear();
  TableChanged();
}

void TUserTable::SaveUsers(TSettingsFile& Settings) {
  std::vector<TEntry> Copy;
  {
    std::lock_guard Guard(TableLock);
    Copy = Entries;
  }
  bool Rehashed = false;
  for (auto& E : Copy)
    // An empty value stays empty: its hash would admit a request without credentials.
    if (!E.Stored.empty() && !IsHashed(E.Stored)) {
      E.Stored = HashPassword(E.Stored);
      Rehashed = true;
    }
  if (Rehashed) {
    // Changes happen on this same thread, so the table still matches the copy.
    std::lock_guard Guard(TableLock);
    if (Entries.size() == Copy.size()) {
      for (size_t I = 0; I < Entries.size(); ++I)
        if (Entries[I].Name == Copy[I].Name) Entries[I].Stored = Copy[I].Stored;
      TableChanged();
    }
  }
  Settings.WriteInteger(keys::Section, keys::UserCount, int(Copy.size()));
  for (size_t I = 0; I < Copy.size(); ++I) {
    std::string N = IntToStr(int64_t(I) + 1);
    Settings.WriteString(keys::Section, keys::UserPrefix + N, Copy[I].Name);
    Settings.WriteString(keys::Section, keys::PasswordPrefix + N, Copy[I].Stored);
  }
}

void TUserTable::LoadUsers(TSettingsFile& Settings) {
  std::vector<TEntry> Loaded;
  int N = Settings.ReadInteger(keys::Section, keys::UserCount, 0);
  for (int K = 1; K <= N; ++K) {
    std::string Num = IntToStr(K);
    Loaded.push_back({Settings.ReadString(keys::Section, keys::UserPrefix + Num, ""),
                      Settings.ReadString(keys::Section, keys::PasswordPrefix + Num, "")});
  }
  std::lock_guard Guard(TableLock);
  Entries = std::move(Loaded);
  TableChanged();
}

void TUserTable::TableChanged() {
  Remembered.clear();
  ++Generation;
}

std::string TUserTable::CheckKey(std::string_view UserName, std::string_view Password) const {
  // Name in its compared form, its length, then the password: no two pairs share an input.
  std::string Name = LowerCase(UserName);
  uint64_t Len = Name.size();
  crypto_generichash_state State;
  crypto_generichash_init(&State, CheckKeyBytes(), crypto_generichash_KEYBYTES, crypto_generichash_BYTES);
  crypto_generichash_update(&State, reinterpret_cast<const unsigned char*>(&Len), sizeof Len);
  crypto_generichash_update(&State, reinterpret_cast<const unsigned char*>(Name.data()), Name.size());
  crypto_generichash_update(&State, reinterpret_cast<const unsigned char*>(Password.data()), Password.size());
  std::string Out(crypto_generichash_BYTES, '\0');
  crypto_generichash_final(&State, reinterpret_cast<unsigned char*>(Out.data()), Out.size());
  return Out;
}

bool TUserTable::CheckUser(std::string_view UserName, std::string_view Password) {
  std::string Key = CheckKey(UserName, Password);
  std::vector<std::string> Candidates;  // stored values of the entries with that name, in order
  uint64_t Seen;
  {
    std::lock_guard Guard(TableLock);
    if (Remembered.count(Key)) return true;
    for (const auto& E : Entries)
      // A damaged file's empty name or empty value admits nobody.
      if (!E.Name.empty() && !E.Stored.empty() && SameText(E.Name, UserName)) Candidates.push_back(E.Stored);
    Seen = Generation;
  }
  auto Remember = [&] {
    std::lock_guard Guard(TableLock);
    if (Generation == Seen) {  // a change since the copy makes the success stale
      if (Remembered.size() >= MaxRemembered) Remembered.clear();
      Remembered.insert(Key);
    }
  };
  for (const auto& Stored : Candidates) {
    if (!IsHashed(Stored)) {
      if (SameClear(Stored, Password)) {
        Remember();
        return true;
      }
      continue;
    }
    bool AlreadyAdmitted = false;
    if (!TakeHashSlot(Key, AlreadyAdmitted)) return false;
    if (AlreadyAdmitted) return true;
    bool Ok = crypto_pwhash_str_verify(Stored.c_str(), Password.data(), Password.size()) == 0;
    if (Ok) Remember();   // before the slot is given up, so whoever waits for it sees it
    GiveHashSlot();
    if (Ok) return true;
  }
  return false;
}

bool TUserTable::TakeHashSlot(const std::string& Key, bool& AlreadyAdmitted) {
  std::unique_lock Guard(SlotLock);
  ++Waiting;
  SlotFreed.wait(Guard, [this] { return FreeSlots > 0 || Refusing; });
  --Waiting;
  if (Refusing) return false;
  {
    // Many first requests of one user arrive together: the one that held the slot before
    // this one may have just admitted the same name and password.
    std::lock_guard Table(TableLock);
    AlreadyAdmitted = Remembered.count(Key) > 0;
  }
  if (AlreadyAdmitted) {
    // The free slot was not taken: the next waiter may have it.
    Guard.unlock();
    SlotFreed.notify_one();
    return true;
  }
  --FreeSlots;
  // Counted under the slot lock: once a refusal is on, no further check is ever counted.
  HashCheckCount.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void TUserTable::GiveHashSlot() {
  {
    std::lock_guard Guard(SlotLock);
    ++FreeSlots;
  }
  SlotFreed.notify_one();
}

void TUserTable::RefuseQueuedChecks(bool On) {
  {
    std::lock_guard Guard(SlotLock);
    Refusing = On;
  }
  if (On) SlotFreed.notify_all();
}

int TUserTable::QueuedChecks() const {
  std::lock_guard Guard(SlotLock);
  return Waiting;
}

std::string TUserTable::HashPassword(std::string_view Password) {
  CheckKeyBytes();
  char Out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(Out, Password.data(), Password.size(), HashPasses, HashMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw Exception(SHashFailed);
  return Out;
}

bool TUserTable::IsHashed(std::string_view Stored) {
  // Longer than any password the window takes, so a typed password is never mistaken for one.
  return Stored.size() > 16 && Stored.starts_with("$argon2id$");
}
