// The command line's arguments: which of its commands they ask for (serving without a
// window, adding or deleting a user, the help), and running that command. Called once from
// main() on the main thread, before any window exists.
#pragma once

#include "RightsCommands.h"
#include "LinkCommands.h"

#include <optional>
#include <string>
#include <vector>

/// What the arguments ask for. `Mode` None means: no option of ours, the window runs.
struct TCommandLine {
  enum TMode { None, Headless, AddUser, DelUser, Help, Version, SetRights, ListUsers, Links };
  TMode Mode = None;
  std::string UserName;
  std::optional<std::string> Root;
  std::optional<int> Port;
  std::optional<std::string> SettingsFile;
  /// HTTPS for this run with the stored or the made certificate.
  bool Https = false;
  /// A certificate and key for this run only; either may be missing here, and serving then
  /// refuses to start.
  std::optional<std::string> TlsCert;
  std::optional<std::string> TlsKey;
  /// The first address as a QR code in the terminal.
  bool Qr = false;
  /// One address to listen on instead of all of them: IPv4 or IPv6, without brackets.
  std::optional<std::string> Bind;
  /// For this run instead of the settings file's choice.
  std::optional<bool> ListDirectories;
  std::optional<bool> RestrictUsers;
  /// --open-read: anyone reads, the rest needs a user; --open: false; neither: stored.
  std::optional<bool> OpenRead;
  /// --rights (and --folder) with --add-user or --set-rights.
  std::optional<TRightsChoice> Rights;
  /// Uploads on for this run; without it, the stored choice.
  bool Upload = false;
  /// Host names answered for this run besides the stored ones (--allow-host), as compared.
  std::vector<std::string> AllowedHosts;
  /// Hidden files served for this run; without it, the stored choice.
  bool Hidden = false;
  /// Writing on for this run (replace, delete, move, lock); without it, the stored choice.
  bool Write = false;
  /// Links: which share-link command, and its options.
  TLinkCommand Link;
  /// Not announced on the local network for this run.
  bool NoAnnounce = false;
};

/// Refused arguments; the message names the argument. Exit status 2.
class ECommandLineError : public std::exception {
public:
  explicit ECommandLineError(std::string AMessage) : Message(std::move(AMessage)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Message;
};

/// The arguments after the program's name. Mode is None when there are none, or only options
/// of the window: the toolkit's ("-platform offscreen") and --minimizada; every other argument
/// is ours. Throws
/// ECommandLineError.
TCommandLine ParseCommandLine(const std::vector<std::string>& Args);

/// Whether the window is to open minimised (the option the session's autostart entry gives).
/// Only for arguments that ParseCommandLine left to the window.
bool StartsMinimized(const std::vector<std::string>& Args);

/// Exit statuses of the command line.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

/// Whether the window can open: a display in the environment, or a toolkit platform given
/// (QT_QPA_PLATFORM, or -platform among `Args`). Without one the toolkit would abort.
bool DisplayAvailable(const std::vector<std::string>& Args);

/// The command that starts this program, for the commands its hints show: TARVELO_COMMAND
/// when a launcher set it (./run.sh in a checkout sets it to itself), else "tarvelo", the
/// installed program on the PATH.
std::string ProgramCommand();

/// ProgramCommand() with `--settings FILE` when a settings file of its own is in use (an empty
/// `SettingsFile`: the default one), as one line to type: the hint's command then works on
/// the same table and the same choices.
std::string ProgramCommand(const std::string& SettingsFile);

/// `Text` as one word of a shell command: as it is when it holds only plain characters, else
/// in single quotes.
std::string ShellWord(const std::string& Text);

/// Runs the command line when it holds options of ours (Handled set, the result is the exit
/// status); otherwise Handled is false and main() goes on with the window.
int RunCommandLine(int argc, char** argv, bool& Handled);
