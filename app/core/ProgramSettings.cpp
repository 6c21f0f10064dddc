/*
 * Maps the fields of TServerSettings to sections and keys of one settings file. Load and Save walk
 * the same table for the yes-or-no fields, so a flag is read back from where it was written.
 * Users, rules and the certificate pair are handled by their own classes, which are given the same
 * Settings object.
 */
#include "ProgramSettings.h"

#include "AccessRights.h"
#include "HostNames.h"
#include "HttpsSetup.h"
#include "SettingsKeys.h"
#include "UserTable.h"

namespace keys = settingskeys;

namespace {

/// Where each yes-or-no field lives in the file. The root folder (a text with a default that
/// depends on the folder) and the chosen pair (paths taken from the settings folder) are read
/// on their own.
struct TFlagKey {
  TSetting Which;
  // A pointer to member, so one loop can read or write whichever field the row names.
  bool TServerSettings::*Field;
  const char* Section;
  const char* Key;
  bool Default;
};

// A new yes-or-no setting needs a row here: without one, Load leaves the field as TServerSettings
// initialises it and Save writes nothing for it.
constexpr TFlagKey FlagKeys[] = {
    {TSetting::ListDirectories, &TServerSettings::ListDirectories, keys::Section, keys::ListDirectories,
     keys::ListDirectoriesDefault},
    {TSetting::RestrictUsers, &TServerSettings::RestrictUsers, keys::Section, keys::RestrictUsers,
     keys::RestrictUsersDefault},
    {TSetting::History, &TServerSettings::History, keys::Section, keys::History, keys::HistoryDefault},
    // In our own section: the program's first section keeps exactly its keys.
    {TSetting::Https, &TServerSettings::Https, keys::OwnSection, keys::Https, keys::HttpsDefault},
    {TSetting::AllowUploads, &TServerSettings::AllowUploads, keys::OwnSection, keys::Uploads, keys::UploadsDefault},
    {TSetting::ServeHidden, &TServerSettings::ServeHidden, keys::OwnSection, keys::ServeHidden,
     keys::ServeHiddenDefault},
    {TSetting::AllowWrites, &TServerSettings::AllowWrites, keys::OwnSection, keys::Writes, keys::WritesDefault},
    {TSetting::OpenRead, &TServerSettings::OpenRead, keys::OwnSection, keys::OpenRead, keys::OpenReadDefault},
    {TSetting::Announce, &TServerSettings::Announce, keys::OwnSection, keys::Announce, keys::AnnounceDefault},
};

} // namespace

// Relies on AppFolder being declared before Settings: members initialise in that order, so the
// file name is built from the filled member and not from the moved-from parameter.
TProgramSettings::TProgramSettings(std::string AppFolderPath, const std::string& FileName)
    : AppFolder(std::move(AppFolderPath)), Settings(FileName.empty() ? AppFolder + keys::FileName : FileName) {}

// Plain concatenation, hence the required trailing slash: "/opt/t/" gives "/opt/t/www".
std::string TProgramSettings::DefaultRootFolder() const { return AppFolder + keys::DefaultRootName; }

TServerSettings TProgramSettings::Load() {
  TServerSettings Values;
  Values.RootFolder = Settings.ReadString(keys::Section, keys::RootPath, DefaultRootFolder());
  for (const TFlagKey& F : FlagKeys) Values.*F.Field = Settings.ReadBool(F.Section, F.Key, F.Default);
  Values.ChosenPair = THttpsSetup(Settings).ChosenPair();
  Values.AllowedHosts = SplitHostNames(Settings.ReadString(keys::OwnSection, keys::AllowedHosts, ""));
  return Values;
}

// Root folder first, as it is text and has no row in the table. A `Which` that is neither the root
// folder nor in the table falls through the loop and writes nothing.
void TProgramSettings::Save(const TServerSettings& Values, TSetting Which) {
  if (Which == TSetting::RootFolder) {
    Settings.WriteString(keys::Section, keys::RootPath, Values.RootFolder);
    return;
  }
  for (const TFlagKey& F : FlagKeys)
    if (F.Which == Which) Settings.WriteBool(F.Section, F.Key, Values.*F.Field);
}

void TProgramSettings::LoadUsers(TUserTable& Users) { Users.LoadUsers(Settings); }

void TProgramSettings::SaveUsers(TUserTable& Users) { Users.SaveUsers(Settings); }

TAccessRules TProgramSettings::LoadRules(std::vector<std::string>& Warnings) {
  TAccessRules Rules;
  Rules.Load(Settings, Warnings);
  return Rules;
}

void TProgramSettings::SaveRules(const TAccessRules& Rules) { Rules.Save(Settings); }
