// The dead properties of the share's files and folders (those a client sets with PROPPATCH):
// kept outside the share, in the user's data folder, one small file per resource named by
// the resource's identity (device and inode) and written whole (a temporary file renamed
// into place). Each record also holds the path it was set on, so a DELETE, MOVE or COPY can
// find what it takes along, and the birth time, so a reused inode never inherits another
// file's properties. Bounded per resource and in total. One lock; connection threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

/// Which file or folder a record belongs to: the entry itself (a link, not what it leads to).
struct TResourceId {
  dev_t Device = 0;
  ino_t Inode = 0;
  /// Birth time in nanoseconds since 1970 where the file system keeps it, else 0.
  int64_t Born = 0;
};

/// The identity of the entry at `Path` (absolute; a last part that is a link is not
/// followed); nullopt when nothing is there.
std::optional<TResourceId> ResourceIdAt(const std::string& Path);
/// The same for the entry `Name` of the open folder `Folder`.
std::optional<TResourceId> ResourceIdAt(int Folder, const char* Name);

struct TDeadLimits {
  /// Per resource: Windows sets four times and attributes, litmus a dozen names at most.
  size_t PropertiesPerResource = 64;
  size_t BytesPerResource = 32 * 1024;
  /// In total, so a client cannot fill the user's disk through the store: a setting of
  /// times on every file of a large tree (a few hundred bytes each) still fits.
  size_t Resources = 50000;
  size_t Bytes = 16 * 1024 * 1024;
};

class TDeadPropertyStore {
public:
  /// A property: its key (namespace, '\x01', local name) and its element as XML.
  struct TProperty {
    std::string Key;
    std::string Xml;
  };
  /// One instruction of a PROPPATCH: set `Xml` under `Key`, or remove the key (Xml empty).
  using TChange = TProperty;

  enum class TResult {
    Done,
    /// The change would pass a limit: nothing changed.
    TooMuch,
    /// The store could not be written: nothing changed.
    Failed,
  };

  /// `Folder` (with or without a trailing '/') is made when the first property is set; the
  /// records in it are read at the first use.
  explicit TDeadPropertyStore(std::string Folder, TDeadLimits Limits = {});
  TDeadPropertyStore(const TDeadPropertyStore&) = delete;
  TDeadPropertyStore& operator=(const TDeadPropertyStore&) = delete;

  /// The properties of the resource, in the order they were first set; empty when none.
  std::vector<TProperty> Of(const TResourceId& Id);
  /// Whether the resource has any (no file is read): for the members of a big folder.
  bool Has(const TResourceId& Id);

  /// Applies `Changes` in their order, all or none, to the resource at `Path` (its real path,
  /// as the tree methods name it).
  TResult Change(const TResourceId& Id, const std::string& Path, const std::vector<TChange>& Changes);

  /// The records of `Path` and everything below it whose file is gone or is another file now.
  void Removed(const std::string& Path);
  /// After a move: the records below `From` now belong below `To` (re-keyed when the move
  /// was a copy to another file system); those of what `To` replaced go.
  void Moved(const std::string& From, const std::string& To);
  /// After a copy: the copies below `To` get the properties of their sources below `From`.
  void Copied(const std::string& From, const std::string& To);

  /// Totals now, for tests and the limits.
  size_t ResourceCount();
  size_t ByteCount();

  static std::string KeyOf(std::string_view Namespace, std::string_view Name);
  static std::pair<std::string_view, std::string_view> SplitKey(std::string_view Key);

private:
  struct TRecord {
    std::string Path;
    int64_t Born = 0;
    size_t Bytes = 0;
  };
  using TKey = std::pair<dev_t, ino_t>;
  struct TKeyHash {
    size_t operator()(const TKey& K) const { return std::hash<uint64_t>()(uint64_t(K.first) * 0x9e3779b97f4a7c15ull ^ K.second); }
  };

  void LoadLocked();
  std::string FileOf(const TKey& Key) const;
  std::optional<std::vector<TProperty>> ReadLocked(const TKey& Key, TRecord* Header) const;
  bool WriteLocked(const TKey& Key, const TRecord& Record, const std::vector<TProperty>& Properties);
  void DropLocked(const TKey& Key);
  /// The record of Id when it is this file's (its birth time agrees), else null.
  TRecord* FindLocked(const TResourceId& Id);
  /// Gives the record at `Key` (with its properties) to `To`; false when nothing was given.
  bool CopyRecordLocked(const TKey& Key, const TResourceId& To, const std::string& ToPath);
  void ForgetStaleLocked(const std::string& Path);

  const std::string Folder;
  const TDeadLimits Limits;
  std::mutex StoreLock;  // guards everything below and the files of the folder
  bool Loaded = false;
  std::unordered_map<TKey, TRecord, TKeyHash> Records;
  size_t TotalBytes = 0;
};

/// The store the file-manager methods use: in DataFolder()'s "properties" folder unless
/// UseDeadPropertyFolder chose another. Held by each request to its end.
std::shared_ptr<TDeadPropertyStore> DeadPropertyStore();
/// Puts the store in `Folder` from now on (tests, a session with a folder of its own).
void UseDeadPropertyFolder(const std::string& Folder, TDeadLimits Limits = {});
