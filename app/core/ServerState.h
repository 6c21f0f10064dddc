// What connection threads read of the front end: the root folder, the listing and restriction
// choices, the history switch, the user table and the history. Owned by the serving session;
// the window or the headless mode changes it on its own thread; read by the request handler
// on any thread.
#pragma once

#include "AccessRights.h"
#include "HistoryModel.h"
#include "HostNames.h"
#include "SettingsFile.h"
#include "ShareLinks.h"
#include "UserTable.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

/// A root folder as compared and served: absolute, lexically normal, without a trailing
/// "/"; empty for an empty text or one that cannot be made absolute.
inline std::string NormalRootPath(const std::string& Text) {
  if (Text.empty()) return {};
  std::error_code Ec;
  std::filesystem::path P = std::filesystem::absolute(Text, Ec);
  if (Ec) return {};
  std::string R = P.lexically_normal().string();
  while (R.size() > 1 && R.back() == '/') R.pop_back();
  return R;
}

/// How the share is served, read by every method: a request takes one snapshot
/// (TServerState::Serving) and serves by it to the end, whatever changes meanwhile.
struct TServingOptions {
  /// A folder without an index page answers with its listing (and its .zip).
  bool ListDirectories = false;
  /// Clients may send new files into the shared folder.
  bool AllowUploads = false;
  /// Clients may change the share: replace, delete, move, copy, make folders, lock, set
  /// properties (the file-manager methods).
  bool AllowWrites = false;
  /// Paths with a part that begins with a dot are served (never written).
  bool ServeHidden = false;
  /// Host names answered besides IP literals, localhost, this machine's names and the
  /// certificate's; lower case.
  std::vector<std::string> AllowedHosts;
};

class TServerState {
public:
  /// Users and History are not owned and must outlive the state.
  TServerState(TUserTable& AUsers, THistoryModel& AHistory) : Users(AUsers), History(AHistory) {}
  TServerState(const TServerState&) = delete;
  TServerState& operator=(const TServerState&) = delete;

  /// Set while the server is stopped, made normal then (NormalRootPath), so no request
  /// does it again; a request reads it once.
  std::string RootFolder() const {
    std::lock_guard Guard(RootLock);
    return Root;
  }
  void SetRootFolder(const std::string& Value) {
    std::string Normal = NormalRootPath(Value);
    std::lock_guard Guard(RootLock);
    Root = std::move(Normal);
  }

  std::atomic<bool> RestrictUsers{false};
  /// With RestrictUsers off: anyone reads, the rest needs a user (TAccessMode::OpenRead).
  std::atomic<bool> OpenRead{false};
  TAccessMode AccessMode() const {
    return RestrictUsers.load() ? TAccessMode::Restricted : OpenRead.load() ? TAccessMode::OpenRead : TAccessMode::Open;
  }
  /// Each user's rules per folder in force; a request reads them once.
  std::shared_ptr<const TAccessRules> Rules() const {
    std::lock_guard Guard(ServingLock);
    return UserRules;
  }
  void SetRules(TAccessRules Value) {
    auto Next = std::make_shared<const TAccessRules>(std::move(Value));
    std::lock_guard Guard(ServingLock);
    UserRules = std::move(Next);
  }
  /// The history switch: requests append their lines only while it is on.
  std::atomic<bool> HistoryOn{true};

  /// The serving options in force; a request reads them once.
  std::shared_ptr<const TServingOptions> Serving() const {
    std::lock_guard Guard(ServingLock);
    return Options;
  }
  void SetServing(TServingOptions Value) {
    auto Next = std::make_shared<const TServingOptions>(std::move(Value));
    std::lock_guard Guard(ServingLock);
    Options = std::move(Next);
  }
  /// Changes one or more options, keeping the others.
  template <typename F>
  void ChangeServing(F&& Change) {
    std::lock_guard Guard(ServingLock);
    auto Next = std::make_shared<TServingOptions>(*Options);
    Change(*Next);
    Options = std::move(Next);
  }

  TUserTable& Users;
  THistoryModel& History;
  /// The share links of the settings file the user table came from.
  TShareLinks Links;

  /// The names this server answers besides the owner's, taken at each start.
  std::shared_ptr<const THostCheck> Hosts() const {
    std::lock_guard Guard(ServingLock);
    return HostNames;
  }
  void SetHosts(std::shared_ptr<const THostCheck> Value) {
    std::lock_guard Guard(ServingLock);
    HostNames = std::move(Value);
  }
  /// Whether a Host value (or a URL's authority) names this server, the owner's names included.
  bool AnswersHostName(std::string_view Host) const {
    const auto Check = Hosts();
    static const THostCheck NoNames;   // before a first start: the names every machine has
    return (Check ? *Check : NoNames).Answers(Host, Serving()->AllowedHosts);
  }

