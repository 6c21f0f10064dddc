// Each user's rights from the command line: --rights with --add-user, --set-rights and
// --list-users. Each reads the settings file, changes it and writes it; the window's rules
// and the handler's are the same ones (AccessRights.h). Main thread, once.
#pragma once

#include "AccessRights.h"

#include <optional>
#include <string>

/// A --rights word: one of the three rights, or "general" (no rules: the switches' rights).
struct TRightsChoice {
  std::optional<TRight> Right;  // nullopt: general
  /// The rule's folder, normal (NormalRuleFolder); "/" when none was given.
  std::string Folder = "/";
  bool FolderGiven = false;
};

/// The rule of `Choice` for `User`, written to the settings file: a right gives or replaces
/// that folder's rule; general drops the folder's rule, or every rule of the user when no
/// folder was given. Throws ESettingsWriteError.
void StoreRights(const std::string& SettingsFile, const std::string& User, const TRightsChoice& Choice);

/// --set-rights: the user must be in the table; the exit status.
int SetRights(const std::string& SettingsFile, const std::string& Name, const TRightsChoice& Choice);

/// --list-users: one line per user, in table order, with its rights; the exit status.
int ListUsers(const std::string& SettingsFile);

/// One user's rights as a line shows them: "modificar en /trabajo, leer en el resto", or for a
/// user without rules what the switches give ("general: leer y subir").
std::string RightsText(const std::vector<TFolderRule>* Rules, bool AllowUploads, bool AllowWrites);
