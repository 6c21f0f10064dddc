/*
 * Keeps key and XML pairs for files, one record file per device and inode pair, with an index of
 * the records in memory. The public instance methods take StoreLock, load the index on first use
 * and work through the helpers ending in Locked, which expect that lock to be held. The index
 * holds path, birth time and byte count; the properties themselves are read from disk when needed.
 * A changed record goes to disk first and reaches Records and TotalBytes only once that succeeded.
 * A shared pointer under its own lock selects the store in use.
 */
#include "DeadProperties.h"

#include "AppFolder.h"
#include "OwnedFd.h"
#include "PathGate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr std::string_view Magic = "TarveloProperties 1\n";

std::optional<TResourceId> IdOf(int Dir, const char* Path) {
  struct statx Sx {};
  // The link itself is asked about, not its target. The file system may leave out the birth time,
  // which is why stx_mask is tested below and Born otherwise stays 0.
  if (::statx(Dir, Path, AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &Sx) != 0) return std::nullopt;
  TResourceId Id;
  Id.Device = makedev(Sx.stx_dev_major, Sx.stx_dev_minor);
  Id.Inode = Sx.stx_ino;
  if (Sx.stx_mask & STATX_BTIME) Id.Born = int64_t(Sx.stx_btime.tv_sec) * 1000000000 + Sx.stx_btime.tv_nsec;
  return Id;
}

// 0 means the birth time is unknown, so it agrees with any other; device and inode then decide
// alone.
bool SameBirth(int64_t A, int64_t B) { return A == 0 || B == 0 || A == B; }

/// Reads a whole small file; nullopt when it cannot be read or passes `Limit`.
std::optional<std::string> ReadSmallFile(const std::string& Path, size_t Limit) {
  TFd File(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (File.Fd < 0) return std::nullopt;
  std::string Bytes;
  char Block[8192];
  for (;;) {
    const ssize_t Got = ::read(File.Fd, Block, sizeof Block);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) return std::nullopt;
    if (Got == 0) return Bytes;
    Bytes.append(Block, size_t(Got));
    // Checked after each block, so at most one block beyond Limit is ever held in memory.
    if (Bytes.size() > Limit) return std::nullopt;
  }
}

/// "<word> <n> [<m>]\n" at `At`; false when the bytes are not that.
bool ReadLine(std::string_view Bytes, size_t& At, std::string_view Word, size_t* A, size_t* B) {
  const size_t End = Bytes.find('\n', At);
  if (End == std::string_view::npos) return false;
  std::string Line(Bytes.substr(At, End - At));
  At = End + 1;
  if (!std::string_view(Line).starts_with(std::string(Word) + " ")) return false;
  char* Rest = Line.data() + Word.size() + 1;
  char* Stop = nullptr;
  // strtoull reports overflow only through errno, which it leaves alone on success, so an older
  // error must be cleared first.
  errno = 0;
  *A = std::strtoull(Rest, &Stop, 10);
  if (errno || Stop == Rest) return false;
  if (B) {
    if (*Stop != ' ') return false;
    Rest = Stop + 1;
    *B = std::strtoull(Rest, &Stop, 10);
    if (errno || Stop == Rest) return false;
  }
  // The number must end the line: with B null, "path 4 5" is refused.
  return *Stop == '\0';
}

bool Take(std::string_view Bytes, size_t& At, size_t Count, std::string& Out) {
  // Subtracting instead of adding At + Count keeps a huge Count from wrapping around; this needs
  // At to be no larger than the size.
  if (Count > Bytes.size() - At) return false;
  Out.assign(Bytes.substr(At, Count));
  At += Count;
  return true;
}

} // namespace

std::optional<TResourceId> ResourceIdAt(const std::string& Path) { return IdOf(AT_FDCWD, Path.c_str()); }

std::optional<TResourceId> ResourceIdAt(int Folder, const char* Name) { return IdOf(Folder, Name); }

