#include "NetworkAnnounce.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <unistd.h>

namespace {

/// How long to wait before asking again for a bus that was not there, or after losing it.
constexpr unsigned RetrySeconds = 2;

std::string MachineName() {
  char Host[256] = {};
  if (::gethostname(Host, sizeof Host - 1) != 0) return {};
  std::string Name(Host);
  return Name.substr(0, Name.find('.'));
}

} // namespace

struct TNetworkAnnounce::TWork {
  TNetworkAnnounce& Owner;
  int Port = 0;
  bool Secure = false;

  AvahiThreadedPoll* Poll = nullptr;
  AvahiClient* Client = nullptr;
  AvahiEntryGroup* Group = nullptr;
  AvahiTimeout* Retry = nullptr;
  // Empty until the daemon first gives this machine's name; kept across clashes.
  std::string Name;

  mutable std::mutex Lock;  // guards Status and Answered
  mutable std::condition_variable AnsweredChanged;
  TAnnounceStatus Current;
  bool Answered = false;

  explicit TWork(TNetworkAnnounce& AOwner) : Owner(AOwner) {}

  const AvahiPoll* Api() const { return avahi_threaded_poll_get(Poll); }

  // Announcing thread from here on.

  void Report(TAnnounceState State, const std::string& HostName) {
    TAnnounceStatus Now;
    {
      std::lock_guard<std::mutex> Guard(Lock);
      Current.State = State;
      Current.HostName = HostName;
      if (!Name.empty()) Current.ServiceName = Name;
      Now = Current;
    }
    if (Owner.OnChange) Owner.OnChange(Now);
    // After OnChange: a start that waited for the first answer finds it told.
    {
      std::lock_guard<std::mutex> Guard(Lock);
      Answered = true;
    }
    AnsweredChanged.notify_all();
  }

  void Connect() {
    int Error = 0;
    Client = avahi_client_new(Api(), AVAHI_CLIENT_NO_FAIL, &TWork::ClientChanged, this, &Error);
    // No system bus at all: NO_FAIL covers only a missing daemon on a bus that is there.
    if (!Client) {
      Report(TAnnounceState::Waiting, {});
      RetryLater();
    }
  }

  void RetryLater() {
    timeval When;
    avahi_elapse_time(&When, RetrySeconds * 1000, 0);
    if (Retry)
      Api()->timeout_update(Retry, &When);
    else
      Retry = Api()->timeout_new(Api(), &When, &TWork::RetryDue, this);
  }

  static void RetryDue(AvahiTimeout*, void* Self) {
    auto* W = static_cast<TWork*>(Self);
    W->Api()->timeout_update(W->Retry, nullptr);
    if (W->Client) {
      W->Group = nullptr;  // freed with its client
      avahi_client_free(W->Client);
      W->Client = nullptr;
    }
    W->Connect();
  }

  static void ClientChanged(AvahiClient* C, AvahiClientState State, void* Self) {
    auto* W = static_cast<TWork*>(Self);
    switch (State) {
      case AVAHI_CLIENT_S_RUNNING:
        W->Publish(C);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is choosing this machine's name again: publish once it has one.
        if (W->Group) avahi_entry_group_reset(W->Group);
        W->Report(TAnnounceState::Registering, {});
        break;
      case AVAHI_CLIENT_CONNECTING:
        // The daemon left the bus, or was never on it; the client waits for it to come.
        if (W->Group) {
          avahi_entry_group_free(W->Group);
          W->Group = nullptr;
        }
        W->Report(TAnnounceState::Waiting, {});
        break;
      case AVAHI_CLIENT_FAILURE:
        // The bus itself went away: a new client once it may be back.
        W->Report(TAnnounceState::Waiting, {});
        W->RetryLater();
        break;
    }
  }

