#include "HeadlessServe.h"

#include "AnnounceLines.h"
#include "AppFolder.h"
#include "IdCustomHTTPServer.h"
#include "ServerAddresses.h"
#include "HistoryModel.h"
#include "HttpsSetup.h"
#include "AppTexts.h"
#include "CliTexts.h"
#include "CommandLine.h"
#include "LineOutput.h"
#include "OwnedFd.h"
#include "ProgramSettings.h"
#include "QrCode.h"
#include "ServerSession.h"
#include "ServiceNotify.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

bool IsAnyAddress(const std::string& Address);

/// Fills descriptors 0 to 2 when the program was started without them, so that no socket
/// the server opens ever takes the number of standard output.
void KeepStandardDescriptors() {
  for (int Fd = 0; Fd <= 2; ++Fd)
    if (::fcntl(Fd, F_GETFD) < 0 && errno == EBADF) {
      int Null = ::open("/dev/null", O_RDWR);
      if (Null >= 0 && Null != Fd) {
        ::dup2(Null, Fd);
        ::close(Null);
      }
    }
}

std::string ExecutablePath() {
  std::error_code Ec;
  auto P = std::filesystem::read_symlink("/proc/self/exe", Ec);
  return Ec ? std::string("tarvelo") : P.string();
}

/// Writes the queued lines until a stop signal arrives. Lines wait a moment before they are
/// written, so that under load one wake-up writes many of them instead of one per request.
void WriteUntilStopped(TLineOutput& Output, int Signals) {
  constexpr std::chrono::milliseconds Gather{20};
  std::optional<std::chrono::steady_clock::time_point> WriteAt;
  for (;;) {
    int Timeout = -1;
    bool Writing = false;
    if (Output.Pending()) {
      const auto Now = std::chrono::steady_clock::now();
      if (!WriteAt) WriteAt = Now + Gather;
      Writing = Now >= *WriteAt;
      if (!Writing) Timeout = int(std::chrono::ceil<std::chrono::milliseconds>(*WriteAt - Now).count());
    } else {
      WriteAt.reset();
    }
    pollfd Fds[3] = {{Signals, POLLIN, 0}, {Output.WakeFd(), POLLIN, 0}, {Output.OutputFd(), POLLOUT, 0}};
    int R = ::poll(Fds, Writing ? 3 : 2, Timeout);
    if (R < 0 && errno == EINTR) continue;
    if (R < 0 || Fds[0].revents) return;
    if (Fds[1].revents) Output.TakeWake();
    if (Writing && Fds[2].revents) Output.WriteSome();
  }
}

/// The certificate of a start over TLS, or a failure to report.
struct THttpsChoice {
  bool Wanted = false;
  THttpsCertificate Certificate;
};

THttpsChoice ChooseHttps(const TServerSettings& Run, TProgramSettings& Settings) {
  THttpsChoice Choice;
  Choice.Wanted = Run.Https;
  if (Choice.Wanted) Choice.Certificate = THttpsSetup(Settings.File()).Prepare(Run.ChosenPair);
  return Choice;
}

/// The stored settings with the options of this run over them; nothing is written back.
TServerSettings RunSettings(const THeadlessOptions& Options, TProgramSettings& Settings) {
  TServerSettings Run = Settings.Load();
  if (Options.Root) Run.RootFolder = *Options.Root;
  Run.ListDirectories = Options.ListDirectories.value_or(Run.ListDirectories);
  Run.RestrictUsers = Options.RestrictUsers.value_or(Run.RestrictUsers);
  Run.OpenRead = Options.OpenRead.value_or(Run.OpenRead);
  Run.AllowUploads = Options.AllowUploads || Run.AllowUploads;
  Run.AllowedHosts.insert(Run.AllowedHosts.end(), Options.AllowedHosts.begin(), Options.AllowedHosts.end());
  Run.ServeHidden = Options.ServeHidden || Run.ServeHidden;
  Run.AllowWrites = Options.AllowWrites || Run.AllowWrites;
  Run.Https = Options.TlsCert || Options.Https || Run.Https;
  if (Options.TlsCert) Run.ChosenPair = {*Options.TlsCert, Options.TlsKey.value_or("")};
  // One address listened on: the announcement would send clients to the others too.
  Run.Announce = Run.Announce && !Options.NoAnnounce && (!Options.Bind || IsAnyAddress(*Options.Bind));
  return Run;
}

