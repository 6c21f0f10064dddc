// The command line's arguments: which of its commands they ask for (serving without a
// window, adding or deleting a user, the help), and running that command. Called once from
// main() on the main thread, before any window exists.
#pragma once

#include <optional>
#include <string>
#include <vector>

/// What the arguments ask for. `Mode` None means: no option of ours, the window runs.
struct TCommandLine {
  enum TMode { None, Headless, AddUser, DelUser, Help };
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
};

/// Refused arguments; the message names the argument. Exit status 2.
class ECommandLineError : public std::exception {
public:
  explicit ECommandLineError(std::string AMessage) : Message(std::move(AMessage)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Message;
};

/// The arguments after the program's name. Arguments are ours when any of them begins with
/// "--" or is "-h"; otherwise Mode is None and they are left to the window's toolkit
/// ("-platform offscreen"). Throws ECommandLineError.
TCommandLine ParseCommandLine(const std::vector<std::string>& Args);

/// Exit statuses of the command line.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

/// Runs the command line when it holds options of ours (Handled set, the result is the exit
/// status); otherwise Handled is false and main() goes on with the window.
int RunCommandLine(int argc, char** argv, bool& Handled);
