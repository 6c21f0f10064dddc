#include "ProgramSettings.h"

#include "SettingsKeys.h"

namespace keys = settingskeys;

TProgramSettings::TProgramSettings(std::string AppFolderPath, const std::string& FileName)
    : AppFolder(std::move(AppFolderPath)), Settings(FileName.empty() ? AppFolder + keys::FileName : FileName) {}

std::string TProgramSettings::DefaultRootFolder() const { return AppFolder + keys::DefaultRootName; }

std::string TProgramSettings::RootFolder() const {
  return Settings.ReadString(keys::Section, keys::RootPath, DefaultRootFolder());
}
void TProgramSettings::SetRootFolder(const std::string& Value) { Settings.WriteString(keys::Section, keys::RootPath, Value); }

bool TProgramSettings::ListDirectories() const {
  return Settings.ReadBool(keys::Section, keys::ListDirectories, keys::ListDirectoriesDefault);
}
void TProgramSettings::SetListDirectories(bool Value) { Settings.WriteBool(keys::Section, keys::ListDirectories, Value); }

bool TProgramSettings::RestrictUsers() const {
  return Settings.ReadBool(keys::Section, keys::RestrictUsers, keys::RestrictUsersDefault);
}
void TProgramSettings::SetRestrictUsers(bool Value) { Settings.WriteBool(keys::Section, keys::RestrictUsers, Value); }

bool TProgramSettings::History() const { return Settings.ReadBool(keys::Section, keys::History, keys::HistoryDefault); }
void TProgramSettings::SetHistory(bool Value) { Settings.WriteBool(keys::Section, keys::History, Value); }

bool TProgramSettings::AllowUploads() const {
  return Settings.ReadBool(keys::OwnSection, keys::Uploads, keys::UploadsDefault);
}
void TProgramSettings::SetAllowUploads(bool Value) { Settings.WriteBool(keys::OwnSection, keys::Uploads, Value); }
