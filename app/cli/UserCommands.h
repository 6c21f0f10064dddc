// The user table from the command line: --add-user and --del-user, with the window's rules
// and messages. Each loads the table from the settings file, changes it and saves it.
#pragma once

#include "RightsCommands.h"

#include <optional>
#include <string>

/// Adds `Name` with a password read from the terminal or standard input, and with `Rights`
/// its rule (written before the user, so a user never appears without the rule meant);
/// the exit status.
int AddUser(const std::string& SettingsFile, const std::string& Name,
            const std::optional<TRightsChoice>& Rights = std::nullopt);
/// Removes `Name` (any letter case of A to Z) and its rules; the exit status.
int DelUser(const std::string& SettingsFile, const std::string& Name);
