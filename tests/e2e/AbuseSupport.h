// Helpers for the fault and abuse tests of the headless server: the server process's
// resource levels, idle and half-finished loopback connections, sparse files and answers
// read with a limit. Test threads only; every wait has a limit. Builds on E2ESupport.h.
#pragma once

#include "E2ESupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace abuse {

using namespace std::chrono_literals;
using e2e::THeadless;
using e2e::THttpAnswer;

using TClock = std::chrono::steady_clock;

inline double SecondsSince(TClock::time_point Start) {
  return std::chrono::duration<double>(TClock::now() - Start).count();
}

/// A figure for the report: on standard output and in the test's XML properties.
inline void Figure(const std::string& Name, const std::string& Value) {
  std::cout << "[ figure   ] " << Name << ": " << Value << std::endl;
  ::testing::Test::RecordProperty(Name, Value);
}

/// A sanitizer build (the binary under test is built alike) keeps freed memory in quarantine
/// and shadow memory beside it: its resident memory says nothing about ours.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SanitizedBuild = true;
#else
inline constexpr bool SanitizedBuild = false;
#endif

using testsupport::ExitedCleanly;

/// Descriptors, threads and resident memory of a process.
struct TLevels {
  int Fds = -1;
  int Threads = -1;
  long RssKiB = -1;
  std::string Text() const {
    return std::to_string(Fds) + " descriptors, " + std::to_string(Threads) + " threads, " + std::to_string(RssKiB) +
           " KiB resident";
  }
};

inline TLevels LevelsOf(pid_t Pid) {
  return {testsupport::OpenFdCount(Pid), testsupport::ThreadCount(Pid), testsupport::ResidentKiB(Pid)};
}

/// A field of /proc/PID/status in KiB (VmHWM: the peak of resident memory); -1 when missing.
inline long StatusKiB(pid_t Pid, const std::string& Field) {
  std::ifstream F("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(F, Line))
    if (Line.rfind(Field + ":", 0) == 0) return std::atol(Line.c_str() + Field.size() + 1);
  return -1;
}

/// Waits until descriptors and threads are back at or below `Base` (pooled threads wait about
/// 2 s for work before they end); the levels seen last.
inline TLevels WaitForLevels(pid_t Pid, const TLevels& Base, std::chrono::milliseconds Limit = 30s) {
  TLevels Now;
  testsupport::WaitUntil(
      [&] {
        Now = LevelsOf(Pid);
        return Now.Fds <= Base.Fds && Now.Threads <= Base.Threads;
      },
      Limit);
  return Now;
}

/// Waits until the process holds at least `Fds` descriptors (connections accepted).
inline bool WaitForDescriptors(pid_t Pid, int Fds, std::chrono::milliseconds Limit = 60s) {
  return testsupport::WaitUntil([&] { return testsupport::OpenFdCount(Pid) >= Fds; }, Limit);
}

/// Lifts this process's descriptor limit to its hard limit; children started later inherit it.
inline rlim_t RaiseDescriptorLimit() {
  rlimit L{};
  ::getrlimit(RLIMIT_NOFILE, &L);
  if (L.rlim_cur < L.rlim_max) {
    L.rlim_cur = L.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &L);
  }
  ::getrlimit(RLIMIT_NOFILE, &L);
  return L.rlim_cur;
}

/// A file of `Size` bytes that takes no room on disk but for `Tail`, written at its end.
inline void MakeSparseFile(const std::filesystem::path& Path, int64_t Size, const std::string& Tail) {
  int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(Fd, 0) << Path;
  ASSERT_EQ(::ftruncate(Fd, Size), 0);
  ASSERT_EQ(::pwrite(Fd, Tail.data(), Tail.size(), Size - int64_t(Tail.size())), ssize_t(Tail.size()));
  ::close(Fd);
}

/// A blocking connection to 127.0.0.1:Port, from another loopback address when `From` is
/// not 0 (the client's address the server sees); -1 when refused.
inline int Connect(uint16_t Port, uint32_t From = 0) {
  int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (S < 0) return -1;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  if (From != 0) {
    A.sin_addr.s_addr = htonl(From);
    if (::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
      ::close(S);
      return -1;
    }
  }
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    ::close(S);
    return -1;
  }
  return S;
}

/// As Connect, from the loopback address ASource (127.x.y.z): the server caps connections
/// per client address, and a load of many connections comes from many addresses.
inline int ConnectFrom(uint16_t Port, const std::string& ASource) {
  int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (S < 0) return -1;
  sockaddr_in From{}, To{};
  From.sin_family = To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, ASource.c_str(), &From.sin_addr) != 1 ||
      ::bind(S, reinterpret_cast<sockaddr*>(&From), sizeof From) != 0 ||
      ::connect(S, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) {
    ::close(S);
    return -1;
  }
  return S;
}

/// The loopback address of the Ith of many connections, 100 to an address (the server
/// holds up to 128 from one).
inline std::string SpreadSource(int I) {
  return "127.0." + std::to_string(1 + I / 100 / 250) + "." + std::to_string(1 + I / 100 % 250);
}