void PushQrCode(TLineOutput& Output, const std::string& Url) {
  const TQrTerminalStyle Style = LocaleIsUtf8() ? TQrTerminalStyle::HalfBlocks : TQrTerminalStyle::Ascii;
  const std::string Text = QrTerminalText(TQrCode::Encode(Url), Style);
  for (size_t Begin = 0; Begin < Text.size();) {
    size_t End = Text.find('\n', Begin);
    if (End == std::string::npos) End = Text.size();
    Output.Push(Text.substr(Begin, End - Begin));
    Begin = End + 1;
  }
}

/// Milliseconds from the environment variable AName, when it holds a positive whole number.
std::optional<int> MillisecondsFromEnvironment(const char* AName) {
  const char* Given = std::getenv(AName);
  if (!Given || !*Given) return std::nullopt;
  char* End = nullptr;
  const long long Ms = std::strtoll(Given, &End, 10);
  if (*End != '\0' || Ms <= 0 || Ms > INT_MAX) return std::nullopt;
  return int(Ms);
}

/// The read and write limits of a run: 60 s unless the environment shortens them, as the
/// tests of the real binary do to see a slow client cut without waiting a minute.
void ApplyTimeLimits(TServerSession& Session) {
  if (auto Ms = MillisecondsFromEnvironment("TARVELO_REQUEST_TIMEOUT_MS")) Session.Servidor().RequestTimeoutMs = *Ms;
  if (auto Ms = MillisecondsFromEnvironment("TARVELO_WRITE_TIMEOUT_MS")) Session.Servidor().WriteTimeoutMs = *Ms;
}

