/*
 * Adds and deletes users in the table kept in the settings file, together with their access rules.
 * Both commands load the table, change it in memory and save it, while the rules are written
 * separately through StoreRights. The order of these two writes matters: a user without rules gets
 * what the switches give, so no user may be left in the table after the intended rules have failed
 * to be written or have already gone.
 */
#include "UserCommands.h"

#include "AppTexts.h"
#include "CliTexts.h"
#include "CommandLine.h"
#include "LineOutput.h"
#include "PasswordPrompt.h"
#include "SettingsFile.h"
#include "UserTable.h"

#include <unistd.h>

namespace {

using TAdd = TUserTable::TAddResult;

/// The message for a refused addition.
std::string Refusal(TAdd Result) {
  switch (Result) {
    case TAdd::EmptyInput: return SUserOrPasswordEmpty.Text();
    case TAdd::NameTooLong: return FormatText(SUserNameTooLong, int(TUserTable::MaxEntryLength));
    case TAdd::NameHasColon: return SUserNameColon.Text();
    case TAdd::PasswordTooLong: return FormatText(SPasswordTooLong, int(TUserTable::MaxEntryLength));
    case TAdd::NameExists: return SUserExists.Text();
    // Not a refusal: it leaves the switch and gives an empty text. Callers ask for a message only
    // after ruling this result out.
    case TAdd::Added: break;
  }
  return {};
}

} // namespace

int AddUser(const std::string& SettingsFile, const std::string& Name, const std::optional<TRightsChoice>& Rights) {
  TSettingsFile Settings(SettingsFile);
  TUserTable Users;
  Users.LoadUsers(Settings);
  // A name the table would refuse is refused before anything is typed.
  if (TAdd R = Users.CheckNewName(Name); R != TAdd::Added && R != TAdd::EmptyInput) {
    PrintLine(STDERR_FILENO, Refusal(R));
    return ExitFailure;
  }
  std::string Password;
  if (!ReadNewPassword(Password)) return ExitFailure;
  // An EmptyInput that the first check let through is final here, now that the password is known
  // too.
  if (TAdd R = Users.Add(Name, Password); R != TAdd::Added) {
    PrintLine(STDERR_FILENO, Refusal(R));
    return ExitFailure;
  }
  // Rules left by an earlier user of this name must not pass to the new one.
  const std::string Stored = TUserTable::StoredName(Name);
  // An empty choice has neither a right nor a given folder, which makes StoreRights remove every
  // rule of the name.
  StoreRights(SettingsFile, Stored, TRightsChoice{});
  if (Rights) StoreRights(SettingsFile, Stored, *Rights);
  // Saved last: if StoreRights throws, the new user never reaches the file.
  Users.SaveUsers(Settings);
  PrintLine(STDOUT_FILENO, FormatText(SUserAdded, TUserTable::StoredName(Name).c_str()));
  return ExitOk;
}

int DelUser(const std::string& SettingsFile, const std::string& Name) {
  TSettingsFile Settings(SettingsFile);
  TUserTable Users;
  Users.LoadUsers(Settings);
  int Index = Users.IndexOfName(TUserTable::StoredName(Name));
  if (Index < 0) {
    PrintLine(STDERR_FILENO, FormatText(SUserMissing, Name.c_str()));
    return ExitFailure;
  }
  // The name is taken before Delete, since the index no longer stands for this user afterwards.
  std::string Stored = Users.UserNames()[size_t(Index)];
  Users.Delete(Index);
  Users.SaveUsers(Settings);
  // Dropped after the user is gone: a failure here leaves rules without a user, which AddUser
  // clears if the name is used again.
  StoreRights(SettingsFile, Stored, TRightsChoice{});
  PrintLine(STDOUT_FILENO, FormatText(SUserDeleted, Stored.c_str()));
  return ExitOk;
}
