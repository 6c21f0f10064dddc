// The socket handle (one socket with its addresses, over the socket stack) and the server's
// bindings. A handle is used by one thread; CloseNow may come from any thread, and wakes a
// call another thread has under way on the socket without letting its descriptor number be
// reused under it. Reached through IdStack.h as well.
#pragma once

#include "IdStack.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TIdSocketHandles;

/// One socket with its local and peer address. Owned by the server's Bindings or by a
/// connection's I/O handler and used by one thread; CloseNow may come from any thread: it
/// wakes a call blocked on the socket (shutdown) and the descriptor is closed once no
/// thread is inside a call on it, so a recycled descriptor number is never touched.
class TIdSocketHandle {
public:
  explicit TIdSocketHandle(TIdSocketHandles* ACollection = nullptr);
  ~TIdSocketHandle();
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

  int ClientPortMin = 0;
  int ClientPortMax = 0;
  /// The local address. Of an accepted socket it is asked of the system only when someone
  /// wants it: LocalIP() and LocalPort() fill IP and Port then.
  std::string IP;
  std::string RemoteAddress;
  int Port = 0;
  int RemotePort = 0;
  bool OverlappedIO = false;

  TIdIPVersion IPVersion() const { return FIPVersion; }
  /// Raises EIdCannotSetIPVersionWhenConnected while open.
  void SetIPVersion(TIdIPVersion AValue);
  /// The descriptor, or -1; informative only (it may be closed by the time it is used).
  TIdStackSocketHandle OsHandle() const;
  bool HandleOpen() const { return Open.load(std::memory_order_acquire); }

  /// Copies IP, Port, RemoteAddress, RemotePort and IPVersion.
  void Assign(const TIdSocketHandle& ASource);
  /// Closes any previous socket, then opens a stream socket of IPVersion.
  void OpenSocket();
  /// Raises EIdCouldNotBindSocket, EIdInvalidPortRange or EIdCanNotBindPortInRange.
  void BindLocal();
  void ListenWith(int ABacklog);
  /// Makes accepts on this listening socket wait in accept itself, for at most AIdleMs:
  /// threads waiting there are woken one per connection, where a wait in poll wakes every
  /// one of them. Accepted sockets inherit the time-out as a receive time-out, which
  /// ReceiveInto waits through.
  void WaitInAccept(int AIdleMs);
  /// Accepts one connection on AListening into this handle; false when the accept failed
  /// (AcceptError then holds its errno, 0 when nobody was waiting or the listener is closed).
  /// AWait false: false at once when nobody is waiting to be accepted.
  bool AcceptFrom(TIdSocketHandle& AListening, bool AWait = true);
  int AcceptError = 0;
  /// IP and Port, asked of the system first for an accepted socket that has not been asked.
  const std::string& LocalIP();
  int LocalPort();
  /// Raises on a socket failure; false on time-out. IdTimeoutInfinite waits without limit.
  bool PollReadable(int ATimeout);
  /// Raises EIdConnClosedGracefully at once when the handle is closed.
  bool WaitForData(int ATimeout);
  int64_t ReceiveInto(void* ABuffer, size_t ALength);
  /// See TIdStack::ReceiveSomeNow.
  int64_t ReceiveIntoNow(void* ABuffer, size_t ALength);
  int64_t SendPart(const void* ABytes, size_t ACount, bool AMore = false);
  /// See TIdStack::SendFileSome.
  int64_t SendFileFrom(int AFile, size_t ACount, int64_t* AOffset = nullptr);
  void SetOption(int ALevel, int AOption, int AValue);
  /// SO_SNDTIMEO: a blocking send or sendfile that moves no byte for AMilliseconds fails
  /// with EAGAIN; <= 0 waits without limit. Sockets accepted from a listener inherit it.
  void SetSendTimeout(int AMilliseconds);
  /// SO_LINGER 0: the close resets the connection and drops what was not sent, instead of
  /// the system holding those bytes for a peer that does not read them.
  void AbortOnClose();
  /// SO_REUSEADDR on: lets a listener bind over connections in TIME_WAIT (a second listener
  /// on the same port is still refused). Call between OpenSocket and BindLocal.
  void AllowAddressReuse();
  /// Any thread; a second call does nothing.
  void CloseNow();
  /// shutdown(SHUT_RDWR) without closing: wakes a thread blocked on the socket.
  void Shutdown();
  /// CloseNow, then the addresses, ports and IPVersion back to those of a new handle.
  void Reset();

  TIdSocketHandles* Collection() const { return FCollection; }

private:
  struct TSocketFd;
  /// The socket for the duration of one call, or null when closed.
  std::shared_ptr<TSocketFd> Use() const;
  std::shared_ptr<TSocketFd> UseOrRaise() const;
  void TakeSocket(TIdStackSocketHandle AHandle);
  void BindAttempt();
  void FetchLocalAddress();

  TIdStackUser StackUser;
  TIdSocketHandles* FCollection;
  TIdIPVersion FIPVersion = Id_IPv4;
  mutable std::mutex HandleLock;        // guards Socket against closes from other threads
  std::shared_ptr<TSocketFd> Socket;    // the last holder closes the descriptor
  std::atomic<bool> Open{false};
  bool LocalAddressPending = false;   // accepted, and IP/Port not asked for yet
};

/// The server's bindings: owned socket handles plus the port given to new items.
class TIdSocketHandles {
public:
  TIdSocketHandles() = default;
  TIdSocketHandles(const TIdSocketHandles&) = delete;
  TIdSocketHandles& operator=(const TIdSocketHandles&) = delete;

  /// A new item whose Port is DefaultPort.
  TIdSocketHandle& Add();
  int Count() const { return int(Items.size()); }
  TIdSocketHandle& operator[](int Index) { return *Items.at(size_t(Index)); }
  const TIdSocketHandle& operator[](int Index) const { return *Items.at(size_t(Index)); }
  void Delete(int Index);
  void Clear() { Items.clear(); }
  /// Replaces the items by copies of ASource's (Assign of each) and takes its default port.
  void Assign(const TIdSocketHandles& ASource);
  int DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(int AValue) { FDefaultPort = AValue; }

  auto begin() { return Items.begin(); }
  auto end() { return Items.end(); }

private:
  std::vector<std::unique_ptr<TIdSocketHandle>> Items;
  int FDefaultPort = 0;
};
