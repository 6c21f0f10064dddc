// The user table from the command line: --add-user and --del-user, with the window's rules
// and messages. Each loads the table from the settings file, changes it and saves it.
#pragma once

#include <string>

/// Adds `Name` with a password read from the terminal or standard input; the exit status.
int AddUser(const std::string& SettingsFile, const std::string& Name);
/// Removes `Name` (any letter case of A to Z); the exit status.
int DelUser(const std::string& SettingsFile, const std::string& Name);