/// Closes with SO_LINGER 0, so the peer sees a reset.
inline void ResetClose(int S) {
  linger L{1, 0};
  ::setsockopt(S, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  ::close(S);
}

/// Connections held open by the test; closed (or reset) together.
class TConnections {
public:
  ~TConnections() { CloseAll(); }
  /// Opens up to `Count` idle connections; how many it got.
  int Open(uint16_t Port, int Count) {
    int Got = 0;
    for (int I = 0; I < Count; ++I) {
      int S = Connect(Port);
      if (S < 0) continue;
      Sockets.push_back(S);
      ++Got;
    }
    return Got;
  }
  /// The same, a few at a time, each few accepted by the server (process `Pid`) before the
  /// next: the listen queue holds only 15, and a connection beyond it waits a second or more
  /// for its retry. `Spread`: from many loopback addresses (SpreadSource).
  int OpenAccepted(uint16_t Port, int Count, pid_t Pid, bool Spread = false) {
    const int Before = testsupport::OpenFdCount(Pid);
    int Got = 0;
    while (Got < Count) {
      int Batch = std::min(8, Count - Got);
      for (int I = 0; I < Batch; ++I) {
        int S = Spread ? ConnectFrom(Port, SpreadSource(Got)) : Connect(Port);
        if (S < 0) return Got;
        Sockets.push_back(S);
        ++Got;
      }
      if (!WaitForDescriptors(Pid, Before + Got, 10s)) return Got;
    }
    return Got;
  }
  void Add(int S) { Sockets.push_back(S); }
  size_t Size() const { return Sockets.size(); }
  const std::vector<int>& All() const { return Sockets; }
  /// How many the peer has closed (a read gives 0 or a reset) within `Limit` altogether.
  int CountClosedByPeer(std::chrono::milliseconds Limit) {
    auto End = TClock::now() + Limit;
    int Closed = 0;
    char Buf[65536];
    for (int S : Sockets) {
      for (;;) {
        auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - TClock::now()).count();
        pollfd P{S, POLLIN, 0};
        if (::poll(&P, 1, int(std::max<long long>(Left, 0))) <= 0) break;
        ssize_t N = ::recv(S, Buf, sizeof Buf, 0);
        if (N > 0) continue;  // the rest of an answer cut short
        if (N == 0 || errno == ECONNRESET) ++Closed;
        break;
      }
    }
    return Closed;
  }
  void CloseAll(bool Reset = false) {
    for (int S : Sockets) Reset ? ResetClose(S) : (void)::close(S);
    Sockets.clear();
  }

private:
  std::vector<int> Sockets;
};

/// One request on a fresh connection, the answer read until the server closes (at most
/// `TimeoutMs` between pieces); Status 0 when nothing came.
inline THttpAnswer Ask(uint16_t Port, const std::string& Request, std::string* Raw = nullptr, int TimeoutMs = 10000) {
  testsupport::LoopbackClient C;
  C.TimeoutMs = TimeoutMs;
  if (!C.Connect(Port)) return {};
  try {
    C.Send(Request);
  } catch (const std::exception&) {
    // The server may close at once on a request it refuses; read what it sent.
  }
  std::string Answer = C.ReceiveAll();
  if (Raw) *Raw = Answer;
  return e2e::ParseAnswer(Answer);
}

inline THttpAnswer Get(uint16_t Port, const std::string& Target, const std::string& ExtraHeaders = "") {
  return Ask(Port, "GET " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ExtraHeaders + "\r\n");
}

/// A GET from another loopback address (127.0.0.2, ...) to 127.0.0.1:Port, the answer read
/// until the server closes (at most 10 s between pieces); Status 0 when nothing came.
inline THttpAnswer GetFrom(const std::string& Source, uint16_t Port, const std::string& Target,
                           const std::string& ExtraHeaders = "") {
  return e2e::ParseAnswer(
      testsupport::RequestFrom(Source, Port, "GET " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ExtraHeaders + "\r\n"));
}

using testsupport::Base64;
using testsupport::BasicAuth;

/// The full path of a program found on PATH; empty when there is none.
inline std::string FindProgram(const std::string& Name) {
  const char* Path = std::getenv("PATH");
  std::string Dirs = Path ? Path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t Start = 0; Start <= Dirs.size();) {
    size_t End = Dirs.find(':', Start);
    if (End == std::string::npos) End = Dirs.size();
    std::string Candidate = Dirs.substr(Start, End - Start) + "/" + Name;
    if (End > Start && ::access(Candidate.c_str(), X_OK) == 0) return Candidate;
    Start = End + 1;
  }
  return {};
}

/// Starts `tarvelo --headless` of `S` (its settings and root) on a given port, as a restart
/// after a stop does; true once it accepts connections.
inline bool StartOnPort(THeadless& S, uint16_t Port) {
  S.Port = Port;
  std::vector<std::string> Argv{e2e::TarveloExe(), "--headless", "--settings", S.Settings(), "--port",
                                std::to_string(Port)};
  if (S.GiveRoot) Argv.insert(Argv.end(), {"--root", S.Root.Str()});
  S.Child = std::make_unique<e2e::TChild>();
  if (!S.Child->Start(Argv)) return false;
  return testsupport::WaitUntil(
             [&] { return !S.Child->Running() || S.Child->Out().find(S.LoopbackLine()) != std::string::npos; },
             20s) &&
         S.Child->Running();
}

} // namespace abuse
