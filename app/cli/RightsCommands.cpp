/*
 * Changes users' folder rules and prints them for the command line. A change loads the whole rule
 * set from the settings file, edits one user's entry and writes the set back. Printing reads the
 * rules together with the upload and write switches and turns them into one line per user. A null
 * rule list means that the switches decide, while a list, even an empty one, speaks for itself.
 * Warnings about damaged rules go to standard error, so they do not mix with the result lines.
 */
#include "RightsCommands.h"

#include "CliTexts.h"
#include "CommandLine.h"
#include "HistoryModel.h"
#include "LineOutput.h"
#include "ProgramSettings.h"
#include "UserTable.h"

#include <filesystem>
#include <unistd.h>

namespace {

TProgramSettings SettingsAt(const std::string& SettingsFile) {
  return TProgramSettings(std::filesystem::path(SettingsFile).parent_path().string() + "/", SettingsFile);
}

void PrintWarnings(const std::vector<std::string>& Warnings) {
  for (const std::string& W : Warnings) PrintLine(STDERR_FILENO, W);
}

} // namespace

std::string RightsText(const std::vector<TFolderRule>* Rules, bool AllowUploads, bool AllowWrites) {
  if (!Rules) {
    const char* Given = AllowWrites ? "leer, subir y modificar" : AllowUploads ? "leer y subir" : "leer";
    return FormatText(SGeneralRights, Given);
  }
  std::string Text;
  // A rule on "/" already speaks for the whole share, so the closing words about the rest are
  // added only when no rule names the root.
  bool RootRuled = false;
  for (const TFolderRule& R : *Rules) {
    if (!Text.empty()) Text += ", ";
    Text += std::string(RightName(R.Right)) + " en " + EscapeControls(R.Folder);
    RootRuled = RootRuled || R.Folder == "/";
  }
  if (!RootRuled) Text += Text.empty() ? "leer en todo" : ", leer en el resto";
  return Text;
}

void StoreRights(const std::string& SettingsFile, const std::string& User, const TRightsChoice& Choice) {
  TProgramSettings Settings = SettingsAt(SettingsFile);
  std::vector<std::string> Warnings;
  TAccessRules Rules = Settings.LoadRules(Warnings);
  PrintWarnings(Warnings);
  if (!Choice.Right && !Rules.Of(User)) return;   // nothing to drop: the file stays untouched
  if (Choice.Right) {
    Rules.SetFolder(User, {Choice.Folder, *Choice.Right});
  } else if (!Choice.FolderGiven) {
    Rules.Remove(User);
  } else if (const auto* Old = Rules.Of(User)) {
    // The remaining rules are copied because Old points into the very set that Set is about to
    // change. If none remain, Set erases the user, who then has the general rights again.
    std::vector<TFolderRule> Kept;
    for (const TFolderRule& R : *Old)
      if (R.Folder != Choice.Folder) Kept.push_back(R);
    Rules.Set(User, std::move(Kept));
  }
  Settings.SaveRules(Rules);
}

int SetRights(const std::string& SettingsFile, const std::string& Name, const TRightsChoice& Choice) {
  TSettingsFile File(SettingsFile);
  TUserTable Users;
  Users.LoadUsers(File);
  const int Index = Users.IndexOfName(TUserTable::StoredName(Name));
  if (Index < 0) {
    PrintLine(STDERR_FILENO, FormatText(SUserMissing, EscapeControls(Name).c_str()));
    return ExitFailure;
  }
  // Rules are keyed by the name as the table stores it, so that spelling is used from here on, not
  // the typed one.
  const std::string Stored = Users.UserNames()[size_t(Index)];
  StoreRights(SettingsFile, Stored, Choice);
  // The file is read again so that the printed line shows what was really stored. These warnings
  // are not printed, as StoreRights has already shown them.
  TProgramSettings Settings = SettingsAt(SettingsFile);
  std::vector<std::string> Warnings;
  const TAccessRules Rules = Settings.LoadRules(Warnings);
  const TServerSettings Values = Settings.Load();
  PrintLine(STDOUT_FILENO, FormatText(SRightsSet, EscapeControls(Stored).c_str(),
                                      RightsText(Rules.Of(Stored), Values.AllowUploads, Values.AllowWrites).c_str()));
  return ExitOk;
}

int ListUsers(const std::string& SettingsFile) {
  TProgramSettings Settings = SettingsAt(SettingsFile);
  TUserTable Users;
  Settings.LoadUsers(Users);
  std::vector<std::string> Warnings;
  const TAccessRules Rules = Settings.LoadRules(Warnings);
  PrintWarnings(Warnings);
  const TServerSettings Values = Settings.Load();
  const std::vector<std::string> Names = Users.UserNames();
  if (Names.empty()) PrintLine(STDOUT_FILENO, SNoUsersListed.Text());
  for (const std::string& Name : Names)
    PrintLine(STDOUT_FILENO, FormatText(SUserRightsLine, EscapeControls(Name).c_str(),
                                        RightsText(Rules.Of(Name), Values.AllowUploads, Values.AllowWrites).c_str()));
  return ExitOk;
}
