// One serving session, the same under the window and the command line: the user table, the
// request history, the state that connection threads read, and the HTTP server with the
// file request handler wired to it behind the Host gate. Its owner starts and stops it on
// the owner's thread; connection threads only read the state and append to the history.
#pragma once

#include "HistoryModel.h"
#include "NetworkAnnounce.h"
#include "ProgramFilesWatch.h"
#include "ServerSettings.h"
#include "ServerState.h"
#include "UserTable.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class THostCheck;
class TIdContext;
class TProgramSettings;
class TTlsContext;
class TTlsServerIOHandler;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
class TIdHTTPServer;

/// How a start ended. A failed start keeps its cause; Text() is what the window's error box
/// says for it (and what the command line prints).
struct TStartResult {
  enum TKind { Started, RootWrong, PortBusy };
  TKind Kind = Started;
  /// PortBusy: the bind's errno when it is known (EADDRINUSE, EACCES, ...), else 0.
  int Errno = 0;

  explicit operator bool() const { return Kind == Started; }
  /// Empty for Started.
  std::string Text() const;
};

/// The root folder as served: absolute, lexically normal, without a trailing '/'. Empty
/// when no folder exists there (an empty text included).
std::string CheckRootFolder(const std::string& Text);

class TServerSession {
public:
  TServerSession();
  /// Stops a running server first.
  ~TServerSession();
  TServerSession(const TServerSession&) = delete;
  TServerSession& operator=(const TServerSession&) = delete;

  /// Takes `RootFolderText` as the root folder (kept as tried even when it is refused) and
  /// starts listening on `Port` on every binding. The files of ProgramFiles() are never served. (0: a port of the system's choice, for
  /// tests). Nothing stays bound after a
  /// failure, and the next start tries again from the beginning.
  /// With `Tls`, every connection speaks TLS with that context until the next start; without
  /// it, plain HTTP.
  TStartResult Start(const std::string& RootFolderText, int Port, std::shared_ptr<TTlsContext> Tls = nullptr);
  /// The root folder as a start takes it (the state holds it from now on, as after a start
  /// that refused it): true when a start would accept it. Asked before anything else a start
  /// needs is prepared, such as a certificate.
  bool TakeRootFolder(const std::string& RootFolderText);
  /// Serves by the listing, restriction, history and upload choices of `Values` from now on;
  /// the root folder and the certificate are taken at Start.
  void Apply(const TServerSettings& Values);
  /// Apply, with the user table and each user's rules read from `Settings`.
  void Apply(const TServerSettings& Values, TProgramSettings& Settings);
  /// What the last Apply with a settings file found damaged in the rules: one line each.
  const std::vector<std::string>& RuleWarnings() const { return Warnings; }

  /// Stops listening and ends every connection; password checks still waiting for their
  /// turn give up at once. Does nothing when stopped.
  void Stop();
  bool Active() const;
  /// The port listened on while serving, else the last one asked for.
  int Port() const;

  /// Whether the server listens over TLS; false when stopped.
  bool Secure() const;
  /// The TLS context served with while Secure(), else null.
  std::shared_ptr<TTlsContext> TlsContext() const;

  /// The addresses a browser can open while serving: one per up, non-loopback interface
  /// address (IPv6 only when an IPv6 binding listens), then the loopback one; "https://"
  /// while Secure(). Empty when stopped. While announced, the machine's ".local" name first.
  std::vector<std::string> Urls() const;

  /// The share's announcement on the local network: started with the server when the applied
  /// settings ask for it, withdrawn at the stop. Its OnChange is the front end's to set.
  TNetworkAnnounce& Announcement() { return Announcer; }

  TUserTable& Users() { return UserTable; }
  THistoryModel& History() { return HistoryLines; }
  TServerState& State() { return SharedState; }
  TIdHTTPServer& Servidor() { return *Server; }

  /// The handlers of the server's OnCommandGet and OnCommandOther; connection threads.
  void ServidorCommandGet(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo);
  void ServidorCommandOther(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                            TIdHTTPResponseInfo& AResponseInfo);

  /// What no request may read whatever the root: the settings file the user table came from
  /// (the one beside the program before any load), the strings file, the certificate and key
  /// made beside it, the pair chosen in it and the pair of the settings last applied (a pair
  /// given for one run).
  std::vector<std::string> ProgramFiles() const;
  /// The handler knows ProgramFiles() and their identities from now on: at every start, and
  /// after a front end changed which they are while serving (a certificate chosen). While
  /// serving, their folders are watched, so a file of them that another process puts in
  /// place (a user added from a terminal) is known at once too.
  void TakeProgramFiles();

private:
  /// Announces while serving when the applied settings ask for it, else withdraws.
  void FollowAnnounceChoice();
  /// "HOST.local" while the daemon publishes this machine for our announcement, else empty.
  std::string AnnouncedHostName() const;
  /// This machine's names and those of `Tls`'s certificate, for the Host gate; once per start.
  void TakeHostNames(const TTlsContext* Tls);
  /// The Host gate in front of every handler: false when the answer (421) is set.
  bool AnswersHost(const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) const;
  /// TakeProgramFiles, and with `Watch` their folders watched for files put in place by
  /// another process until the stop.
  void TakeProgramFiles(bool Watch);

  TUserTable UserTable;
  THistoryModel HistoryLines;
  TTlsPair AppliedPair;
  std::vector<std::string> Warnings;
  TProgramFilesWatch FilesWatch;
  TNetworkAnnounce Announcer;
  bool AnnounceWanted = true;
  TServerState SharedState{UserTable, HistoryLines};
  // Lent to the server while it serves TLS; declared before it so the server lets go first.
  std::unique_ptr<TTlsServerIOHandler> TlsHandler;
  // This machine's and the certificate's names, taken at each start from stopped.
  // Declared after what its handlers read, so it stops before they go.
  std::unique_ptr<TIdHTTPServer> Server;
};
