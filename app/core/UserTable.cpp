#include "UserTable.h"

#include "IdAddressKey.h"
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

/// A hash made here with our own parameters, verified in place of a name that has none, so
/// an unknown name costs what a known one does.
const std::string& DummyHash() {
  static const std::string Hash = [] {
    std::array<unsigned char, 16> Noise{};
    randombytes_buf(Noise.data(), Noise.size());
    return TUserTable::HashPassword(std::string_view(reinterpret_cast<const char*>(Noise.data()), Noise.size()));
  }();
  return Hash;
}

/// The decimal number at the front of `Text`, consumed; false when there is none or it has
/// more than nine digits.
bool TakeNumber(std::string_view& Text, uint64_t& Value) {
  size_t Digits = 0;
  Value = 0;
  while (Digits < Text.size() && Text[Digits] >= '0' && Text[Digits] <= '9') {
    if (Digits == 9) return false;
    Value = Value * 10 + uint64_t(Text[Digits++] - '0');
  }
  Text.remove_prefix(Digits);
  return Digits > 0;
}

bool TakePrefix(std::string_view& Text, std::string_view Prefix) {
  if (!Text.starts_with(Prefix)) return false;
  Text.remove_prefix(Prefix.size());
  return true;
}

/// The number N of a key "userN" or "passN" (any case of the prefix), written as we write
/// it (no leading zero); -1 for any other key. Numbers too large for an int count as such.
int64_t UserKeyNumber(std::string_view Ident) {
  std::string Key = LowerCase(Ident);
  std::string_view Rest = Key;
  if (!TakePrefix(Rest, keys::UserPrefix) && !TakePrefix(Rest, keys::PasswordPrefix)) return -1;
  if (Rest.empty() || Rest[0] == '0') return -1;
  if (!std::all_of(Rest.begin(), Rest.end(), [](char C) { return C >= '0' && C <= '9'; })) return -1;
  return Rest.size() > 10 ? INT64_MAX : std::stoll(std::string(Rest));
}

bool SameClear(std::string_view Stored, std::string_view Password) {
  return Stored.size() == Password.size() &&
         (Stored.empty() || sodium_memcmp(Stored.data(), Password.data(), Stored.size()) == 0);
}

} // namespace

TUserTable::TUserTable() {
  CheckKeyBytes();
  DummyHash();  // made now, so the first unknown name costs no more than later ones
}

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
  if (CharacterCount(TypedName) > MaxEntryLength) return TAddResult::NameTooLong;
  if (TypedName.find(':') != std::string_view::npos) return TAddResult::NameHasColon;
  if (IndexOfName(StoredName(TypedName)) >= 0) return TAddResult::NameExists;
  return TAddResult::Added;
}

TUserTable::TAddResult TUserTable::Add(std::string_view TypedName, std::string_view Password) {
  if (Trim(TypedName).empty() || Trim(Password).empty()) return TAddResult::EmptyInput;
  if (CharacterCount(TypedName) > MaxEntryLength) return TAddResult::NameTooLong;
  if (TypedName.find(':') != std::string_view::npos) return TAddResult::NameHasColon;
  if (CharacterCount(Password) > MaxEntryLength) return TAddResult::PasswordTooLong;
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
  std::vector<std::pair<std::string, std::string>> Values;
  Values.reserve(1 + 2 * Copy.size());
  Values.emplace_back(keys::UserCount, IntToStr(int64_t(Copy.size())));
  for (size_t I = 0; I < Copy.size(); ++I) {
    std::string N = IntToStr(int64_t(I) + 1);
    Values.emplace_back(keys::UserPrefix + N, Copy[I].Name);
    Values.emplace_back(keys::PasswordPrefix + N, Copy[I].Stored);
  }
  // A deleted user's hash must not stay behind in the file.
  const int64_t Count = int64_t(Copy.size());
  Settings.WriteStrings(keys::Section, Values, [Count](std::string_view Ident) { return UserKeyNumber(Ident) > Count; });
  std::lock_guard Guard(TableLock);
  SourceFile = Settings.FileName();
}