  /// Also receives every history line (the headless mode prints them); set only while the
  /// server is stopped. Called on connection threads, outside every lock.
  std::function<void(const std::string& Line)> HistorySink;

  /// Files never served, listed, archived or taken by an upload whatever the root: the
  /// settings file, the strings file, the made certificate and its key, the chosen pair and a
  /// pair given for one run. Set while the server is stopped; their identities are taken now
  /// and again whenever the program replaced one of its files since (ProgramFilesReplaced).
  void SetProtectedFiles(std::vector<std::string> Paths) {
    auto Ids = std::make_shared<const TFileIds>(IdsOf(Paths));
    std::lock_guard Guard(RootLock);
    Protected = std::move(Paths);
    ProtectedIdsNow = std::move(Ids);
    ProtectedIdsTaken = ProgramFilesReplaced.load(std::memory_order_acquire);
  }
  /// Whether an open file (its status) is one of them. Compared by device and inode: a link
  /// inside the root reaches the same file. No file is looked up here unless one was replaced.
  bool IsProtected(const struct stat& Candidate) const { return IsOneOf(*ProtectedIds(), Candidate); }

  /// IsProtected for a walk over many files (a listing, a .zip): the identities of now.
  std::function<bool(const struct stat&)> ProtectedNow() const {
    return [Ids = ProtectedIds()](const struct stat& Candidate) { return IsOneOf(*Ids, Candidate); };
  }

  /// The names in `Folder` (absolute, reached without links) that one of them has or would
  /// have, by path, as they may not exist yet: a file sent there under such a name would be
  /// taken for the settings file or the certificate at the next start.
  std::vector<std::string> ProtectedNamesIn(const std::string& Folder) const {
    namespace fs = std::filesystem;
    std::vector<std::string> Names;
    auto Take = [&](const fs::path& Place, const std::error_code& Ec) {
      if (!Ec && Place.parent_path() == Folder) Names.push_back(Place.filename().string());
    };
    for (const auto& P : ProtectedPaths()) {
      std::error_code Ec;
      const fs::path Path = fs::absolute(P, Ec);
      if (Ec) continue;
      // Its folder without links, and the file itself where it is a link to elsewhere.
      const fs::path InFolder = fs::weakly_canonical(Path.parent_path(), Ec) / Path.filename();
      Take(InFolder, Ec);
      const fs::path Target = fs::weakly_canonical(Path, Ec);
      Take(Target, Ec);
    }
    return Names;
  }

private:
  using TFileIds = std::vector<std::pair<dev_t, ino_t>>;

  std::vector<std::string> ProtectedPaths() const {
    std::lock_guard Guard(RootLock);
    return Protected;
  }

  /// The device and inode of each protected file that exists.
  static TFileIds IdsOf(const std::vector<std::string>& Paths) {
    TFileIds Ids;
    for (const auto& P : Paths)
      if (struct stat St {}; ::stat(P.c_str(), &St) == 0) Ids.emplace_back(St.st_dev, St.st_ino);
    return Ids;
  }
  /// The identities in force, taken again first when a file of the program was replaced
  /// since they were taken (a save gives the settings file a new inode).
  std::shared_ptr<const TFileIds> ProtectedIds() const {
    const uint64_t Replaced = ProgramFilesReplaced.load(std::memory_order_acquire);
    std::lock_guard Guard(RootLock);
    if (Replaced != ProtectedIdsTaken) {
      ProtectedIdsNow = std::make_shared<const TFileIds>(IdsOf(Protected));
      ProtectedIdsTaken = Replaced;
    }
    return ProtectedIdsNow;
  }
  static bool IsOneOf(const TFileIds& Ids, const struct stat& Candidate) {
    for (const auto& [Dev, Ino] : Ids)
      if (Dev == Candidate.st_dev && Ino == Candidate.st_ino) return true;
    return false;
  }

  mutable std::mutex ServingLock;  // guards Options, UserRules and HostNames
  std::shared_ptr<const TServingOptions> Options = std::make_shared<const TServingOptions>();
  std::shared_ptr<const TAccessRules> UserRules = std::make_shared<const TAccessRules>();
  std::shared_ptr<const THostCheck> HostNames;
  mutable std::mutex RootLock;  // guards Root, Protected and the identities taken of them
  std::string Root;
  std::vector<std::string> Protected;
  mutable std::shared_ptr<const TFileIds> ProtectedIdsNow = std::make_shared<const TFileIds>();
  mutable uint64_t ProtectedIdsTaken = 0;
};