/// Listening on one address only: the server's bindings are that one socket.
void BindOnly(TServerSession& Session, const std::string& Address, int Port) {
  TIdSocketHandles& Bindings = Session.Servidor().Bindings();
  Bindings.Clear();
  TIdSocketHandle& Binding = Bindings.Add();
  Binding.SetIPVersion(Address.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
  Binding.IP = Address;
  Binding.Port = Port;
}

bool IsAnyAddress(const std::string& Address) {
  unsigned char Bytes[sizeof(in6_addr)] = {};
  const bool V6 = Address.find(':') != std::string::npos;
  if (::inet_pton(V6 ? AF_INET6 : AF_INET, Address.c_str(), Bytes) != 1) return false;
  return std::all_of(Bytes, Bytes + (V6 ? 16 : 4), [](unsigned char B) { return B == 0; });
}

/// The addresses to open: every one of the machine's, or the one address listened on.
std::vector<std::string> ServedUrls(const TServerSession& Session, const std::optional<std::string>& Bind) {
  std::vector<std::string> Urls = Session.Urls();
  if (!Bind) return Urls;
  // "http://..." becomes "https://...", appended behind the scheme rather than inserted into it.
  auto Secured = [&Session](const std::string& Url) {
    if (!Session.Secure()) return Url;
    std::string Made("https");
    return Made.append(Url, 4);
  };
  if (!IsAnyAddress(*Bind)) return {Secured(AddressUrl(*Bind, Session.Port()))};
  // An IPv4 socket alone already makes the session list no IPv6 address; an IPv6 one alone
  // cannot be reached on the IPv4 ones.
  if (Bind->find(':') == std::string::npos) return Urls;
  std::erase_if(Urls, [](const std::string& Url) { return Url.find('[') == std::string::npos; });
  Urls.push_back(Secured(AddressUrl("::1", Session.Port())));
  return Urls;
}

/// Why the root folder was refused, and how to serve one. Paths escaped: a line break in a
/// folder's name would forge a line of its own.
void ReportRootFolder(const std::string& Root, bool Stored, const std::string& SettingsFile,
                      const std::string& GivenSettingsFile) {
  std::error_code Ec;
  const auto Status = std::filesystem::status(Root, Ec);
  if (Root.empty())
    PrintLine(STDERR_FILENO, SRootEmpty.Text());
  else if (std::filesystem::exists(Status))
    PrintLine(STDERR_FILENO, FormatText(SRootNotFolder, EscapeControls(Root)));
  else if (Ec && Ec != std::errc::no_such_file_or_directory)
    PrintLine(STDERR_FILENO, FormatText(SRootUnreadable, EscapeControls(Root), Ec.message()));
  else
    PrintLine(STDERR_FILENO, FormatText(SRootMissing, EscapeControls(Root)));
  if (Stored) PrintLine(STDERR_FILENO, FormatText(SRootStored, EscapeControls(SettingsFile)));
  PrintLine(STDERR_FILENO, FormatText(SServeHint, ProgramCommand(GivenSettingsFile)));
}

/// Why the port could not be listened on: the cause the system gave.
void ReportBindFailure(const TStartResult& Started, int Port, const std::optional<std::string>& Bind) {
  switch (Started.Errno) {
    case EADDRINUSE:
      PrintLine(STDERR_FILENO, FormatText(SPortInUse, Port));
      break;
    case EACCES:
    case EPERM:
      if (Port < 1024) {
        PrintLine(STDERR_FILENO, FormatText(SPortNeedsRight, Port));
        PrintLine(STDERR_FILENO, FormatText(SPortRightHint, ExecutablePath().c_str()));
        break;
      }
      [[fallthrough]];
    default:
      if (Started.Errno == EADDRNOTAVAIL && Bind)
        PrintLine(STDERR_FILENO, FormatText(SAddressNotHere, Bind->c_str(), Port));
      else if (Started.Errno != 0)
        PrintLine(STDERR_FILENO, FormatText(SBindFailed, Port, std::strerror(Started.Errno)));
      else
        PrintLine(STDERR_FILENO, Started.Text());
  }
}

/// The users of the table who may add or change something somewhere: by their rules, or
/// by the switches for those without rules.
int WritingUsers(TServerState& State) {
  const auto Rules = State.Rules();
  const auto Serving = State.Serving();
  int Count = 0;
  for (const std::string& Name : State.Users.UserNames()) {
    const auto* Own = Rules->Of(Name);
    bool Writes = !Own && (Serving->AllowUploads || Serving->AllowWrites);
    if (Own)
      for (const TFolderRule& R : *Own) Writes = Writes || R.Right >= TRight::Upload;
    Count += Writes ? 1 : 0;
  }
  return Count;
}

/// What this run serves and how, before the addresses.
void PushStartLines(TLineOutput& Output, const TServerSession& Session, TServerState& State,
                    const THeadlessOptions& Options, int Users) {
  const bool Secure = Session.Secure();
  // A folder's name may hold a line break: shown raw, it would forge a line of its own.
  Output.Push(FormatText(SServing, EscapeControls(State.RootFolder()), Options.Port));
  Output.Push(FormatText(SProtocolLine, Secure ? "HTTPS" : "HTTP"));
  Output.Push(FormatText(SListingLine, (State.Serving()->ListDirectories ? SYes : SNo).Text().c_str()));
  const TAccessMode Mode = State.AccessMode();
  if (Mode == TAccessMode::OpenRead)
    Output.Push(SAccessOpenRead.Text());
  else if (Mode == TAccessMode::Open)
    Output.Push(SAccessOpen.Text());
  else if (Users == 1)
    Output.Push(SAccessRestrictedOne.Text());
  else
    Output.Push(FormatText(SAccessRestricted, Users));
  Output.Push(FormatText(SUploadsLine, (State.Serving()->AllowUploads ? SYes : SNo).Text().c_str()));
  Output.Push(FormatText(SHiddenLine, (State.Serving()->ServeHidden ? SYes : SNo).Text().c_str()));
  Output.Push(FormatText(SWritesLine, (State.Serving()->AllowWrites ? SYes : SNo).Text().c_str()));
  if (Mode == TAccessMode::OpenRead || !State.Rules()->Empty())
    Output.Push(FormatText(SWritersLine, WritingUsers(State), Users));
  if (Options.Bind) Output.Push(FormatText(SListenOn, EscapeControls(*Options.Bind)));
  if (State.RestrictUsers && !Secure) Output.Push(SPlainPasswords.Text());
  if (State.RestrictUsers && Users == 0) Output.Push(FormatText(SNoUsers, ProgramCommand(Options.SettingsFile)));
  if (Mode == TAccessMode::Open && State.Serving()->AllowWrites) Output.Push(SOpenWrites.Text());
}

} // namespace

bool LocaleIsUtf8() {
  for (const char* Name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* Value = std::getenv(Name);
    if (!Value || !*Value) continue;
    std::string Locale(Value);
    std::transform(Locale.begin(), Locale.end(), Locale.begin(), [](unsigned char C) { return char(std::tolower(C)); });
    return Locale.find("utf-8") != std::string::npos || Locale.find("utf8") != std::string::npos;
  }
  return false;
}

