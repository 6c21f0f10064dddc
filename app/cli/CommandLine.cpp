/*
 * Turns the program's arguments into one command and runs it, or leaves them to the window.
 * RunCommandLine parses first: ParseCommandLine collects options in a single pass, then checks
 * which of them go together, and throws ECommandLineError for what it refuses. Mode None hands
 * control back with Handled false; any other mode is dispatched to its command, whose result
 * becomes the exit status. Refused arguments end with ExitUsage, exceptions from a command with
 * ExitFailure. The helpers for shell words and the program's name build the commands shown in
 * hints.
 */
#include "CommandLine.h"

#include "AppFolder.h"
#include "AppTexts.h"
#include "CliTexts.h"
#include "HeadlessServe.h"
#include "HostNames.h"
#include "LineOutput.h"
#include "SettingsKeys.h"
#include "StartOptions.h"
#include "UserCommands.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <unistd.h>

namespace {

// At most five digits reach std::stoi, so it can neither throw nor overflow: the largest value is
// 99999. "00080" gives 80, "000080" is refused for its length. Port is also written when the range
// check fails, as with 70000, so use it only after true.
bool ParsePort(const std::string& Text, int& Port) {
  if (Text.empty() || Text.size() > 5 || !std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return false;
  Port = std::stoi(Text);
  return Port >= 1 && Port <= 65535;
}

/// A numeric IPv4 or IPv6 address, an IPv6 one also in brackets; the address without them.
std::optional<std::string> ParseAddress(const std::string& Text) {
  std::string Bare = Text;
  if (Bare.size() > 2 && Bare.front() == '[' && Bare.back() == ']') Bare = Bare.substr(1, Bare.size() - 2);
  // Sized for the larger of the two address forms. inet_pton needs somewhere to write; only its
  // verdict is used.
  unsigned char Bytes[sizeof(in6_addr)];
  if (Bare == Text && ::inet_pton(AF_INET, Bare.c_str(), Bytes) == 1) return Bare;
  if (::inet_pton(AF_INET6, Bare.c_str(), Bytes) == 1) return Bare;
  return std::nullopt;
}

std::string DefaultSettingsFile() { return AppFolder() + settingskeys::FileName; }

/// The toolkit's own options that the window passes on to it: those taking a value, and
/// plain switches.
bool IsWindowOption(const std::string& Arg, bool& TakesValue) {
  static const char* const WithValue[] = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                          "-qwindowgeometry", "-qwindowicon", "-qwindowtitle", "-session",
                                          "-display", "-style", "-stylesheet", "-geometry"};
  static const char* const Switches[] = {"-reverse", "-nograb", "-dograb", "-sync", "-widgetcount"};
  std::string Name = Arg.substr(0, Arg.find('='));
  TakesValue = false;
  for (const char* W : WithValue)
    if (Name == W) {
      // With `-style=fusion` the value is part of the argument; with `-style` alone it is the next
      // one, which the caller has to skip.
      TakesValue = Name.size() == Arg.size();
      return true;
    }
  // Compares the whole argument and not Name, so a switch with a value, such as `-sync=1`, is not
  // recognised.
  return std::find(std::begin(Switches), std::end(Switches), Arg) != std::end(Switches);
}

// True for an empty list, which is how a start without arguments reaches the window.
bool OnlyWindowOptions(const std::vector<std::string>& Args) {
  for (size_t I = 0; I < Args.size(); ++I) {
    bool TakesValue = false;
    if (Args[I] == MinimizedOption) continue;
    if (!IsWindowOption(Args[I], TakesValue)) return false;
    // Steps over the value without looking at it, so a value may look like any option. When it is
    // missing, the line is not the window's, and ParseCommandLine then refuses the option as
    // unknown.
    if (TakesValue && ++I >= Args.size()) return false;
  }
  return true;
}

} // namespace

