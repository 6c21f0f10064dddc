// Helpers for tests: a blocking loopback client, ports and their holders, the process's
// resource counts, threads blocked in the kernel, files and temporary folders. Loopback
// only (127.0.0.1, ::1).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace testsupport {

/// A TCP client on loopback. Every receive waits at most `TimeoutMs` (default 10 s).
class LoopbackClient {
public:
  LoopbackClient() = default;
  /// Connects to 127.0.0.1:Port, or [::1]:Port when `IPv6` is true; throws std::runtime_error.
  explicit LoopbackClient(uint16_t Port, bool IPv6 = false);
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& Other) noexcept;
  LoopbackClient& operator=(LoopbackClient&& Other) noexcept;

  bool Connect(uint16_t Port, bool IPv6 = false);
  void Send(const std::string& Bytes);
  /// Everything until the peer closes (or the time-out passes).
  std::string ReceiveAll();
  /// How an answer ended: a close, a reset (the peer gave up on it), or no end in time.
  enum class TEnd { Closed, Reset, TimedOut };
  /// ReceiveAll, and how it ended.
  std::string ReceiveAll(TEnd& End);
  /// Reads until `Marker` has arrived; returns all bytes read so far.
  std::string ReceiveUntil(const std::string& Marker);
  /// Reads exactly N bytes (fewer when the peer closes first).
  std::string ReceiveExact(size_t N);
  /// True once the peer has closed its side (a read returns 0) within the time-out.
  bool PeerClosed();
  /// Closes with SO_LINGER 0: the server sees a reset.
  void Reset();
  void ShutdownWrite();
  void Close();
  int Fd() const { return Socket; }
  int TimeoutMs = 10000;

private:
  int Socket = -1;
};

/// One request on a fresh connection, the whole answer until the server closes.
std::string RawRequest(uint16_t Port, const std::string& Request, bool IPv6 = false);

/// One request from another loopback address (127.0.0.2, ...: the client address the server
/// sees) to 127.0.0.1:Port, the answer read until the server closes or 10 s pass without a
/// byte; empty when the connection failed.
std::string RequestFrom(const std::string& Source, uint16_t Port, const std::string& Request);

/// Base64 as Basic authentication writes it, and the whole header line.
std::string Base64(std::string_view Bytes);
std::string BasicAuth(const std::string& User, const std::string& Password);

/// A wait status of a program that ended by itself with 0; false for -1 (did not end).
bool ExitedCleanly(int Status);

/// A port free on IPv4 and IPv6 just now (the system's choice for a dual-stack socket,
/// released again). Another program may take it before it is used: where the code under
/// test can bind port 0 itself, prefer that; otherwise retry with a new port.
uint16_t FreePort();

/// A socket of its own holding a port (0: the system's choice) on every IPv4 or IPv6 address,
/// without address reuse, so nobody else can bind it while it is held.
class PortHolder {
public:
  explicit PortHolder(bool IPv6 = false, uint16_t Port = 0, bool Listen = true);
  ~PortHolder() { Release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  void Release();
  int Fd = -1;
  bool Ok = false;  // bound (and listening when asked)
  uint16_t Port = 0;
};

/// Waits until thread `Tid` of this process sleeps in the kernel (blocked in a system call).
bool Blocked(pid_t Tid);

/// The whole content of a file; empty when it cannot be read.
/// A page driver's "step.field=value" lines, by their key.
std::map<std::string, std::string> DriverLines(const std::string& Out);

/// What a shell command prints, standard error included, and "\n(exit N)" after it when it
/// does not end with 0.
std::string CommandOutput(const std::string& Command);
std::string ReadFile(const std::filesystem::path& Path);

/// Counts of this process.
int OpenFdCount();
int ThreadCount();
long ResidentKiB();
/// The most resident memory this process has had (VmHWM).
long PeakResidentKiB();
/// Counts of another process.
int OpenFdCount(int Pid);
int ThreadCount(int Pid);
long ResidentKiB(int Pid);

/// Polls `Done` every 10 ms until it holds or `Limit` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = std::chrono::seconds(10));

/// A folder in memory (/dev/shm) when the machine has one we may write to, else the
/// system's temporary folder. Reading a large sparse file there costs nothing, where a disk
/// fills the page cache with zeros for it (20 s for 4 GiB).
std::filesystem::path MemoryTempBase();

/// A fresh folder below the system's temporary folder (or `Under`), removed with its content.
class TempDir {
public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& Under);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return Dir; }
  std::string Str() const { return Dir.string(); }
  /// Writes a file below the folder (creating folders on the way); returns its path.
  std::filesystem::path Write(const std::string& Relative, const std::string& Content) const;

private:
  std::filesystem::path Dir;
};

} // namespace testsupport