void TUserTable::LoadUsers(TSettingsFile& Settings) {
  const TSettingsSection Keys = Settings.ReadSection(keys::Section);
  const int Stored = Keys.ReadInteger(keys::UserCount, 0);
  // A count no table of ours reaches is damage: we must not walk to it, so the entries end
  // where the pairs do. Below it a missing pair is an empty entry, which admits nobody.
  const bool Damaged = Stored > MaxLoadedUsers;
  const int N = std::min(Stored, MaxLoadedUsers);
  std::vector<TEntry> Loaded;
  for (int K = 1; K <= N; ++K) {
    std::string Num = IntToStr(K);
    std::string UserKey = keys::UserPrefix + Num, PasswordKey = keys::PasswordPrefix + Num;
    if (Damaged && (!Keys.Has(UserKey) || !Keys.Has(PasswordKey))) break;
    Loaded.push_back({Keys.ReadString(UserKey, ""), Keys.ReadString(PasswordKey, "")});
  }
  std::lock_guard Guard(TableLock);
  Entries = std::move(Loaded);
  SourceFile = Settings.FileName();
  TableChanged();
}

std::string TUserTable::SettingsFileName() const {
  std::lock_guard Guard(TableLock);
  return SourceFile;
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

TUserTable::TCheck TUserTable::Check(std::string_view UserName, std::string_view Password,
                                     std::string_view ClientAddress) {
  using enum TCheckResult;
  // A browser's first request carries no credentials: that is no failed guess.
  if (UserName.empty() && Password.empty()) return {Refused};
  const std::string Address = ClientAddress.empty() ? std::string() : AddressKey(ClientAddress);
  int RetryAfter = 0;
  // Before the remembered successes: a throttled client must learn nothing, not even that a
  // guess was right.
  if (!Address.empty() && Queue.IsThrottled(Address, RetryAfter)) return {Throttled, RetryAfter};

  std::string Key = CheckKey(UserName, Password);
  std::vector<std::string> Candidates;  // stored values of the entries with that name, in order
  uint64_t Seen;
  {
    std::lock_guard Guard(TableLock);
    if (Remembered.count(Key)) return {Admitted};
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
  std::vector<std::string> Hashes;
  for (const auto& Stored : Candidates) {
    if (!IsHashed(Stored)) {
      if (SameClear(Stored, Password)) {
        Remember();
        return {Admitted};
      }
    } else if (AcceptableHash(Stored)) {
      Hashes.push_back(Stored);
    }
  }
  // No name, or nothing we would verify: the same work as a wrong password of a known name.
  const bool Dummy = Hashes.empty();
  if (Dummy) Hashes.push_back(DummyHash());

  if (!Address.empty() && !Queue.StartCounted(Address, RetryAfter)) return {Throttled, RetryAfter};
  // Many first requests of one user arrive together: the one that held the slot before this
  // one may have just admitted the same name and password.
  auto AlreadyAdmitted = [&] {
    std::lock_guard Guard(TableLock);
    return Remembered.count(Key) > 0;
  };
  using TSlot = TLoginQueue::TSlot;
  TCheck Result{Refused};
  for (const auto& Stored : Hashes) {
    TSlot Slot = Queue.TakeSlot(Address, AlreadyAdmitted);
    if (Slot == TSlot::Busy) Result = {Busy, 1};
    if (Slot == TSlot::Stopping) Result = {Stopping};
    if (Slot == TSlot::Skipped) Result = {Admitted};
    if (Slot != TSlot::Taken) break;
    bool Ok = crypto_pwhash_str_verify(Stored.c_str(), Password.data(), Password.size()) == 0 && !Dummy;
    if (Ok) Remember();   // before the slot is given up, so whoever waits for it sees it
    Queue.GiveSlot();
    if (Ok) {
      Result = {Admitted};
      break;
    }
  }
  if (!Address.empty()) Queue.EndCounted(Address, Result.Result == Refused);
  return Result;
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

bool TUserTable::AcceptableHash(std::string_view Stored) {
  // A damaged or planted file must not make one wrong login cost gigabytes or seconds.
  constexpr uint64_t OurMemory = HashMemory / 1024, OurPasses = HashPasses, Margin = 4;
  uint64_t Memory = 0, Passes = 0, Lanes = 0;
  return TakePrefix(Stored, "$argon2id$v=19$m=") && TakeNumber(Stored, Memory) && TakePrefix(Stored, ",t=") &&
         TakeNumber(Stored, Passes) && TakePrefix(Stored, ",p=") && TakeNumber(Stored, Lanes) &&
         Stored.starts_with("$") && Memory <= Margin * OurMemory && Passes <= Margin * OurPasses &&
         Memory * Passes <= Margin * OurMemory * OurPasses && Lanes == 1;
}
