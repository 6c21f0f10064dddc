#include "UserTable.h"

#include <sodium.h>

#include <array>

inline const TResourceString SSodiumInitFailed{"SSodiumInitFailed", "The password library could not be initialised"};
inline const TResourceString SHashFailed{"SHashFailed", "Out of memory while hashing a password"};

namespace {

constexpr const char* Section = "httpservercfg";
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

TUserTable::TAddResult TUserTable::Add(std::string_view TypedName, std::string_view Password) {
  if (Trim(TypedName).empty() || Trim(Password).empty()) return TAddResult::EmptyInput;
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
    if (!IsHashed(E.Stored)) {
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
  Settings.WriteInteger(Section, "nrousers", int(Copy.size()));
  for (size_t I = 0; I < Copy.size(); ++I) {
    std::string N = IntToStr(int64_t(I) + 1);
    Settings.WriteString(Section, "user" + N, Copy[I].Name);
    Settings.WriteString(Section, "pass" + N, Copy[I].Stored);
  }
}

void TUserTable::LoadUsers(TSettingsFile& Settings) {
  std::vector<TEntry> Loaded;
  int N = Settings.ReadInteger(Section, "nrousers", 0);
  for (int K = 1; K <= N; ++K) {
    std::string Num = IntToStr(K);
    Loaded.push_back({Settings.ReadString(Section, "user" + Num, ""), Settings.ReadString(Section, "pass" + Num, "")});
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
      if (SameText(E.Name, UserName)) Candidates.push_back(E.Stored);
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
    if (Stored.empty()) continue;  // a damaged file's empty value admits nobody
    if (!IsHashed(Stored)) {
      if (SameClear(Stored, Password)) {
        Remember();
        return true;
      }
      continue;
    }
    HashSlots.acquire();
    {
      // Many first requests of one user arrive together: the one that held the slot before
      // this one may have just admitted the same name and password.
      std::lock_guard Guard(TableLock);
      if (Remembered.count(Key)) {
        HashSlots.release();
        return true;
      }
    }
    HashCheckCount.fetch_add(1, std::memory_order_relaxed);
    bool Ok = crypto_pwhash_str_verify(Stored.c_str(), Password.data(), Password.size()) == 0;
    if (Ok) Remember();   // before the slot is given up, so whoever waits for it sees it
    HashSlots.release();
    if (Ok) return true;
  }
  return false;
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