std::string ShellWord(const std::string& Text) {
  // An empty text is not plain: it has to become '' or the word would vanish from the command.
  // Spaces, ~, $ and bytes outside ASCII also lead to quotes.
  const bool Plain = !Text.empty() && std::all_of(Text.begin(), Text.end(), [](char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
           std::string_view("/._-+,:=@%").find(C) != std::string_view::npos;
  });
  if (Plain) return Text;
  std::string Quoted(1, '\'');
  for (char C : Text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (C == '\'') Quoted += "'\\''";
    else Quoted.push_back(C);
  }
  Quoted.push_back('\'');
  return Quoted;
}

std::string ProgramCommand() {
  const char* Given = std::getenv("TARVELO_COMMAND");
  if (!Given || !*Given) return "tarvelo";
  // A control character would let the environment write lines of its own into a hint.
  const std::string Command = Given;
  // The parameter is unsigned so that bytes of UTF-8 letters, 0x80 and up, do not turn negative
  // and count as control characters.
  if (std::any_of(Command.begin(), Command.end(), [](unsigned char C) { return C < 0x20 || C == 0x7f; }))
    return "tarvelo";
  // The whole value becomes one word: "/opt/my app/run" is quoted as a path, and a value with
  // arguments in it would be quoted as a single name too.
  return ShellWord(Command);
}

std::string ProgramCommand(const std::string& SettingsFile) {
  std::string Command = ProgramCommand();
  if (!SettingsFile.empty()) Command.append(" --settings ").append(ShellWord(SettingsFile));
  return Command;
}

