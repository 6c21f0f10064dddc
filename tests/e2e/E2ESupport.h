// Helpers for end-to-end tests of the real tarvelo binary: child processes with their
// output captured, free ports, the headless server in temporary folders, curl answers.
// Loopback only. Every wait has a limit; a child still running at the end is killed.
#pragma once

#include "HttpReply.h"
#include "TestSupport.h"
#include "TlsClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

using testsupport::DriverLines;

/// N bytes of a repeatable random pattern: a file's content no server could guess.
inline std::string RandomBytes(size_t N, unsigned Seed) {
  std::mt19937 Gen(Seed);
  std::string Out(N, '\0');
  for (char& C : Out) C = char(Gen());
  return Out;
}

/// Every name below a folder, hidden ones included, as sorted paths relative to it.
inline std::vector<std::string> TreeBelow(const std::filesystem::path& Folder) {
  std::vector<std::string> Out;
  for (auto& E : std::filesystem::recursive_directory_iterator(Folder))
    Out.push_back(std::filesystem::relative(E.path(), Folder).string());
  std::sort(Out.begin(), Out.end());
  return Out;
}

/// The names, each followed by "|", for one comparison that shows them all.
inline std::string JoinedNames(const std::vector<std::string>& Names) {
  std::string Out;
  for (auto& N : Names) Out += N + "|";
  return Out;
}

/// The user's data folder (a file manager's properties live there) for every program a test
/// starts: one of this test process's own, removed at its end. A test never writes into the
/// data folder of the user who runs it, and never shares one with a test running beside it.
inline const std::string TestDataFolder = [] {
  char Template[] = "/tmp/tarvelo-e2e-data.XXXXXX";
  const char* Made = ::mkdtemp(Template);
  if (!Made) return std::string();
  static const std::string Folder = Made;
  ::setenv("XDG_DATA_HOME", Folder.c_str(), 1);
  // Thumbnails too: the user's own cache is never filled by a test.
  ::setenv("XDG_CACHE_HOME", (Folder + "/cache").c_str(), 1);
  std::atexit([] {
    std::error_code Ec;
    std::filesystem::remove_all(Folder, Ec);
  });
  return Folder;
}();

/// The binary under test; TARVELO_E2E_EXE may name another (an installed one).
inline std::string TarveloExe() {
  const char* Env = std::getenv("TARVELO_E2E_EXE");
  return Env && *Env ? std::string(Env) : std::string(TARVELO_EXE);
}

/// How a child's standard descriptors are set up.
struct TSpawnOptions {
  std::string Input;        // written to standard input, which is then closed
  int StdinFd = -1;         // or this descriptor as standard input (a terminal)
  bool ReadStdout = true;   // false: a pipe that nobody reads, as a stalled reader
  bool CloseStdout = false; // a pipe whose reading end is closed at once
};

