/*
 * Parses the share link options and then carries out the one action they name. TakeLinkOption is
 * offered one option at a time and gathers the results in a TLinkCommand; CheckLinkCommand judges
 * the combination once the last option is in, and RunLinkCommand then works on the settings file.
 * Bad arguments leave the first two as ECommandLineError, while a link that cannot be made or
 * found becomes a message on standard error and ExitFailure.
 */
#include "LinkCommands.h"

#include "AppFolder.h"
#include "CliTexts.h"
#include "CommandLine.h"
#include "LineOutput.h"
#include "ProgramSettings.h"
#include "ServerAddresses.h"
#include "SettingsKeys.h"
#include "ShareLinks.h"

#include <charconv>
#include <ctime>
#include <unistd.h>

namespace {

/// One of the defaults the make command takes without --expires.
constexpr const char* DefaultExpiry = "7d";

// The whole text must be the number: "5x" stops before the end and is refused, as are an empty
// text, a leading space or plus sign, and a value too large for int.
bool WholeNumber(const std::string& Text, int& Value) {
  auto [End, Ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return Ec == std::errc() && End == Text.data() + Text.size();
}

} // namespace

bool TakeLinkOption(const std::string& Name, const std::function<std::string()>& TakeValue,
                    const std::function<void()>& NoValue, TLinkCommand& Link) {
  // An action can be set once: a second one is refused even when it repeats the first, so a later
  // subject cannot silently replace an earlier one.
  auto SetAction = [&](TLinkCommand::TAction Action) {
    if (Link.Action != TLinkCommand::None) throw ECommandLineError(SOneMode.Text());
    Link.Action = Action;
  };
  if (Name == "--make-link" || Name == "--revoke-link") {
    SetAction(Name == "--make-link" ? TLinkCommand::Make : TLinkCommand::Revoke);
    Link.Subject = TakeValue();
    if (Link.Subject.empty()) throw ECommandLineError(FormatText(SMissingValue, Name.c_str()));
  } else if (Name == "--list-links") {
    NoValue();
    SetAction(TLinkCommand::List);
  } else if (Name == "--expires") {
    Link.Expires = TakeValue();
    // Parsed here only to refuse a bad text early. The text itself is kept, and RunLinkCommand
    // works out the time from it again.
    if (!ParseLinkExpiry(*Link.Expires, int64_t(std::time(nullptr))))
      throw ECommandLineError("--expires: «" + *Link.Expires +
                              "» no es 1h, 1d, 7d, 30d ni una fecha AAAA-MM-DD que no haya pasado.");
    // Recorded rather than refused, because --make-link may still follow: "--expires 1d
    // --make-link docs" is valid.
    Link.MakeOnly.push_back(Name);
  } else if (Name == "--max-downloads") {
    const std::string Text = TakeValue();
    int Value = 0;
    if (!WholeNumber(Text, Value) || Value < 1)
      throw ECommandLineError("--max-downloads: «" + Text + "» no es un número entero mayor que 0.");
    Link.MaxDownloads = Value;
    Link.MakeOnly.push_back(Name);
  } else if (Name == "--upload-only") {
    NoValue();
    Link.UploadOnly = true;
    Link.MakeOnly.push_back(Name);
  } else {
    return false;
  }
  return true;
}

void CheckLinkCommand(const TLinkCommand& Link) {
  // Names the first misplaced option in the order given. With no action at all these options are
  // refused too, not just beside --list-links or --revoke-link.
  if (Link.Action != TLinkCommand::Make && !Link.MakeOnly.empty())
    throw ECommandLineError(Link.MakeOnly.front() + " solo vale con --make-link.");
}

int RunLinkCommand(const std::string& SettingsFile, const TLinkCommand& Link) {
  TProgramSettings Program(AppFolder(), SettingsFile);
  TSettingsFile& Settings = Program.File();
  const int64_t Now = int64_t(std::time(nullptr));
  switch (Link.Action) {
    case TLinkCommand::Make: {
      const TServerSettings Values = Program.Load();
      // Needs a text that TakeLinkOption has accepted, since the result is dereferenced directly;
      // DefaultExpiry covers a missing one.
      const int64_t Expires = *ParseLinkExpiry(Link.Expires.value_or(DefaultExpiry), Now);
      TNewLink New;
      try {
        New = MakeShareLink(Settings, Values.RootFolder, Link.Subject,
                            Link.UploadOnly ? TLinkKind::UploadOnly : TLinkKind::ReadOnly, Expires,
                            Link.MaxDownloads.value_or(0));
      } catch (const ELinkError& E) {
        PrintLine(STDERR_FILENO, E.what());
        return ExitFailure;
      }
      const std::string Address = LinkAddress(New.Token, New.Link);
      PrintLine(STDOUT_FILENO, Address);
      if (Link.Port) {
        std::vector<std::string> Urls = NetworkAddressUrls(*Link.Port, /*IPv6=*/false);
        Urls.push_back(LoopbackUrl(*Link.Port));
        for (std::string Url : Urls) {
          if (Values.Https && Url.starts_with("http://")) Url = "https" + Url.substr(4);
          while (Url.ends_with('/')) Url.pop_back();
          PrintLine(STDOUT_FILENO, Url + Address);
        }
      }
      std::string About = "Enlace " + New.Link.Id + ": " + LinkKindText(New.Link.Kind) + ", caduca el " +
                          LinkTimeText(New.Link.Expires);
      if (New.Link.MaxDownloads > 0) About += ", " + std::to_string(New.Link.MaxDownloads) + " descargas como mucho";
      PrintLine(STDERR_FILENO, About + ". Guarde la dirección: no se vuelve a mostrar.");
      return ExitOk;
    }
    case TLinkCommand::List: {
      const std::string Counts = LinkCountsFile(Settings.FileName());
      for (const TShareLink& L : ReadShareLinks(Settings)) {
        // Download counts come from a file of their own, found through the settings file's name,
        // and the link's state is judged from that count and the one Now taken at the start.
        const int Downloads = DownloadsOf(Counts, L.Id);
        std::string Line = L.Id + "  " + LinkKindText(L.Kind) + "  " + LinkStateText(LinkStateOf(L, Downloads, Now)) +
                           "  caduca " + LinkTimeText(L.Expires) + "  descargas " + std::to_string(Downloads);
        if (L.MaxDownloads > 0) Line += " de " + std::to_string(L.MaxDownloads);
        PrintLine(STDOUT_FILENO, Line + "  " + L.Path);
      }
      return ExitOk;
    }
    case TLinkCommand::Revoke:
      if (!RevokeShareLink(Settings, Link.Subject)) {
        PrintLine(STDERR_FILENO, "No hay ningún enlace " + Link.Subject + ".");
        return ExitFailure;
      }
      PrintLine(STDOUT_FILENO, "Enlace " + Link.Subject + " retirado.");
      return ExitOk;
    case TLinkCommand::None:
      break;
  }
  // Reached only when no link action was set, which counts as wrong usage.
  return ExitUsage;
}