TCommandLine ParseCommandLine(const std::vector<std::string>& Args) {
  TCommandLine Line;
  if (OnlyWindowOptions(Args)) return Line;

  // The same command may be repeated; with `--add-user a --add-user b` the later name replaces the
  // earlier one.
  auto SetMode = [&Line](TCommandLine::TMode Mode) {
    if (Line.Mode != TCommandLine::None && Line.Mode != Mode) throw ECommandLineError(SOneMode.Text());
    Line.Mode = Mode;
  };
  // A switch and its opposite given together: which one meant is not to be guessed.
  auto SetChoice = [](std::optional<bool>& Choice, bool Value, std::string& Given, const std::string& Name) {
    // Only a contradiction is refused: `-l --list` passes. Given still holds the earlier spelling
    // here, for the message.
    if (Choice && *Choice != Value) throw ECommandLineError(FormatText(SOneOf, Given.c_str(), Name.c_str()));
    Choice = Value;
    Given = Name;
  };
  bool Help = false, Version = false, OptionsEnded = false;
  std::string RootGiven, ListGiven, AccessGiven;
  std::vector<std::string> Folders;
  std::vector<std::string> HeadlessOnly;
  std::vector<std::string> RightsOnly;
  bool RightGiven = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& Arg = Args[I];
    // A plain argument is kept as a folder and judged after the loop, because the command that
    // allows it may come later on the line. After "--" even a name such as "-data" is a folder.
    if (OptionsEnded || Arg == "-" || !Arg.starts_with("-")) {
      Folders.push_back(Arg);
      continue;
    }
    if (Arg == "--") {
      OptionsEnded = true;
      continue;
    }
    if (Arg == MinimizedOption) throw ECommandLineError(FormatText(SOnlyWindow, Arg.c_str()));
    // Has to come before the short options are split: `-platform` would otherwise be read as -p
    // with the value "latform" and be refused as a bad port.
    if (bool TakesValue; IsWindowOption(Arg, TakesValue))
      throw ECommandLineError(FormatText(SUnknownOption, Arg.c_str()));
    std::string Name = Arg;
    std::optional<std::string> Value;
    // Splits at the first '=' only, so a value may contain more of them. Short options are not
    // split there: `-p=8080` has the value "=8080", which ParsePort refuses.
    if (size_t Eq = Arg.find('='); Arg.starts_with("--") && Eq != std::string::npos) {
      Name = Arg.substr(0, Eq);
      Value = Arg.substr(Eq + 1);
    } else if (!Arg.starts_with("--") && Arg.size() > 2 && (Arg[1] == 'p' || Arg[1] == 'b')) {
      // -p8080, as short options with a value are written too.
      Name = Arg.substr(0, 2);
      Value = Arg.substr(2);
    }
    auto TakeValue = [&]() -> std::string {
      if (Value) return *Value;
      if (I + 1 >= Args.size()) throw ECommandLineError(FormatText(SMissingValue, Name.c_str()));
      // Advances the loop's own index, so the value is not read again as an argument. It is taken
      // even when it starts with a dash.
      return Args[++I];
    };
    auto NoValue = [&] {
      if (Value) throw ECommandLineError(FormatText(SNoValueTaken, Name.c_str()));
    };
    if (Name == "--help" || Name == "-h") {
      NoValue();
      Help = true;
    } else if (Name == "--version" || Name == "-V") {
      NoValue();
      Version = true;
    } else if (Name == "--headless") {
      NoValue();
      SetMode(TCommandLine::Headless);
    } else if (Name == "--add-user" || Name == "--del-user") {
      SetMode(Name == "--add-user" ? TCommandLine::AddUser : TCommandLine::DelUser);
      Line.UserName = TakeValue();
    } else if (Name == "--root") {
      if (Line.Root) throw ECommandLineError(FormatText(SRootTwice, RootGiven.c_str(), Name.c_str()));
      Line.Root = TakeValue();
      RootGiven = Name;
      HeadlessOnly.push_back(Name);
    } else if (Name == "--port" || Name == "-p") {
      std::string Text = TakeValue();
      int Port = 0;
      if (!ParsePort(Text, Port)) throw ECommandLineError(FormatText(SBadPort, Text.c_str()));
      Line.Port = Port;
      HeadlessOnly.push_back(Name);
    } else if (Name == "--bind" || Name == "-b") {
      std::string Text = TakeValue();
      Line.Bind = ParseAddress(Text);
      if (!Line.Bind) throw ECommandLineError(FormatText(SBadAddress, Text.c_str()));
      HeadlessOnly.push_back(Name);
    } else if (Name == "--list" || Name == "-l" || Name == "--no-list") {
      NoValue();
      SetChoice(Line.ListDirectories, Name != "--no-list", ListGiven, Name);
      HeadlessOnly.push_back(Name);
    } else if (Name == "--restricted" || Name == "--open" || Name == "--open-read") {
      NoValue();
      // --open and --open-read both set RestrictUsers to false, so SetChoice would see no
      // contradiction between them; comparing the names catches it.
      if (!AccessGiven.empty() && AccessGiven != Name)
        throw ECommandLineError(FormatText(SOneOf, AccessGiven.c_str(), Name.c_str()));
      SetChoice(Line.RestrictUsers, Name == "--restricted", AccessGiven, Name);
      if (Name != "--restricted") Line.OpenRead = Name == "--open-read";
      HeadlessOnly.push_back(Name);
    } else if (Name == "--set-rights" || Name == "--list-users") {
      if (Name == "--set-rights") {
        SetMode(TCommandLine::SetRights);
        Line.UserName = TakeValue();
      } else {
        NoValue();
        SetMode(TCommandLine::ListUsers);
      }
    } else if (Name == "--rights") {
      const std::string Text = TakeValue();
      // Either of --rights and --folder may come first; whichever does creates the choice and the
      // other fills in its part.
      if (!Line.Rights) Line.Rights.emplace();
      if (LowerCase(Trim(Text)) == "general") {
        // "general" is stored as no right at all, which differs from Rights being empty: that
        // means --rights and --folder were not given.
        Line.Rights->Right.reset();
      } else if (auto Right = RightFromName(Text)) {
        Line.Rights->Right = *Right;
      } else {
        throw ECommandLineError(FormatText(SBadRight, Text.c_str()));
      }
      RightsOnly.push_back(Name);
    } else if (Name == "--folder") {
      const std::string Text = TakeValue();
      std::optional<std::string> Folder = NormalRuleFolder(Text);
      if (!Folder) throw ECommandLineError(FormatText(SBadRuleFolder, Text.c_str()));
      if (!Line.Rights) Line.Rights.emplace();
      Line.Rights->Folder = *Folder;
      Line.Rights->FolderGiven = true;
      RightsOnly.push_back(Name);
    } else if (Name == "--upload" || Name == "--https" || Name == "--qr") {
      NoValue();
      (Name == "--upload" ? Line.Upload : Name == "--https" ? Line.Https : Line.Qr) = true;
      HeadlessOnly.push_back(Name);
    } else if (Name == "--hidden" || Name == "--write") {
      NoValue();
      (Name == "--hidden" ? Line.Hidden : Line.Write) = true;
      HeadlessOnly.push_back(Name);
    } else if (Name == "--no-announce") {
      NoValue();
      Line.NoAnnounce = true;
      HeadlessOnly.push_back(Name);
    } else if (Name == "--tls-cert" || Name == "--tls-key") {
      std::string File = TakeValue();
      if (File.empty()) throw ECommandLineError(FormatText(SMissingValue, Name.c_str()));
      (Name == "--tls-cert" ? Line.TlsCert : Line.TlsKey) = File;
      HeadlessOnly.push_back(Name);
    } else if (Name == "--allow-host") {
      std::string Text = TakeValue();
      if (Text.empty()) throw ECommandLineError(FormatText(SMissingValue, Name));
      std::optional<std::string> Host = AllowedHostName(Text);
      if (!Host) throw ECommandLineError(FormatText(SBadHostName, Text));
      Line.AllowedHosts.push_back(*Host);
      HeadlessOnly.push_back(Name);
    } else if (TakeLinkOption(Name, TakeValue, NoValue, Line.Link)) {
      // The link options share one TLinkCommand. The mode changes only once it holds an action, so
      // an option that leaves the action at None does not choose the command.
      if (Line.Link.Action != TLinkCommand::None) SetMode(TCommandLine::Links);
    } else if (Name == "--settings") {
      Line.SettingsFile = TakeValue();
      if (Line.SettingsFile->empty()) throw ECommandLineError(FormatText(SMissingValue, Name.c_str()));
    } else {
      throw ECommandLineError(FormatText(SUnknownOption, Arg.c_str()));
    }
  }
  // Help wins over version, and both win over the checks below. They are looked at only after the
  // loop, so `--help --port x` is still refused for its port.
  if (Help || Version) {
    Line.Mode = Help ? TCommandLine::Help : TCommandLine::Version;
    return Line;
  }
  CheckLinkCommand(Line.Link);
  if (Line.Mode == TCommandLine::Links && Line.Link.Action == TLinkCommand::Make) {
    // The port the printed addresses of a new link name.
    std::erase_if(HeadlessOnly, [](const std::string& N) { return N == "-p" || N == "--port"; });
    // The port options must leave HeadlessOnly before the checks below, or `--make-link RUTA -p
    // 8080` would be refused as valid only with --headless.
    Line.Link.Port = Line.Port;
  }
  if (Line.Mode == TCommandLine::None) {
    // "-p 8080" alone wants a headless server, not a user command: name what it needs.
    if (!HeadlessOnly.empty()) throw ECommandLineError(FormatText(SOnlyHeadless, HeadlessOnly.front().c_str()));
    throw ECommandLineError(SNoMode.Text());
  }
  RightGiven = std::find(RightsOnly.begin(), RightsOnly.end(), "--rights") != RightsOnly.end();
  if (!RightsOnly.empty() && Line.Mode != TCommandLine::AddUser && Line.Mode != TCommandLine::SetRights)
    throw ECommandLineError(FormatText(SRightsWithout, RightsOnly.front().c_str()));
  if (!RightsOnly.empty() && !RightGiven) throw ECommandLineError(SRightsMissing.Text());
  // RunCommandLine dereferences Line.Rights for SetRights without a test and relies on this check.
  if (Line.Mode == TCommandLine::SetRights && !RightGiven) throw ECommandLineError(SRightsMissing.Text());
  if (Line.Mode != TCommandLine::Headless) {
    if (!Folders.empty()) throw ECommandLineError(FormatText(SUnexpectedArgument, Folders.front().c_str()));
    if (!HeadlessOnly.empty()) throw ECommandLineError(FormatText(SOnlyHeadless, HeadlessOnly.front().c_str()));
  }
  if (Folders.size() > 1) throw ECommandLineError(FormatText(SUnexpectedArgument, Folders[1].c_str()));
  if (!Folders.empty()) {
    if (Line.Root) throw ECommandLineError(FormatText(SRootTwice, RootGiven.c_str(), Folders.front().c_str()));
    Line.Root = Folders.front();
  }
  return Line;
}