TDeadPropertyStore::TDeadPropertyStore(std::string AFolder, TDeadLimits ALimits)
    : Folder([&] {
        // The other methods append a bare file name to Folder, so it has to end in a slash.
        if (!AFolder.empty() && AFolder.back() != '/') AFolder += '/';
        return AFolder;
      }()),
      Limits(ALimits) {}

std::string TDeadPropertyStore::KeyOf(std::string_view Namespace, std::string_view Name) {
  // No XML name or namespace holds U+0001, so the key splits back unambiguously.
  std::string Key(Namespace);
  Key += '\x01';
  Key += Name;
  return Key;
}

std::pair<std::string_view, std::string_view> TDeadPropertyStore::SplitKey(std::string_view Key) {
  // Both results are views into Key and last only as long as its bytes. A key without a separator
  // gives an empty namespace and the whole key as the name.
  const size_t Sep = Key.rfind('\x01');
  if (Sep == std::string_view::npos) return {{}, Key};
  return {Key.substr(0, Sep), Key.substr(Sep + 1)};
}

std::string TDeadPropertyStore::FileOf(const TKey& Key) const {
  char Name[64];
  // Device 2049 and inode 255 give "801-ff". LoadLocked parses the same form back into a key.
  std::snprintf(Name, sizeof Name, "%llx-%llx", (unsigned long long)Key.first, (unsigned long long)Key.second);
  return Folder + Name;
}

// Parses what WriteLocked wrote: the magic line, the path, the birth time, then the properties.
// Texts are taken by their stated length, as in "path 4" followed by "/a/b", so they may hold
// newlines themselves. Any deviation rejects the whole record, and Header is filled only on
// success.
std::optional<std::vector<TDeadPropertyStore::TProperty>> TDeadPropertyStore::ReadLocked(const TKey& Key,
                                                                                        TRecord* Header) const {
  // The allowance above the property bytes covers the path and the length lines. With the default
  // limits and a PATH_MAX of 4096 it is 32768 + 8192 + 4096 = 45056 bytes.
  const auto Bytes = ReadSmallFile(FileOf(Key), Limits.BytesPerResource + 2 * PATH_MAX + 64 * Limits.PropertiesPerResource);
  if (!Bytes || !std::string_view(*Bytes).starts_with(Magic)) return std::nullopt;
  const std::string_view B(*Bytes);
  size_t At = Magic.size(), PathLength = 0, Born = 0;
  TRecord R;
  if (!ReadLine(B, At, "path", &PathLength, nullptr) || !Take(B, At, PathLength, R.Path)) return std::nullopt;
  if (At >= B.size() || B[At++] != '\n') return std::nullopt;
  if (!ReadLine(B, At, "born", &Born, nullptr)) return std::nullopt;
  R.Born = int64_t(Born);
  std::vector<TProperty> Properties;
  while (At < B.size()) {
    size_t KeyLength = 0, XmlLength = 0;
    TProperty P;
    if (!ReadLine(B, At, "prop", &KeyLength, &XmlLength) || !Take(B, At, KeyLength, P.Key) ||
        !Take(B, At, XmlLength, P.Xml) || At >= B.size() || B[At++] != '\n')
      return std::nullopt;
    // The byte count is not stored in the file but summed here, from keys and XML alone, the same
    // measure Change holds against the limits.
    R.Bytes += P.Key.size() + P.Xml.size();
    Properties.push_back(std::move(P));
  }
  if (Header) *Header = std::move(R);
  return Properties;
}