int ServeHeadless(const THeadlessOptions& Options) {
  KeepStandardDescriptors();
  TProgramSettings Settings(AppFolder(), Options.SettingsFile);
  // Before the session, so it outlives every connection thread that writes to it.
  TLineOutput Output(STDOUT_FILENO);
  // Before the session too: the announcing thread tells it until the session stops.
  TAnnounceLines AnnounceLines(Output);
  TServerSession Session;
  AnnounceLines.Follow(Session.Announcement());
  TServerState& State = Session.State();
  const TServerSettings Run = RunSettings(Options, Settings);
  Session.Apply(Run, Settings);
  for (const std::string& Warning : Session.RuleWarnings()) PrintLine(STDERR_FILENO, Warning);

  if (Options.TlsCert.has_value() != Options.TlsKey.has_value()) {
    PrintLine(STDERR_FILENO, FormatText(STlsHalfPair, Options.TlsCert ? "--tls-key" : "--tls-cert"));
    return ExitFailure;
  }
  // The root folder first: no certificate is made or judged for a server that cannot start.
  if (!Session.TakeRootFolder(Run.RootFolder)) {
    ReportRootFolder(Run.RootFolder, !Options.Root, Settings.FileName(), Options.SettingsFile);
    return ExitFailure;
  }
  THttpsChoice Https = ChooseHttps(Run, Settings);
  if (Https.Wanted && !Https.Certificate) {
    PrintLine(STDERR_FILENO, FormatText(SHttpsRefused, ErrorText(Https.Certificate.Error).c_str()));
    return ExitFailure;
  }

  State.HistorySink = [&Output](const std::string& HistoryLine) { Output.Push(HistoryLine); };

  // Every thread started from here on inherits the mask: the signals wait in the descriptor
  // for the loop, and stopping runs on this thread like the window's switch.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t Stop;
  sigemptyset(&Stop);
  sigaddset(&Stop, SIGINT);
  sigaddset(&Stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &Stop, nullptr);
  TFd Signals(::signalfd(-1, &Stop, SFD_NONBLOCK | SFD_CLOEXEC));
  if (Signals.Fd < 0 || Output.WakeFd() < 0) throw Exception(ErrorText(std::strerror(errno)));

  const std::string& Root = Run.RootFolder;
  if (Options.Bind) BindOnly(Session, *Options.Bind, Options.Port);
  ApplyTimeLimits(Session);
  TStartResult Started = Session.Start(Root, Options.Port, Https.Certificate.Context);
  if (Started.Kind == TStartResult::RootWrong) {
    ReportRootFolder(Root, !Options.Root, Settings.FileName(), Options.SettingsFile);
    return ExitFailure;
  }
  if (!Started) {
    ReportBindFailure(Started, Options.Port, Options.Bind);
    return ExitFailure;
  }

  // A moment for the daemon's first answer, so the addresses can lead with the machine's
  // ".local" name; serving has begun already.
  if (Run.Announce) Session.Announcement().WaitFirstAnswer(std::chrono::milliseconds(1500));
  PushStartLines(Output, Session, State, Options, Session.Users().Count());
  if (Run.Announce) AnnounceLines.Begin(Session.Announcement());
  Output.Push(SOpenAt.Text());
  const std::vector<std::string> Urls = ServedUrls(Session, Options.Bind);
  for (const std::string& Url : Urls) Output.Push("  " + Url);
  Output.Push(SFileManagerAt.Text());
  for (const std::string& Url : Urls) Output.Push("  " + FileManagerUrl(Url));
  if (Https.Wanted) {
    Output.Push(FormatText(SFingerprint, Https.Certificate.Fingerprint.c_str()));
    Output.Push(FormatText(Https.Certificate.Made ? SMadeCertificate : SGivenCertificate,
                           EscapeControls(Https.Certificate.Files.CertFile)));
  }
  if (Options.Qr && !Urls.empty()) {
    try {
      // The first address is a network one when there is any: the one a phone can open.
      PushQrCode(Output, Urls.front());
    } catch (const std::exception& E) {
      PrintLine(STDERR_FILENO, ErrorText(E.what()));
    }
  }
  Output.Push(SStopHint.Text());
  NotifyServiceReady(FormatText(SServing, EscapeControls(State.RootFolder()), Session.Port()));
  WriteUntilStopped(Output, Signals.Fd);

  // The stop is under way; a second signal ends the program at once.
  signalfd_siginfo Taken;
  (void)!::read(Signals.Fd, &Taken, sizeof Taken);
  ::pthread_sigmask(SIG_UNBLOCK, &Stop, nullptr);
  NotifyServiceStopping();
  Session.Stop();
  Output.Push(SStopped.Text());
  Output.Drain(std::chrono::seconds(2));
  return ExitOk;
}
