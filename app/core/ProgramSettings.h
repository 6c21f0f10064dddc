// The program's settings in the settings file, read and written one key at a time as the
// window's commands and the command line need them. Owned by the window or by one command
// of the command line; used on that one thread only.
#pragma once

#include "SettingsFile.h"

#include <string>

class TProgramSettings {
public:
  /// `AppFolderPath` ends with '/'; the file is "Tarvelo.ini" there unless `FileName` names
  /// another. Nothing is read or written yet.
  explicit TProgramSettings(std::string AppFolderPath, const std::string& FileName = {});

  TSettingsFile& File() { return Settings; }
  const std::string& FileName() const { return Settings.FileName(); }
  /// The default root folder: AppFolder followed by "www".
  std::string DefaultRootFolder() const;

  // Each write throws ESettingsWriteError and leaves the earlier file intact.
  std::string RootFolder() const;
  void SetRootFolder(const std::string& Value);
  bool ListDirectories() const;
  void SetListDirectories(bool Value);
  bool RestrictUsers() const;
  void SetRestrictUsers(bool Value);
  bool History() const;
  void SetHistory(bool Value);
  /// In our own section: the Parts' section keeps exactly its keys.
  bool AllowUploads() const;
  void SetAllowUploads(bool Value);

private:
  std::string AppFolder;
  TSettingsFile Settings;
};
