// Share links from the command line: --make-link, --list-links and --revoke-link, each on the
// settings file of --settings (or the default one), with the window's rules through the core
// (ShareLinks.h). Main thread, once per run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

/// What the link options of the arguments ask for.
struct TLinkCommand {
  enum TAction { None, Make, List, Revoke };
  TAction Action = None;
  /// Make: the folder or file; Revoke: the link's id.
  std::string Subject;
  /// Make: "1h", "1d", "7d", "30d" or "YYYY-MM-DD"; 7 days when missing.
  std::optional<std::string> Expires;
  std::optional<int> MaxDownloads;
  bool UploadOnly = false;
  /// Make: the port the printed addresses name (-p); without it only the path is printed.
  std::optional<int> Port;
  /// The options given that only go with --make-link, for the refusal of a misplaced one.
  std::vector<std::string> MakeOnly;
};

/// Takes `Name` when it is a link option: its value through `TakeValue`, `NoValue` refusing
/// one given with "=". False for any other option. Throws ECommandLineError for a bad value.
bool TakeLinkOption(const std::string& Name, const std::function<std::string()>& TakeValue,
                    const std::function<void()>& NoValue, TLinkCommand& Link);

/// After all arguments were read: the refusal of an option that needs --make-link without it.
void CheckLinkCommand(const TLinkCommand& Link);

/// Runs the command on `SettingsFile`; the exit status. --make-link prints the link's path on
/// the first line, then one full address per line when the port is known, and on standard
/// error its id, kind and expiry; the token is shown this once only. --list-links prints one
/// line per link beginning with its id. --revoke-link removes one.
int RunLinkCommand(const std::string& SettingsFile, const TLinkCommand& Link);
