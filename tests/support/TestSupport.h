// Helpers for tests: a blocking loopback client, the process's resource counts and
// temporary folders. Loopback only (127.0.0.1, ::1).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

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

/// Counts of this process.
int OpenFdCount();
int ThreadCount();
long ResidentKiB();
/// Counts of another process.
int OpenFdCount(int Pid);
int ThreadCount(int Pid);
long ResidentKiB(int Pid);

/// Polls `Done` every 10 ms until it holds or `Limit` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = std::chrono::seconds(10));

/// A fresh folder below the system's temporary folder, removed with its content.
class TempDir {
public:
  TempDir();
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
