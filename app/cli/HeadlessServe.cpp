#include "HeadlessServe.h"

#include "AppFolder.h"
#include "HttpsSetup.h"
#include "AppTexts.h"
#include "CliTexts.h"
#include "CommandLine.h"
#include "LineOutput.h"
#include "ProgramSettings.h"
#include "QrCode.h"
#include "ServerSession.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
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

/// A descriptor closed with its owner.
struct TFd {
  int Fd;
  explicit TFd(int AFd) : Fd(AFd) {}
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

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

THttpsChoice ChooseHttps(const THeadlessOptions& Options, TProgramSettings& Settings) {
  THttpsSetup Setup(Settings.File());
  THttpsChoice Choice;
  Choice.Wanted = Options.TlsCert || Options.Https || Setup.Https();
  if (!Choice.Wanted) return Choice;
  TTlsPair OneRun;
  if (Options.TlsCert) OneRun = {*Options.TlsCert, Options.TlsKey.value_or("")};
  Choice.Certificate = Setup.Prepare(OneRun);
  return Choice;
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
  TServerSession Session;
  TServerState& State = Session.State();
  State.ListDirectories = Settings.ListDirectories();
  State.RestrictUsers = Settings.RestrictUsers();
  State.HistoryOn = Settings.History();
  Session.Users().LoadUsers(Settings.File());

  if (Options.TlsCert.has_value() != Options.TlsKey.has_value()) {
    PrintLine(STDERR_FILENO, Format(STlsHalfPair.Text().c_str(), Options.TlsCert ? "--tls-key" : "--tls-cert"));
    return ExitFailure;
  }
  THttpsChoice Https = ChooseHttps(Options, Settings);
  if (Https.Wanted && !Https.Certificate) {
    PrintLine(STDERR_FILENO, Format(SHttpsRefused.Text().c_str(), ErrorText(Https.Certificate.Error).c_str()));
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

  TStartResult Started =
      Session.Start(Options.Root ? *Options.Root : Settings.RootFolder(), Options.Port, Https.Certificate.Context);
  if (!Started) {
    PrintLine(STDERR_FILENO, Started.Text());
    if (Started.Kind == TStartResult::PortBusy && Options.Port < 1024 && Started.Errno == EACCES)
      PrintLine(STDERR_FILENO, Format(SPortNeedsRight.Text().c_str(), ExecutablePath().c_str()));
    return ExitFailure;
  }

  Output.Push(Format(SServing.Text().c_str(), State.RootFolder().c_str(), Options.Port));
  Output.Push(SOpenAt.Text());
  const std::vector<std::string> Urls = Session.Urls();
  for (const std::string& Url : Urls) Output.Push("  " + Url);
  if (Https.Wanted) {
    Output.Push(Format(SFingerprint.Text().c_str(), Https.Certificate.Fingerprint.c_str()));
    Output.Push(Format((Https.Certificate.Made ? SMadeCertificate : SGivenCertificate).Text().c_str(),
                       Https.Certificate.Files.CertFile.c_str()));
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
  WriteUntilStopped(Output, Signals.Fd);

  // The stop is under way; a second signal ends the program at once.
  signalfd_siginfo Taken;
  (void)!::read(Signals.Fd, &Taken, sizeof Taken);
  ::pthread_sigmask(SIG_UNBLOCK, &Stop, nullptr);
  Session.Stop();
  Output.Push(SStopped.Text());
  Output.Drain(std::chrono::seconds(2));
  return ExitOk;
}