// Replaces the record file as a whole and leaves Records and TotalBytes to the caller, who updates
// them after true.
bool TDeadPropertyStore::WriteLocked(const TKey& Key, const TRecord& Record, const std::vector<TProperty>& Properties) {
  std::string Bytes(Magic);
  Bytes += "path " + std::to_string(Record.Path.size()) + "\n" + Record.Path + "\n";
  Bytes += "born " + std::to_string(Record.Born) + "\n";
  for (const TProperty& P : Properties)
    Bytes += "prop " + std::to_string(P.Key.size()) + " " + std::to_string(P.Xml.size()) + "\n" + P.Key + P.Xml + "\n";

  std::error_code Ec;
  std::filesystem::create_directories(Folder, Ec);
  ::chmod(Folder.c_str(), 0700);
  // The temporary file lies in the same folder because rename cannot cross file systems. Its
  // ".new-" prefix lets LoadLocked recognise and remove one left behind.
  std::string Temporary = Folder + ".new-XXXXXX";
  TFd File(::mkostemp(Temporary.data(), O_CLOEXEC));
  if (File.Fd < 0) return false;
  bool Ok = true;
  for (size_t Done = 0; Ok && Done < Bytes.size();) {
    const ssize_t Put = ::write(File.Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (Put < 0 && errno == EINTR) continue;
    // write may take fewer bytes than asked; the loop then goes on from Done.
    if (Put <= 0) Ok = false;
    else Done += size_t(Put);
  }
  // Whole on disk before it takes the old record's place: a crash leaves the one or the other.
  Ok = Ok && ::fdatasync(File.Fd) == 0 && ::rename(Temporary.c_str(), FileOf(Key).c_str()) == 0;
  if (!Ok) ::unlink(Temporary.c_str());
  return Ok;
}

// Removes file, byte count and index entry together. Erasing invalidates the iterator, so callers
// walking Records collect their keys first.
void TDeadPropertyStore::DropLocked(const TKey& Key) {
  auto It = Records.find(Key);
  if (It == Records.end()) return;
  ::unlink(FileOf(Key).c_str());
  TotalBytes -= It->second.Bytes;
  Records.erase(It);
}

void TDeadPropertyStore::LoadLocked() {
  if (Loaded) return;
  // Set before the folder is opened: a folder that does not exist yet counts as an empty store,
  // and later writes add to the index themselves.
  Loaded = true;
  DIR* D = ::opendir(Folder.c_str());
  if (!D) return;
  // Deleted after the walk, since readdir gives no promise about entries removed while it runs.
  std::vector<std::string> Stale;
  while (dirent* E = ::readdir(D)) {
    unsigned long long Device = 0, Inode = 0;
    char Tail = 0;
    if (E->d_name[0] == '.') {
      // A temporary file of a write that never finished.
      if (std::string_view(E->d_name).starts_with(".new-")) Stale.push_back(E->d_name);
      continue;
    }
    // The extra %c catches trailing characters: "801-ff" converts two fields and passes,
    // "801-ff.bak" converts three and is skipped.
    if (std::sscanf(E->d_name, "%llx-%llx%c", &Device, &Inode, &Tail) != 2) continue;
    const TKey Key{dev_t(Device), ino_t(Inode)};
    TRecord R;
    if (!ReadLocked(Key, &R)) {
      Stale.push_back(E->d_name);
      continue;
    }
    // A record whose place now holds another file, or whose file went while its folder
    // stayed on the same device, belongs to nothing; one on a device not mounted now stays.
    const auto Now = ResourceIdAt(R.Path);
    bool Gone = false;
    if (Now) {
      Gone = Now->Device != Key.first || Now->Inode != Key.second || !SameBirth(Now->Born, R.Born);
    } else {
      struct stat Parent {};
      const std::string Up = std::filesystem::path(R.Path).parent_path().string();
      // The parent folder being present on the recorded device shows that the device is mounted
      // and the file really went.
      Gone = ::stat(Up.c_str(), &Parent) == 0 && Parent.st_dev == Key.first;
    }
    // A record that merely exceeds a limit stays on disk but out of the index, so lookups do not
    // see it.
    if (Gone || Records.size() >= Limits.Resources || TotalBytes + R.Bytes > Limits.Bytes) {
      if (Gone) Stale.push_back(E->d_name);
      continue;
    }
    TotalBytes += R.Bytes;
    Records.emplace(Key, std::move(R));
  }
  ::closedir(D);
  for (const std::string& Name : Stale) ::unlink((Folder + Name).c_str());
}

TDeadPropertyStore::TRecord* TDeadPropertyStore::FindLocked(const TResourceId& Id) {
  LoadLocked();
  auto It = Records.find({Id.Device, Id.Inode});
  if (It == Records.end() || !SameBirth(It->second.Born, Id.Born)) return nullptr;
  return &It->second;
}

std::vector<TDeadPropertyStore::TProperty> TDeadPropertyStore::Of(const TResourceId& Id) {
  std::lock_guard Guard(StoreLock);
  if (!FindLocked(Id)) return {};
  // A record file that can no longer be read counts as no properties.
  return ReadLocked({Id.Device, Id.Inode}, nullptr).value_or(std::vector<TProperty>{});
}

bool TDeadPropertyStore::Has(const TResourceId& Id) {
  std::lock_guard Guard(StoreLock);
  return FindLocked(Id) != nullptr;
}

TDeadPropertyStore::TResult TDeadPropertyStore::Change(const TResourceId& Id, const std::string& Path,
                                                       const std::vector<TChange>& Changes) {
  std::lock_guard Guard(StoreLock);
  const TKey Key{Id.Device, Id.Inode};
  std::vector<TProperty> Properties;
  size_t OldBytes = 0;
  const bool Had = Records.count(Key) != 0;
  if (TRecord* R = FindLocked(Id)) {
    OldBytes = R->Bytes;
    auto Read = ReadLocked(Key, nullptr);
    if (!Read) return TResult::Failed;
    Properties = std::move(*Read);
  } else if (Had) {
    DropLocked(Key);   // another file's, whose inode this one reuses
  }
  // The changes work on a local copy, so a refusal further down leaves the stored properties as
  // they were. A replaced value keeps its position and a new key goes to the end.
  for (const TChange& C : Changes) {
    auto Same = std::find_if(Properties.begin(), Properties.end(), [&](const TProperty& P) { return P.Key == C.Key; });
    if (C.Xml.empty()) {
      if (Same != Properties.end()) Properties.erase(Same);
    } else if (Same != Properties.end()) {
      Same->Xml = C.Xml;
    } else {
      Properties.push_back(C);
    }
  }
  size_t Bytes = 0;
  for (const TProperty& P : Properties) Bytes += P.Key.size() + P.Xml.size();
  const bool Exists = Records.count(Key) != 0;
  // The record's old size is taken out before the new one is added: with a total of 1000, 300 old
  // and 500 new bytes, 1200 is compared. The resource limit applies only to a new record.
  if (Properties.size() > Limits.PropertiesPerResource || Bytes > Limits.BytesPerResource ||
      TotalBytes - OldBytes + Bytes > Limits.Bytes || (!Exists && !Properties.empty() && Records.size() >= Limits.Resources))
    return TResult::TooMuch;
  if (Properties.empty()) {
    DropLocked(Key);
    return TResult::Done;
  }
  TRecord Next{Path, Id.Born, Bytes};
  if (!WriteLocked(Key, Next, Properties)) return TResult::Failed;
  TotalBytes = TotalBytes - OldBytes + Bytes;
  Records[Key] = std::move(Next);
  return TResult::Done;
}

bool TDeadPropertyStore::CopyRecordLocked(const TKey& Key, const TResourceId& To, const std::string& ToPath) {
  auto Properties = ReadLocked(Key, nullptr);
  if (!Properties || Properties->empty()) return false;
  const TKey ToKey{To.Device, To.Inode};
  size_t Bytes = 0;
  for (const TProperty& P : *Properties) Bytes += P.Key.size() + P.Xml.size();
  size_t Replaced = 0;
  if (auto It = Records.find(ToKey); It != Records.end()) Replaced = It->second.Bytes;
  // Replaced being 0 stands for no record at the target: Change never stores an empty Xml, so a
  // record it wrote has a size above 0.
  if (TotalBytes - Replaced + Bytes > Limits.Bytes || (!Replaced && Records.size() >= Limits.Resources)) return false;
  TRecord Next{ToPath, To.Born, Bytes};
  if (!WriteLocked(ToKey, Next, *Properties)) return false;
  TotalBytes = TotalBytes - Replaced + Bytes;
  Records[ToKey] = std::move(Next);
  return true;
}

// Checks the recorded paths at or below Path against what the disk holds now, so it has to run
// after the files were changed.
void TDeadPropertyStore::ForgetStaleLocked(const std::string& Path) {
  std::vector<TKey> Stale;
  for (const auto& [Key, R] : Records) {
    if (!PathWithin(Path, R.Path)) continue;
    const auto Now = ResourceIdAt(R.Path);
    if (!Now || Now->Device != Key.first || Now->Inode != Key.second || !SameBirth(Now->Born, R.Born))
      Stale.push_back(Key);
  }
  for (const TKey& Key : Stale) DropLocked(Key);
}

void TDeadPropertyStore::Removed(const std::string& Path) {
  std::lock_guard Guard(StoreLock);
  LoadLocked();
  ForgetStaleLocked(Path);
}

void TDeadPropertyStore::Moved(const std::string& From, const std::string& To) {
  std::lock_guard Guard(StoreLock);
  LoadLocked();
  std::vector<TKey> Moving;
  for (const auto& [Key, R] : Records)
    if (PathWithin(From, R.Path)) Moving.push_back(Key);
  for (const TKey& Key : Moving) {
    TRecord& R = Records[Key];
    // With From "/s/a" and To "/s/c", "/s/a/b.txt" becomes "/s/c/b.txt"; the record of From itself
    // becomes To.
    const std::string NewPath = To + R.Path.substr(From.size());
    const auto Now = ResourceIdAt(NewPath);
    if (Now && Now->Device == Key.first && Now->Inode == Key.second) {
      // A rename: the same file, only its path in the record changes.
      auto Properties = ReadLocked(Key, nullptr);
      TRecord Next{NewPath, R.Born, R.Bytes};
      if (Properties && WriteLocked(Key, Next, *Properties)) R = std::move(Next);
      continue;
    }
    // Copied to another file system and the source removed: the copy takes the properties.
    if (Now) CopyRecordLocked(Key, *Now, NewPath);
    DropLocked(Key);
  }
  // Comes last, when the moved records already carry their new paths and match the disk; what
  // fails here belonged to replaced files.
  ForgetStaleLocked(To);
}

void TDeadPropertyStore::Copied(const std::string& From, const std::string& To) {
  std::lock_guard Guard(StoreLock);
  LoadLocked();
  // Dropping the records of replaced files first frees their share of the limits for the copies.
  ForgetStaleLocked(To);
  std::vector<std::pair<TKey, std::string>> Sources;
  for (const auto& [Key, R] : Records)
    if (PathWithin(From, R.Path)) Sources.emplace_back(Key, To + R.Path.substr(From.size()));
  for (const auto& [Key, NewPath] : Sources) {
    const auto Now = ResourceIdAt(NewPath);
    // The same device and inode at the new path is the source itself, which already has the
    // properties.
    if (Now && !(Now->Device == Key.first && Now->Inode == Key.second)) CopyRecordLocked(Key, *Now, NewPath);
  }
}

size_t TDeadPropertyStore::ResourceCount() {
  std::lock_guard Guard(StoreLock);
  LoadLocked();
  return Records.size();
}

size_t TDeadPropertyStore::ByteCount() {
  std::lock_guard Guard(StoreLock);
  LoadLocked();
  return TotalBytes;
}

namespace {

std::mutex StoreChoiceLock;  // guards TheStore

std::shared_ptr<TDeadPropertyStore>& TheStore() {
  static std::shared_ptr<TDeadPropertyStore> Store;
  return Store;
}

} // namespace

// Returns a shared pointer by value, so a caller keeps its store alive even if
// UseDeadPropertyFolder swaps in another meanwhile.
std::shared_ptr<TDeadPropertyStore> DeadPropertyStore() {
  std::lock_guard Guard(StoreChoiceLock);
  auto& Store = TheStore();
  if (!Store) Store = std::make_shared<TDeadPropertyStore>(DataFolder() + "properties/");
  return Store;
}

void UseDeadPropertyFolder(const std::string& Folder, TDeadLimits Limits) {
  auto Next = std::make_shared<TDeadPropertyStore>(Folder, Limits);
  std::lock_guard Guard(StoreChoiceLock);
  TheStore() = std::move(Next);
}
