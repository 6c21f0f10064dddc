#include "CommandLine.h"

#include "AppFolder.h"
#include "AppTexts.h"
#include "CliTexts.h"
#include "HeadlessServe.h"
#include "LineOutput.h"
#include "SettingsKeys.h"
#include "UserCommands.h"

#include <algorithm>
#include <unistd.h>

namespace {

bool ParsePort(const std::string& Text, int& Port) {
  if (Text.empty() || Text.size() > 5 || !std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return false;
  Port = std::stoi(Text);
  return Port >= 1 && Port <= 65535;
}

std::string DefaultSettingsFile() { return AppFolder() + settingskeys::FileName; }

} // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& Args) {
  TCommandLine Line;
  bool Ours = std::any_of(Args.begin(), Args.end(), [](const std::string& A) { return A.starts_with("--") || A == "-h"; });
  if (!Ours) return Line;

  auto SetMode = [&Line](TCommandLine::TMode Mode) {
    if (Line.Mode != TCommandLine::None && Line.Mode != Mode) throw ECommandLineError(SOneMode.Text());
    Line.Mode = Mode;
  };
  bool Help = false;
  std::vector<std::string> HeadlessOnly;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& Arg = Args[I];
    if (!Arg.starts_with("-")) throw ECommandLineError(Format(SUnexpectedArgument.Text().c_str(), Arg.c_str()));
    std::string Name = Arg;
    std::optional<std::string> Value;
    if (size_t Eq = Arg.find('='); Arg.starts_with("--") && Eq != std::string::npos) {
      Name = Arg.substr(0, Eq);
      Value = Arg.substr(Eq + 1);
    }
    auto TakeValue = [&]() -> std::string {
      if (Value) return *Value;
      if (I + 1 >= Args.size()) throw ECommandLineError(Format(SMissingValue.Text().c_str(), Name.c_str()));
      return Args[++I];
    };
    auto NoValue = [&] {
      if (Value) throw ECommandLineError(Format(SNoValueTaken.Text().c_str(), Name.c_str()));
    };
    if (Name == "--help" || Name == "-h") {
      NoValue();
      Help = true;
    } else if (Name == "--headless") {
      NoValue();
      SetMode(TCommandLine::Headless);
    } else if (Name == "--add-user" || Name == "--del-user") {
      SetMode(Name == "--add-user" ? TCommandLine::AddUser : TCommandLine::DelUser);
      Line.UserName = TakeValue();
    } else if (Name == "--root") {
      Line.Root = TakeValue();
      HeadlessOnly.push_back(Name);
    } else if (Name == "--port") {
      std::string Text = TakeValue();
      int Port = 0;
      if (!ParsePort(Text, Port)) throw ECommandLineError(Format(SBadPort.Text().c_str(), Text.c_str()));
      Line.Port = Port;
      HeadlessOnly.push_back(Name);
    } else if (Name == "--https" || Name == "--qr") {
      NoValue();
      (Name == "--https" ? Line.Https : Line.Qr) = true;
      HeadlessOnly.push_back(Name);
    } else if (Name == "--tls-cert" || Name == "--tls-key") {
      std::string File = TakeValue();
      if (File.empty()) throw ECommandLineError(Format(SMissingValue.Text().c_str(), Name.c_str()));
      (Name == "--tls-cert" ? Line.TlsCert : Line.TlsKey) = File;
      HeadlessOnly.push_back(Name);
    } else if (Name == "--settings") {
      Line.SettingsFile = TakeValue();
      if (Line.SettingsFile->empty()) throw ECommandLineError(Format(SMissingValue.Text().c_str(), Name.c_str()));
    } else {
      throw ECommandLineError(Format(SUnknownOption.Text().c_str(), Arg.c_str()));
    }
  }
  if (Help) {
    Line.Mode = TCommandLine::Help;
    return Line;
  }
  if (Line.Mode == TCommandLine::None) throw ECommandLineError(SNoMode.Text());
  if (Line.Mode != TCommandLine::Headless && !HeadlessOnly.empty())
    throw ECommandLineError(Format(SOnlyHeadless.Text().c_str(), HeadlessOnly.front().c_str()));
  return Line;
}

int RunCommandLine(int argc, char** argv, bool& Handled) {
  Handled = false;
  std::vector<std::string> Args(argv + std::min(argc, 1), argv + argc);
  TCommandLine Line;
  try {
    Line = ParseCommandLine(Args);
  } catch (const ECommandLineError& E) {
    Handled = true;
    PrintLine(STDERR_FILENO, E.Message);
    PrintLine(STDERR_FILENO, SSeeHelp.Text());
    return ExitUsage;
  }
  if (Line.Mode == TCommandLine::None) return ExitOk;
  Handled = true;
  try {
    switch (Line.Mode) {
      case TCommandLine::Help:
        WriteAll(STDOUT_FILENO, Format(SUsage.Text().c_str(), DefaultSettingsFile().c_str()));
        return ExitOk;
      case TCommandLine::Headless:
        return ServeHeadless({Line.SettingsFile.value_or(""), Line.Root, Line.Port.value_or(80), Line.Https,
                              Line.TlsCert, Line.TlsKey, Line.Qr});
      case TCommandLine::AddUser:
        return AddUser(Line.SettingsFile.value_or(DefaultSettingsFile()), Line.UserName);
      case TCommandLine::DelUser:
        return DelUser(Line.SettingsFile.value_or(DefaultSettingsFile()), Line.UserName);
      case TCommandLine::None:
        break;
    }
  } catch (const std::exception& E) {
    PrintLine(STDERR_FILENO, ErrorText(E.what()));
    return ExitFailure;
  }
  return ExitOk;
}