bool StartsMinimized(const std::vector<std::string>& Args) {
  return std::find(Args.begin(), Args.end(), MinimizedOption) != Args.end();
}

bool DisplayAvailable(const std::vector<std::string>& Args) {
  // A variable set to nothing counts as absent, so the remaining ones and the arguments still
  // decide.
  for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* Value = std::getenv(Name); Value && *Value) return true;
  return std::any_of(Args.begin(), Args.end(), [](const std::string& A) {
    const std::string Name = A.substr(0, A.find('='));
    return Name == "-platform" || Name == "-display";
  });
}

int RunCommandLine(int argc, char** argv, bool& Handled) {
  Handled = false;
  // With argc 0 there is no program name to skip; the minimum keeps the range empty instead of
  // starting past its end.
  std::vector<std::string> Args(argv + std::min(argc, 1), argv + argc);
  TCommandLine Line;
  try {
    Line = ParseCommandLine(Args);
  } catch (const ECommandLineError& E) {
    Handled = true;
    PrintLine(STDERR_FILENO, E.Message);
    WriteAll(STDERR_FILENO, FormatText(SShortUsage, ProgramCommand()));
    return ExitUsage;
  }
  // Handled is still false, so the value returned is not an exit status.
  if (Line.Mode == TCommandLine::None) return ExitOk;
  Handled = true;
  try {
    switch (Line.Mode) {
      case TCommandLine::Help:
        WriteAll(STDOUT_FILENO, FormatText(SUsage, DefaultSettingsFile().c_str()));
        return ExitOk;
      case TCommandLine::Version:
        PrintLine(STDOUT_FILENO, FormatText(SVersion, TARVELO_VERSION));
        return ExitOk;
      case TCommandLine::Headless:
        // The braces are filled by position, so the order must follow ServeHeadless's parameter.
        // An absent --settings is passed as an empty name here, while the user and link commands
        // get the default path.
        return ServeHeadless({Line.SettingsFile.value_or(""), Line.Root, Line.Port.value_or(DefaultPort), Line.Https,
                              Line.TlsCert, Line.TlsKey, Line.Qr, Line.Bind, Line.ListDirectories,
                              Line.RestrictUsers, Line.Upload, Line.Hidden,
                              Line.AllowedHosts, Line.Write, Line.OpenRead, Line.NoAnnounce});
      case TCommandLine::AddUser:
        return AddUser(Line.SettingsFile.value_or(DefaultSettingsFile()), Line.UserName, Line.Rights);
      case TCommandLine::DelUser:
        return DelUser(Line.SettingsFile.value_or(DefaultSettingsFile()), Line.UserName);
      case TCommandLine::SetRights:
        return SetRights(Line.SettingsFile.value_or(DefaultSettingsFile()), Line.UserName, *Line.Rights);
      case TCommandLine::ListUsers:
        return ListUsers(Line.SettingsFile.value_or(DefaultSettingsFile()));
      case TCommandLine::Links:
        return RunLinkCommand(Line.SettingsFile.value_or(DefaultSettingsFile()), Line.Link);
      case TCommandLine::None:
        break;
    }
  } catch (const std::exception& E) {
    PrintLine(STDERR_FILENO, ErrorText(E.what()));
    return ExitFailure;
  }
  return ExitOk;
}
