/*
 * Gives tests a socket client whose receives are bounded by poll, plus helpers that hold ports,
 * read /proc and manage temporary folders. The client's receive methods share one single-receive
 * function and differ in when they stop and how they report the end. Its Socket is -1 whenever
 * nothing is open, and Close restores that value, so closing twice is harmless. The process counts
 * come from directory listings and status lines under /proc, which ties them to Linux. WaitUntil
 * is the common polling loop, and Blocked is built on it.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

LoopbackClient::LoopbackClient(uint16_t Port, bool IPv6) {
  if (!Connect(Port, IPv6)) throw std::runtime_error("cannot connect to loopback port " + std::to_string(Port));
}

LoopbackClient::~LoopbackClient() { Close(); }

LoopbackClient::LoopbackClient(LoopbackClient&& Other) noexcept : TimeoutMs(Other.TimeoutMs), Socket(Other.Socket) {
  // The source gives up the descriptor, or its destructor would close the socket this object now
  // uses.
  Other.Socket = -1;
}

LoopbackClient& LoopbackClient::operator=(LoopbackClient&& Other) noexcept {
  if (this != &Other) {
    // Closes the connection held so far before its descriptor is overwritten, or it would leak;
    // the self-assignment test keeps this from closing the very socket being moved.
    Close();
    Socket = Other.Socket;
    TimeoutMs = Other.TimeoutMs;
    Other.Socket = -1;
  }
  return *this;
}

bool LoopbackClient::Connect(uint16_t Port, bool IPv6) {
  // A client can be connected again: the earlier connection ends first.
  Close();
  Socket = ::socket(IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Socket < 0) return false;
  int R;
  if (IPv6) {
    sockaddr_in6 A{};
    A.sin6_family = AF_INET6;
    A.sin6_port = htons(Port);
    A.sin6_addr = in6addr_loopback;
    R = ::connect(Socket, reinterpret_cast<sockaddr*>(&A), sizeof A);
  } else {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    R = ::connect(Socket, reinterpret_cast<sockaddr*>(&A), sizeof A);
  }
  if (R != 0) {
    // After a refused connection Socket is back to -1, so Reset, ShutdownWrite and Close do
    // nothing.
    Close();
    return false;
  }
  return true;
}

void LoopbackClient::Send(const std::string& Bytes) {
  size_t Done = 0;
  // The kernel may take fewer bytes than offered, so the loop goes on from Done. An empty string
  // sends nothing.
  while (Done < Bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, and so an exception here,
    // instead of a SIGPIPE that would end the test process.
    ssize_t N = ::send(Socket, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    Done += size_t(N);
  }
}

namespace {
// One receive that waits at most TimeoutMs; -1 on time-out or error, 0 at the end.
ssize_t ReceiveOnce(int Socket, char* Buf, size_t Len, int TimeoutMs) {
  pollfd P{Socket, POLLIN, 0};
  int R;
  // A signal restarts the wait with the full TimeoutMs. With Socket at -1, poll ignores the entry
  // and the call returns -1 after the time-out.
  do R = ::poll(&P, 1, TimeoutMs); while (R < 0 && errno == EINTR);
  if (R <= 0) return -1;
  ssize_t N;
  do N = ::recv(Socket, Buf, Len, 0); while (N < 0 && errno == EINTR);
  return N;
}
} // namespace

std::string LoopbackClient::ReceiveAll() {
  std::string Out;
  char Buf[65536];
  for (;;) {
    // The time-out applies to each receive, not to the whole answer: a peer that keeps sending
    // small pieces can hold this loop longer than TimeoutMs.
    ssize_t N = ReceiveOnce(Socket, Buf, sizeof Buf, TimeoutMs);
    if (N <= 0) break;
    Out.append(Buf, size_t(N));
  }
  return Out;
}

std::string LoopbackClient::ReceiveAll(TEnd& End) {
  std::string Out;
  char Buf[65536];
  for (;;) {
    // A poll that times out leaves errno as it was, so it is cleared first; otherwise an
    // ECONNRESET from an earlier call would make a time-out look like a reset.
    errno = 0;
    ssize_t N = ReceiveOnce(Socket, Buf, sizeof Buf, TimeoutMs);
    if (N == 0) End = TEnd::Closed;
    if (N < 0) End = errno == ECONNRESET ? TEnd::Reset : TEnd::TimedOut;
    if (N <= 0) break;
    Out.append(Buf, size_t(N));
  }
  return Out;
}

std::string LoopbackClient::ReceiveUntil(const std::string& Marker) {
  std::string Out;
  char C;
  // Compares just the tail of Out, and the size test keeps the subtraction from wrapping. An empty
  // marker matches at once and reads nothing.
  while (Out.size() < Marker.size() || Out.compare(Out.size() - Marker.size(), Marker.size(), Marker) != 0) {
    // One byte per receive, so whatever follows the marker stays in the socket for the next read.
    // On a close or time-out the caller gets what came, without the marker.
    if (ReceiveOnce(Socket, &C, 1, TimeoutMs) <= 0) break;
    Out += C;
  }
  return Out;
}

std::string LoopbackClient::ReceiveExact(size_t Want) {
  std::string Out;
  char Buf[65536];
  while (Out.size() < Want) {
    // The request is capped at what is still missing, so bytes past Want stay in the socket for a
    // later read.
    ssize_t N = ReceiveOnce(Socket, Buf, std::min(sizeof Buf, Want - Out.size()), TimeoutMs);
    if (N <= 0) break;
    Out.append(Buf, size_t(N));
  }
  return Out;
}

bool LoopbackClient::PeerClosed() {
  char Buf[4096];
  for (;;) {
    // Data still under way is read and thrown away until the end shows, so call this after the
    // answer has been taken.
    ssize_t N = ReceiveOnce(Socket, Buf, sizeof Buf, TimeoutMs);
    if (N == 0) return true;
    if (N < 0) return errno == ECONNRESET;
  }
}

void LoopbackClient::Reset() {
  if (Socket < 0) return;
  // Linger on with zero seconds makes close drop unsent data and send a reset instead of the
  // normal closing sequence.
  linger L{1, 0};
  ::setsockopt(Socket, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  Close();
}

void LoopbackClient::ShutdownWrite() {
  if (Socket >= 0) ::shutdown(Socket, SHUT_WR);
}

void LoopbackClient::Close() {
  if (Socket >= 0) ::close(Socket);
  Socket = -1;
}

std::string RawRequest(uint16_t Port, const std::string& Request, bool IPv6) {
  LoopbackClient C(Port, IPv6);
  C.Send(Request);
  // Relies on the server to close; one that keeps the connection open costs a full time-out before
  // the answer returns.
  return C.ReceiveAll();
}

std::string RequestFrom(const std::string& Source, uint16_t Port, const std::string& Request) {
  int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (S < 0) return {};
  sockaddr_in From{}, To{};
  From.sin_family = To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval Limit{10, 0};
  ::setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
  std::string Answer;
  // The steps run in order and stop at the first failure, which leaves Answer empty. Binding
  // before connecting fixes the source address; its port stays 0, so the system picks one.
  if (::inet_pton(AF_INET, Source.c_str(), &From.sin_addr) == 1 &&
      ::bind(S, reinterpret_cast<sockaddr*>(&From), sizeof From) == 0 &&
      ::connect(S, reinterpret_cast<sockaddr*>(&To), sizeof To) == 0 &&
      ::send(S, Request.data(), Request.size(), MSG_NOSIGNAL) == ssize_t(Request.size())) {
    char Buf[16384];
    for (ssize_t N; (N = ::recv(S, Buf, sizeof Buf, 0)) > 0;) Answer.append(Buf, size_t(N));
  }
  ::close(S);
  return Answer;
}

std::string Base64(std::string_view In) {
  static const char* Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  size_t I = 0;
  for (; I + 2 < In.size(); I += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first.
    uint32_t V = uint8_t(In[I]) << 16 | uint8_t(In[I + 1]) << 8 | uint8_t(In[I + 2]);
    for (int K = 18; K >= 0; K -= 6) Out += Alphabet[(V >> K) & 63];
  }
  // One or two bytes are left over, and the missing ones count as zero. "Ma" gives indexes 19, 22
  // and 4, so "TWE="; "M" alone gives 19 and 16, so "TQ==".
  if (size_t Rest = In.size() - I) {
    uint32_t V = uint8_t(In[I]) << 16 | (Rest > 1 ? uint8_t(In[I + 1]) << 8 : 0);
    Out += Alphabet[(V >> 18) & 63];
    Out += Alphabet[(V >> 12) & 63];
    Out += Rest > 1 ? Alphabet[(V >> 6) & 63] : '=';
    Out += '=';
  }
  return Out;
}

std::string BasicAuth(const std::string& User, const std::string& Password) {
  return "Authorization: Basic " + Base64(User + ":" + Password) + "\r\n";
}

bool ExitedCleanly(int Status) { return Status >= 0 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0; }

uint16_t FreePort() {
  int S = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (S >= 0) {
    // With IPV6_V6ONLY off the socket covers IPv4 too, so the system's choice has to be free in
    // both families.
    int Off = 0;
    ::setsockopt(S, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof Off);
    sockaddr_in6 A{};
    A.sin6_family = AF_INET6;
    A.sin6_addr = in6addr_any;
    socklen_t L = sizeof A;
    if (::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
        ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L) == 0) {
      ::close(S);
      return ntohs(A.sin6_port);
    }
    ::close(S);
  }
  // Reached when no dual-stack socket could be made or bound, as on a machine without IPv6; the
  // port is then chosen for IPv4 alone.
  S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  socklen_t L = sizeof A;
  ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A);
  ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  ::close(S);
  return ntohs(A.sin_port);
}

PortHolder::PortHolder(bool IPv6, uint16_t APort, bool Listen) {
  Fd = ::socket(IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int R;
  if (IPv6) {
    // Restricted to IPv6, the holder leaves the same port number on IPv4 alone, so a second holder
    // can take that one.
    int One = 1;
    ::setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &One, sizeof One);
    sockaddr_in6 A{};
    A.sin6_family = AF_INET6;
    A.sin6_port = htons(APort);
    A.sin6_addr = in6addr_any;
    R = ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  } else {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(APort);
    A.sin_addr.s_addr = htonl(INADDR_ANY);
    R = ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  }
  if (R == 0 && Listen) R = ::listen(Fd, 4);
  // The constructor does not throw: a port already taken shows as Ok false, which the test has to
  // check.
  Ok = R == 0;
  sockaddr_storage S{};
  socklen_t Len = sizeof S;
  ::getsockname(Fd, reinterpret_cast<sockaddr*>(&S), &Len);
  Port = ntohs(S.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(S).sin6_port
                                       : reinterpret_cast<sockaddr_in&>(S).sin_port);
}

void PortHolder::Release() {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

bool Blocked(pid_t Tid) {
  return WaitUntil([Tid] {
    std::ifstream In("/proc/self/task/" + std::to_string(Tid) + "/stat");
    std::string Line;
    std::getline(In, Line);
    // The thread name stands in parentheses and may itself hold spaces or ')', so the last ')'
    // marks its end. In "7 (a) b) S 1" the state letter S comes two characters after it.
    auto Close = Line.rfind(')');
    return Close != std::string::npos && Close + 2 < Line.size() && Line[Close + 2] == 'S';
  });
}

std::string ReadFile(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

namespace {
int CountEntries(const std::string& Dir) {
  int N = 0;
  if (DIR* D = ::opendir(Dir.c_str())) {
    while (dirent* E = ::readdir(D))
      if (E->d_name[0] != '.') ++N;
    ::closedir(D);
  }
  return N;
}

long StatusField(const std::string& File, const std::string& Key) {
  std::ifstream In(File);
  std::string Line;
  // The number follows the key after blanks, which stol skips, and it stops at the unit: "VmRSS:
  // 5120 kB" gives 5120. A file or key that is absent gives -1.
  while (std::getline(In, Line))
    if (Line.rfind(Key, 0) == 0) return std::stol(Line.substr(Key.size()));
  return -1;
}
} // namespace

// The directory stream itself holds one descriptor while counting.
int OpenFdCount() { return CountEntries("/proc/self/fd") - 1; }
int ThreadCount() {
  // A sanitizer's runtime starts a helper thread of its own with the first thread created:
  // start it before the first count, so that it belongs to every baseline.
  static const bool Warm = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)Warm;
  return CountEntries("/proc/self/task");
}
long ResidentKiB() { return StatusField("/proc/self/status", "VmRSS:"); }
long PeakResidentKiB() { return StatusField("/proc/self/status", "VmHWM:"); }
// Nothing is subtracted here, because the directory stream used for counting belongs to this
// process and not to Pid.
int OpenFdCount(int Pid) { return CountEntries("/proc/" + std::to_string(Pid) + "/fd"); }
int ThreadCount(int Pid) { return CountEntries("/proc/" + std::to_string(Pid) + "/task"); }
long ResidentKiB(int Pid) { return StatusField("/proc/" + std::to_string(Pid) + "/status", "VmRSS:"); }

bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
  auto End = std::chrono::steady_clock::now() + Limit;
  while (std::chrono::steady_clock::now() < End) {
    if (Done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the limit catches a condition that came true during the final sleep, and
  // makes a zero Limit still test once.
  return Done();
}

std::filesystem::path MemoryTempBase() {
  const std::filesystem::path Shm = "/dev/shm";
  std::error_code Ec;
  // Creating entries in a folder takes both write and search rights, so both are asked for.
  if (std::filesystem::is_directory(Shm, Ec) && ::access(Shm.c_str(), W_OK | X_OK) == 0) return Shm;
  return std::filesystem::temp_directory_path();
}

TempDir::TempDir(const std::filesystem::path& Under) {
  std::random_device Rd;
  for (;;) {
    Dir = Under / ("tarvelo-test-" + std::to_string(Rd()));
    // A false result means the name exists already, so another number is tried; other failures
    // throw.
    if (std::filesystem::create_directory(Dir)) break;
  }
}

TempDir::~TempDir() {
  // The error-code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code Ec;
  // Tests may leave read-only folders behind; give write rights back before removing.
  for (auto It = std::filesystem::recursive_directory_iterator(Dir, Ec); !Ec && It != std::filesystem::recursive_directory_iterator(); It.increment(Ec))
    std::filesystem::permissions(It->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, Ec);
  // The walk above visits what lies below Dir but not Dir itself, which needs write rights too
  // before its entries can be removed.
  std::filesystem::permissions(Dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, Ec);
  std::filesystem::remove_all(Dir, Ec);
}

std::filesystem::path TempDir::Write(const std::string& Relative, const std::string& Content) const {
  auto P = Dir / Relative;
  std::filesystem::create_directories(P.parent_path());
  std::ofstream Out(P, std::ios::binary);
  Out << Content;
  // The stream is flushed and closed on return, so the caller can read the file right away.
  return P;
}

std::string CommandOutput(const std::string& Command) {
  std::string Out;
  FILE* P = ::popen((Command + " 2>&1").c_str(), "r");
  if (!P) return "popen failed";
  char Buf[4096];
  while (size_t N = fread(Buf, 1, sizeof Buf, P)) Out.append(Buf, N);
  const int Rc = ::pclose(P);
  return Out + (Rc == 0 ? "" : "\n(exit " + std::to_string(Rc) + ")");
}

std::map<std::string, std::string> DriverLines(const std::string& Out) {
  std::map<std::string, std::string> Lines;
  size_t From = 0;
  // Takes lines that end in a newline; a last piece without one is dropped.
  for (size_t End; (End = Out.find('\n', From)) != std::string::npos; From = End + 1) {
    const std::string Line = Out.substr(From, End - From);
    // Splits at the first '=', so "a.b=c=d" gives key "a.b" and value "c=d". Lines without '=' are
    // skipped, and a repeated key keeps its last value.
    if (size_t Eq = Line.find('='); Eq != std::string::npos) Lines[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Lines;
}

} // namespace testsupport