  void Publish(AvahiClient* C) {
    const char* Fqdn = avahi_client_get_host_name_fqdn(C);
    const std::string HostName = Fqdn ? Fqdn : "";
    if (Name.empty()) {
      const char* Short = avahi_client_get_host_name(C);
      Name = ServiceNameFor(Short && *Short ? Short : MachineName());
    }
    if (!Group) Group = avahi_entry_group_new(C, &TWork::GroupChanged, this);
    if (!Group) {
      Report(TAnnounceState::Failed, HostName);
      return;
    }
    if (avahi_entry_group_is_empty(Group)) {
      for (int Tries = 0; Tries < 20; ++Tries) {
        const int R = AddServices();
        if (R == AVAHI_OK) break;
        avahi_entry_group_reset(Group);
        if (R != AVAHI_ERR_COLLISION) {
          Report(TAnnounceState::Failed, HostName);
          return;
        }
        TakeAlternativeName();
      }
      if (avahi_entry_group_commit(Group) < 0) {
        Report(TAnnounceState::Failed, HostName);
        return;
      }
    }
    Report(TAnnounceState::Registering, HostName);
  }

  int AddServices() {
    const uint16_t P = uint16_t(Port);
    const char* Web = Secure ? "_https._tcp" : "_http._tcp";
    const char* Dav = Secure ? "_webdavs._tcp" : "_webdav._tcp";
    for (const char* Type : {Web, Dav}) {
      const int R = avahi_entry_group_add_service(Group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                  Name.c_str(), Type, nullptr, nullptr, P, "path=/", nullptr);
      if (R < 0) return R;
    }
    return AVAHI_OK;
  }

  void TakeAlternativeName() {
    char* Other = avahi_alternative_service_name(Name.c_str());
    if (Other) {
      Name = Other;
      avahi_free(Other);
    }
  }

  static void GroupChanged(AvahiEntryGroup* G, AvahiEntryGroupState State, void* Self) {
    auto* W = static_cast<TWork*>(Self);
    if (W->Group && G != W->Group) return;
    AvahiClient* C = avahi_entry_group_get_client(G);
    const char* Fqdn = C ? avahi_client_get_host_name_fqdn(C) : nullptr;
    const std::string HostName = Fqdn ? Fqdn : "";
    switch (State) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        W->Report(TAnnounceState::Announced, HostName);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another machine has the name: the daemon's alternative ("... #2") instead.
        W->TakeAlternativeName();
        avahi_entry_group_reset(G);
        W->Group = G;
        if (C) W->Publish(C);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        W->Report(TAnnounceState::Failed, HostName);
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  static void Begin(AvahiTimeout* T, void* Self) {
    auto* W = static_cast<TWork*>(Self);
    W->Api()->timeout_free(T);
    W->Connect();
  }
};

TNetworkAnnounce::TNetworkAnnounce() = default;

TNetworkAnnounce::~TNetworkAnnounce() { Stop(); }

std::string TNetworkAnnounce::ServiceNameFor(const std::string& HostName) { return "Tarvelo en " + HostName; }

void TNetworkAnnounce::Start(int Port, bool Secure) {
  Stop();
  auto W = std::make_unique<TWork>(*this);
  W->Port = Port;
  W->Secure = Secure;
  W->Poll = avahi_threaded_poll_new();
  if (!W->Poll) {
    W->Current.State = TAnnounceState::Waiting;
    W->Answered = true;
    Work = std::move(W);
    return;
  }
  // The first call to the daemon happens on the announcing thread, never on the caller's.
  timeval Now;
  avahi_elapse_time(&Now, 0, 0);
  W->Api()->timeout_new(W->Api(), &Now, &TWork::Begin, W.get());
  if (avahi_threaded_poll_start(W->Poll) < 0) {
    avahi_threaded_poll_free(W->Poll);
    W->Poll = nullptr;
    W->Current.State = TAnnounceState::Waiting;
    W->Answered = true;
  }
  Work = std::move(W);
}

void TNetworkAnnounce::Stop() {
  if (!Work) return;
  if (Work->Poll) {
    avahi_threaded_poll_stop(Work->Poll);
    // Freeing the client withdraws its services (the daemon sends their goodbyes).
    if (Work->Client) avahi_client_free(Work->Client);
    avahi_threaded_poll_free(Work->Poll);
  }
  Work.reset();
}

TAnnounceStatus TNetworkAnnounce::Status() const {
  if (!Work) return {};
  std::lock_guard<std::mutex> Guard(Work->Lock);
  return Work->Current;
}

void TNetworkAnnounce::WaitFirstAnswer(std::chrono::milliseconds Limit) const {
  if (!Work) return;
  std::unique_lock<std::mutex> Guard(Work->Lock);
  Work->AnsweredChanged.wait_for(Guard, Limit, [this] { return Work->Answered; });
}
