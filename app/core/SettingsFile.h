// The settings file "Tarvelo.ini": one INI section of keys, read and written one key at
// a time, every write going straight to disk. Owned by the window (or the headless mode);
// used on that one thread only.
#pragma once

#include "IdGlobal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

/// Counts the times this process put a new file in place of one of its own (a settings file
/// saved, a certificate made): each is a new inode, so whoever knows them by identity takes
/// the identities again when the count moved.
inline std::atomic<uint64_t> ProgramFilesReplaced{0};

inline const TResourceString SSettingsWriteError{"SSettingsWriteError", "Unable to write to %s"};

/// A write that the file system refused: "Unable to write to FULL PATH".
class ESettingsWriteError : public Exception {
public:
  using Exception::Exception;
};

/// The keys of one section as the file held them at one moment: reads follow the rules of
/// TSettingsFile's own reads without going back to the file.
class TSettingsSection {
public:
  std::string ReadString(std::string_view Ident, const std::string& Default) const;
  int ReadInteger(std::string_view Ident, int Default) const;
  bool Has(std::string_view Ident) const;
  /// Every key of the section, in lower case, in no particular order.
  std::vector<std::string> Idents() const;

private:
  friend class TSettingsFile;
  std::unordered_map<std::string, std::string> Raw;  // key in lower case: its first line's value
};

/// Reads go to the file each time, so a write is seen by every later read. Writes build the
/// whole new file beside the old one and rename it over, so a refused write leaves the
/// earlier file as it was.
class TSettingsFile {
public:
  /// `FileName` is made absolute; the file need not exist until the first write.
  explicit TSettingsFile(const std::string& FileName);
  TSettingsFile(const TSettingsFile&) = delete;
  TSettingsFile& operator=(const TSettingsFile&) = delete;

  /// The full path, as named in error messages.
  const std::string& FileName() const { return Name; }

  /// The value trimmed of blanks, without one pair of matching quotes around it, at most
  /// 2047 characters; `Default` when the file, the section or the key is missing.
  std::string ReadString(std::string_view Section, std::string_view Ident, const std::string& Default) const;
  /// Replaces the key's line in place, or adds it at the end of its section (the section at
  /// the end of the file, the file itself) when missing. Throws ESettingsWriteError.
  void WriteString(std::string_view Section, std::string_view Ident, std::string_view Value);

  /// The whole section read once, for callers that read many keys.
  TSettingsSection ReadSection(std::string_view Section) const;
  /// Drops every key line of the section for which `Remove` is true, then makes the writes in
  /// order as WriteString would one by one; all of it in one replacement of the file, so a
  /// refusal leaves the file as it was. Throws ESettingsWriteError.
  void WriteStrings(std::string_view Section, const std::vector<std::pair<std::string, std::string>>& Values,
                    const std::function<bool(std::string_view Ident)>& Remove = {});

  /// Decimal or hexadecimal ("0x", "0X", "$", "x", "X") with an optional sign, 32 bits;
  /// anything else gives `Default`.
  int ReadInteger(std::string_view Section, std::string_view Ident, int Default) const;
  void WriteInteger(std::string_view Section, std::string_view Ident, int Value);
  /// Read as an integer with the default 1 or 0; any value but 0 is true. Written "1"/"0".
  bool ReadBool(std::string_view Section, std::string_view Ident, bool Default) const;
  void WriteBool(std::string_view Section, std::string_view Ident, bool Value);

  /// The integer rules alone, for a text already read: false when it is no valid integer.
  static bool TryParseInteger(std::string_view Text, int& Value);

private:
  std::string Name;
};
