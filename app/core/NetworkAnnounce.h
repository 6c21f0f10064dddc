// The share made known on the local network (mDNS / DNS-SD) through the system's Avahi daemon,
// never a responder of our own. Everything that talks to the daemon runs on one thread of its
// own, so a missing, slow or restarting daemon never holds up a start, a stop or a request:
// without it the server serves unannounced and is announced as soon as the daemon appears.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

/// Where the announcement stands, as the front ends report it.
enum class TAnnounceState {
  Off,          // not asked for, or stopped
  Waiting,      // no daemon to ask (yet): serving unannounced
  Registering,  // the daemon is probing the name
  Announced,
  Failed,       // the daemon refused the services
};

/// What the front ends show of an announcement.
struct TAnnounceStatus {
  TAnnounceState State = TAnnounceState::Off;
  /// The name the services carry: "Tarvelo en HOST", or the daemon's alternative after a clash.
  std::string ServiceName;
  /// "HOST.local" (as the daemon publishes this machine) while the daemon runs, else empty.
  std::string HostName;
};

/// Owned by a serving session; Start and Stop on the owner's thread.
class TNetworkAnnounce {
public:
  TNetworkAnnounce();
  ~TNetworkAnnounce();
  TNetworkAnnounce(const TNetworkAnnounce&) = delete;
  TNetworkAnnounce& operator=(const TNetworkAnnounce&) = delete;

  /// Announces a server on `Port`: _http._tcp and _webdav._tcp, or with `Secure`
  /// _https._tcp and _webdavs._tcp, each with TXT path=/. Returns at once; a running
  /// announcement is withdrawn first.
  void Start(int Port, bool Secure);
  /// Withdraws the services; nothing is announced after it returns.
  void Stop();

  /// Between Start and Stop, whatever the daemon answered.
  bool Running() const { return Work != nullptr; }
  TAnnounceStatus Status() const;
  /// Waits until the daemon has first answered (or is known to be missing), at most `Limit`;
  /// so that a start's lines can say how it went without holding up the server.
  void WaitFirstAnswer(std::chrono::milliseconds Limit) const;

  /// Called on the announcing thread each time Status() changes; set before Start.
  std::function<void(const TAnnounceStatus&)> OnChange;

  /// The services' name before any clash: "Tarvelo en " and this machine's name.
  static std::string ServiceNameFor(const std::string& HostName);

  /// The announcing thread's part; public for the daemon's callbacks only.
  struct TWork;

private:
  std::unique_ptr<TWork> Work;
};