/// One child process. Its output is read on a thread of its own, so the child never waits
/// for the test.
class TChild {
public:
  TChild() = default;
  ~TChild() { Kill(); }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  bool Start(const std::vector<std::string>& Argv, const TSpawnOptions& Options = {}) {
    int In[2] = {-1, -1}, Out[2], Err[2];
    if (Options.StdinFd < 0 && ::pipe2(In, O_CLOEXEC) != 0) return false;
    if (::pipe2(Out, O_CLOEXEC) != 0 || ::pipe2(Err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Options.StdinFd >= 0 ? Options.StdinFd : In[0], 0);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
    posix_spawn_file_actions_adddup2(&Actions, Err[1], 2);
    posix_spawnattr_t Attr;
    posix_spawnattr_init(&Attr);
    // The test's own signal mask and ignored signals are not the child's business.
    sigset_t None, All;
    sigemptyset(&None);
    sigfillset(&All);
    posix_spawnattr_setsigmask(&Attr, &None);
    posix_spawnattr_setsigdefault(&Attr, &All);
    posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> Args;
    for (const auto& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
    Args.push_back(nullptr);
    int Rc = ::posix_spawnp(&ChildPid, Args[0], &Actions, &Attr, Args.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
    if (In[0] >= 0) ::close(In[0]);
    ::close(Out[1]);
    ::close(Err[1]);
    if (Rc != 0) {
      ChildPid = -1;
      if (In[1] >= 0) ::close(In[1]);
      ::close(Out[0]);
      ::close(Err[0]);
      return false;
    }
    if (In[1] >= 0) {
      const std::string& Text = Options.Input;
      for (size_t Done = 0; Done < Text.size();) {
        ssize_t N = ::write(In[1], Text.data() + Done, Text.size() - Done);
        if (N <= 0) break;
        Done += size_t(N);
      }
      ::close(In[1]);
    }
    if (Options.CloseStdout) {
      ::close(Out[0]);
      Out[0] = -1;
    }
    StdoutFd = Out[0];
    Reader = std::thread([this, OutFd = Options.ReadStdout ? Out[0] : -1, ErrFd = Err[0]] { ReadOutput(OutFd, ErrFd); });
    StderrFd = Err[0];
    return true;
  }

  pid_t Pid() const { return ChildPid; }
  std::string Out() const {
    std::lock_guard Guard(Lock);
    return OutText;
  }
  std::string Err() const {
    std::lock_guard Guard(Lock);
    return ErrText;
  }
  bool WaitForOut(const std::string& Text, std::chrono::milliseconds Limit = 20s) const {
    return testsupport::WaitUntil([&] { return Out().find(Text) != std::string::npos; }, Limit);
  }
  bool WaitForErr(const std::string& Text, std::chrono::milliseconds Limit = 20s) const {
    return testsupport::WaitUntil([&] { return Err().find(Text) != std::string::npos; }, Limit);
  }

  /// Whether the child is still running (reaps it when it has ended).
  bool Running() {
    if (ChildPid < 0 || Reaped) return false;
    int S = 0;
    if (::waitpid(ChildPid, &S, WNOHANG) == ChildPid) {
      Reaped = true;
      Status = S;
    }
    return !Reaped;
  }
  void Signal(int Sig) {
    if (Running()) ::kill(ChildPid, Sig);
  }
  /// Waits for the end; false when the child still runs after `Limit`. Then the output
  /// is complete (the reader is given a moment for what is still in the pipes).
  bool Wait(std::chrono::milliseconds Limit = 30s) {
    if (ChildPid < 0) return false;
    if (!testsupport::WaitUntil([&] { return !Running(); }, Limit)) return false;
    testsupport::WaitUntil([&] { return ReaderDone.load(); }, 5s);
    return true;
  }
  /// The wait status; valid once Wait returned true.
  int WaitStatus() const { return Status; }

  void Kill() {
    if (Running()) {
      ::kill(ChildPid, SIGKILL);
      ::waitpid(ChildPid, &Status, 0);
      Reaped = true;
    }
    StopReading = true;
    if (Reader.joinable()) Reader.join();
    for (int* Fd : {&StdoutFd, &StderrFd})
      if (*Fd >= 0) {
        ::close(*Fd);
        *Fd = -1;
      }
  }

private:
  void ReadOutput(int OutFd, int ErrFd) {
    std::vector<pollfd> Fds;
    if (OutFd >= 0) Fds.push_back({OutFd, POLLIN, 0});
    if (ErrFd >= 0) Fds.push_back({ErrFd, POLLIN, 0});
    size_t Open = Fds.size();
    char Buffer[65536];
    while (Open > 0 && !StopReading) {
      int R = ::poll(Fds.data(), Fds.size(), 100);
      if (R <= 0) continue;
      for (auto& P : Fds) {
        if (P.fd < 0 || !P.revents) continue;
        ssize_t N = ::read(P.fd, Buffer, sizeof Buffer);
        if (N <= 0) {
          P.fd = -1;  // the descriptor stays open until Kill closes it
          --Open;
          continue;
        }
        std::lock_guard Guard(Lock);
        (P.fd == OutFd ? OutText : ErrText).append(Buffer, size_t(N));
      }
    }
    ReaderDone = true;
  }

  pid_t ChildPid = -1;
  bool Reaped = false;
  int Status = 0;
  int StdoutFd = -1, StderrFd = -1;
  std::thread Reader;
  std::atomic<bool> StopReading{false}, ReaderDone{false};
  mutable std::mutex Lock;  // guards OutText, ErrText
  std::string OutText, ErrText;
};

/// What a finished program left.
struct TRunResult {
  bool Ended = false;  // false: killed after the time limit
  int Status = 0;      // wait status
  std::string Out, Err;
  bool Exited(int Code) const { return Ended && WIFEXITED(Status) && WEXITSTATUS(Status) == Code; }
  std::string Describe() const {
    std::ostringstream S;
    if (!Ended) S << "still running at the limit";
    else if (WIFEXITED(Status)) S << "exit " << WEXITSTATUS(Status);
    else if (WIFSIGNALED(Status)) S << "signal " << WTERMSIG(Status);
    S << "\n--- stdout:\n" << Out << "\n--- stderr:\n" << Err;
    return S.str();
  }
};

/// Runs a program to its end with `Input` on standard input.
inline TRunResult Run(const std::vector<std::string>& Argv, const std::string& Input = {},
                      std::chrono::milliseconds Limit = 60s) {
  TRunResult R;
  TChild C;
  TSpawnOptions Options;
  Options.Input = Input;
  if (!C.Start(Argv, Options)) return R;
  R.Ended = C.Wait(Limit);
  if (!R.Ended) C.Kill();
  R.Status = C.WaitStatus();
  R.Out = C.Out();
  R.Err = C.Err();
  return R;
}

inline TRunResult RunTarvelo(std::vector<std::string> Args, const std::string& Input = {}) {
  Args.insert(Args.begin(), TarveloExe());
  return Run(Args, Input);
}

using testsupport::FreePort;
using testsupport::ReadFile;

inline bool PortAccepts(uint16_t Port) {
  int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool Ok = ::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
  ::close(S);
  return Ok;
}

/// A settings file's text from key=value pairs, in the file's own form.
inline std::string SettingsText(const std::vector<std::pair<std::string, std::string>>& Keys) {
  std::string T = "[httpservercfg]\r\n";
  for (const auto& [K, V] : Keys) T += K + "=" + V + "\r\n";
  return T;
}

inline void WriteFile(const std::filesystem::path& Path, const std::string& Content) {
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Content;
}

/// A shell command's standard output (standard error dropped) and whether it exited with 0.
struct TShell {
  bool Ok = false;
  std::string Out;
};

inline TShell Shell(const std::string& Command) {
  TRunResult R = Run({"sh", "-c", Command + " 2>/dev/null"});
  return {R.Exited(0), R.Out};
}

inline std::string Quote(const std::string& Text) { return "'" + Text + "'"; }

/// A self-signed P-256 pair for localhost and 127.0.0.1 made by openssl; false on failure.
inline bool OpensslPair(const std::string& Cert, const std::string& Key, const std::string& Extra = "-noenc") {
  return Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 " + Extra + " -keyout " + Quote(Key) +
               " -out " + Quote(Cert) + " -days 2 -subj /CN=localhost" +
               " -addext subjectAltName=DNS:localhost,IP:127.0.0.1")
      .Ok;
}

using testsupport::ExitedCleanly;

/// `tarvelo --headless` on a temporary root folder, with a settings file of its own in
/// another temporary folder and a free port; over plain HTTP or, after `ServeOverTls` or
/// with `Https` set for `--https`, over TLS.
class THeadless {
public:
  testsupport::TempDir Root;
  testsupport::TempDir Config;
  uint16_t Port = 0;
  /// false: no --root, the settings file's folder is served.
  bool GiveRoot = true;
  /// The server prints https:// addresses; clients verify against `CaFile`.
  bool Https = false;
  std::string CaFile;
  std::unique_ptr<TChild> Child = std::make_unique<TChild>();
  TChild& Proc() { return *Child; }

  std::string Settings() const { return Config.Str() + "/Tarvelo.ini"; }
  /// The certificate and key made beside the settings file for `--https`.
  std::string MadeCert() const { return Config.Str() + "/tarvelo-cert.pem"; }
  std::string MadeKey() const { return Config.Str() + "/tarvelo-key.pem"; }
  void WriteSettings(const std::vector<std::pair<std::string, std::string>>& Keys) const {
    WriteFile(Settings(), SettingsText(Keys));
  }
  std::string Url(const std::string& Path = "/", const std::string& Host = "127.0.0.1") const {
    return std::string(Https ? "https://" : "http://") + Host + ":" + std::to_string(Port) + Path;
  }
  std::string LoopbackLine() const { return "  " + Url() + "\n"; }

  /// Every later start serves over TLS with a pair made by openssl for this server (given
  /// with --tls-cert/--tls-key, so nothing is stored).
  bool ServeOverTls() {
    const std::string Cert = Keys.Str() + "/server.crt", Key = Keys.Str() + "/server.key";
    if (!OpensslPair(Cert, Key)) return false;
    Https = true;
    CaFile = Cert;
    TlsArgs = {"--tls-cert", Cert, "--tls-key", Key};
    return true;
  }

  /// Starts the server and waits until it accepts connections; another port is tried
  /// when the chosen one was taken in the meantime.
  bool Start(std::vector<std::string> Extra = {}, TSpawnOptions Options = {}) {
    for (int Attempt = 0; Attempt < 5; ++Attempt) {
      Port = FreePort();
      std::vector<std::string> Argv{TarveloExe(), "--headless", "--settings", Settings(), "--port", std::to_string(Port)};
      if (GiveRoot) Argv.insert(Argv.end(), {"--root", Root.Str()});
      Argv.insert(Argv.end(), TlsArgs.begin(), TlsArgs.end());
      Argv.insert(Argv.end(), Extra.begin(), Extra.end());
      Child = std::make_unique<TChild>();
      TChild& C = *Child;
      if (!C.Start(Argv, Options)) return false;
      bool Up = testsupport::WaitUntil(
          [&] {
            if (!C.Running()) return true;
            return Options.ReadStdout && !Options.CloseStdout ? C.Out().find(LoopbackLine()) != std::string::npos
                                                              : PortAccepts(Port);
          },
          30s);
      if (Up && C.Running()) return true;
      C.Wait(5s);
      if (C.Err().find("puerto") == std::string::npos) return false;
    }
    return false;
  }

  /// Sends `Sig` and waits for the end; the wait status, or -1 when it did not end.
  int Stop(int Sig = SIGTERM, std::chrono::milliseconds Limit = 30s) {
    Child->Signal(Sig);
    if (!Child->Wait(Limit)) return -1;
    return Child->WaitStatus();
  }

  /// One request written as given, the whole answer read until the server closes (the
  /// client half-closes after the request: a plain shutdown, or TLS's close_notify).
  std::string Raw(const std::string& Request) const {
    return Https ? testsupport::TlsRawRequest(Port, Request, CaFile) : testsupport::RawRequest(Port, Request);
  }

private:
  testsupport::TempDir Keys;
  std::vector<std::string> TlsArgs;
};

using testsupport::ParseAnswer;
using testsupport::THttpAnswer;

/// curl with the header block in its output; `Args` come after the usual options.
inline THttpAnswer Curl(const std::vector<std::string>& Args, TRunResult* Result = nullptr) {
  std::vector<std::string> Argv{"curl", "--silent", "--show-error", "--include", "--globoff", "--noproxy", "*",
                                "--http1.1", "--max-time", "30"};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  TRunResult R = Run(Argv);
  if (Result) *Result = R;
  return ParseAnswer(R.Out);
}

/// The browser the page tests drive.
inline const char* const ChromiumPath = "/usr/bin/chromium";

/// Opens `Url` in headless Chromium with a fresh profile and returns the DOM once the page's
/// scripts had their time (`Extra` options come before the address).
inline TRunResult ChromiumDumpDom(const std::string& Url, const std::vector<std::string>& Extra = {}) {
  testsupport::TempDir Profile;
  std::vector<std::string> Argv{ChromiumPath, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--disable-extensions", "--user-data-dir=" + Profile.Str(),
                                "--virtual-time-budget=10000", "--dump-dom"};
  Argv.insert(Argv.end(), Extra.begin(), Extra.end());
  Argv.push_back(Url);
  return Run(Argv, {}, std::chrono::seconds(120));
}

/// The text of the element with id="result" in a dumped page, entities of the dump undone.
inline std::string ResultOf(const std::string& Dom) {
  std::smatch M;
  if (!std::regex_search(Dom, M, std::regex("id=\"result\">([^<]*)<"))) return {};
  std::string T = M[1];
  for (auto [From, To] : {std::pair<const char*, const char*>{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
    for (size_t P; (P = T.find(From)) != std::string::npos;) T.replace(P, std::string(From).size(), To);
  return T;
}

/// curl through `S`: verifying against its certificate when it serves over TLS.
inline THttpAnswer Curl(const THeadless& S, std::vector<std::string> Args, TRunResult* Result = nullptr) {
  if (!S.CaFile.empty()) Args.insert(Args.begin(), {"--cacert", S.CaFile});
  return Curl(Args, Result);
}

} // namespace e2e
