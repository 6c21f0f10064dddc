// The thumbnails already made, kept as files in a folder of the user's cache (never inside
// the share), one per version of a picture: its name is the picture's device, inode, time
// and size, so a changed or replaced file gets a new thumbnail and the old one ages out.
// The folder is held under a size cap by dropping the least recently used. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>

class TFileStream;

class TThumbnailCache {
public:
  /// `AFolder` (with or without a trailing '/') is made on the first store.
  TThumbnailCache(std::string AFolder, uint64_t ACapBytes);

  /// The name of the thumbnail of the file whose status is `St`, `LongSide` pixels long.
  static std::string KeyOf(const struct stat& St, int LongSide);

  const std::string& Folder() const { return Path; }
  uint64_t CapBytes() const { return Cap; }

  /// The kept thumbnail, opened for sending, or null. A hit counts as a use.
  std::unique_ptr<TFileStream> Open(const std::string& Key);
  /// The mark kept for a file of this key that gave no thumbnail (so that a damaged file or
  /// a bomb is looked at once, not on every ask): the number stored, 0 when there is none.
  int KnownBad(const std::string& Key);

  /// Keeps a thumbnail (written whole under a passing name, then renamed: a reader never
  /// sees half of one), or the mark of a file that gave none. False when it could not be
  /// written. Drops the least recently used past the cap.
  bool Store(const std::string& Key, std::string_view Jpeg);
  bool StoreBad(const std::string& Key, int Mark);

  /// Bytes the folder holds as last counted (for tests).
  uint64_t Bytes();

private:
  bool Write(const std::string& Name, std::string_view Bytes);
  void CountOnce();
  void Trim();

  const std::string Path;   // with a trailing '/'
  const uint64_t Cap;
  std::mutex Lock;          // guards Counted, Total and the trimming
  bool Counted = false;
  uint64_t Total = 0;
};
