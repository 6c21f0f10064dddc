// The program's settings in the settings file: read as one TServerSettings, written one field
// at a time as the window's commands change them. Owned by the window or by one command of the
// command line; used on that one thread only.
#pragma once

#include "ServerSettings.h"
#include "SettingsFile.h"

#include <string>
#include <vector>

class TAccessRules;
class TUserTable;

class TProgramSettings {
public:
  /// `AppFolderPath` ends with '/'; the file is "Tarvelo.ini" there unless `FileName` names
  /// another. Nothing is read or written yet.
  explicit TProgramSettings(std::string AppFolderPath, const std::string& FileName = {});

  TSettingsFile& File() { return Settings; }
  const std::string& FileName() const { return Settings.FileName(); }
  /// The default root folder: AppFolder followed by "www".
  std::string DefaultRootFolder() const;

  /// Every field as stored, a missing key as its default; reading writes nothing.
  TServerSettings Load();
  /// Writes `Which` field of `Values` alone. Throws ESettingsWriteError and leaves the earlier
  /// file intact.
  void Save(const TServerSettings& Values, TSetting Which);

  /// The user table's keys, read into `Users` (replacing its entries) and written from it.
  void LoadUsers(TUserTable& Users);
  void SaveUsers(TUserTable& Users);
  /// Each user's rules per folder, from their own section; a damaged rule is left out and
  /// named once in `Warnings`. Saving writes the whole set (ESettingsWriteError).
  TAccessRules LoadRules(std::vector<std::string>& Warnings);
  void SaveRules(const TAccessRules& Rules);

private:
  std::string AppFolder;
  TSettingsFile Settings;
};
