/*
 * Ties the HTTP server to the shared state, the user table, the file watch and the network
 * announcement. Start prepares root folder, host names, protected files and handler before it
 * opens the port, and Stop withdraws the announcement before closing it. Each request is first
 * checked for its host name, then goes to the link, resumable or plain file functions, in that
 * order. Uploads pass through twice: once before the body to get a stream for it, and once after
 * it to finish. Apply puts settings into the shared state, also while serving.
 */
#include "ServerSession.h"

#include "AccessRights.h"
#include "AppFolder.h"
#include "AppTexts.h"
#include "HttpsSetup.h"
#include "ProgramSettings.h"
#include "SettingsKeys.h"
#include "FileRequestHandler.h"
#include "FileUpload.h"
#include "HostCheck.h"
#include "ResumableUpload.h"
#include "LinkAnswer.h"
#include "IdCustomHTTPServer.h"
#include "ServerAddresses.h"
#include "IdStack.h"
#include "TlsServerIOHandler.h"

#include <filesystem>

std::string TStartResult::Text() const {
  switch (Kind) {
    case RootWrong: return SRootFolderWrong.Text();
    case PortBusy: return SPortBusy.Text();
    case Started: break;
  }
  return {};
}

std::string CheckRootFolder(const std::string& Text) {
  // With an error code the check does not throw: a path that cannot be examined is simply no
  // folder.
  std::error_code Ec;
  if (Text.empty() || !std::filesystem::is_directory(std::filesystem::path(Text), Ec)) return {};
  return NormalRootPath(Text);
}

TServerSession::TServerSession() : Server(std::make_unique<TIdHTTPServer>()) {
  Server->OnCommandGet = [this](TIdContext& C, TIdHTTPRequestInfo& Req, TIdHTTPResponseInfo& Resp) {
    ServidorCommandGet(C, Req, Resp);
  };
  Server->OnCommandOther = [this](TIdContext& C, TIdHTTPRequestInfo& Req, TIdHTTPResponseInfo& Resp) {
    ServidorCommandOther(C, Req, Resp);
  };
  // Upload bodies go to disk as they arrive, never into memory.
  Server->OnBodyStart = [this](TIdContext&, TIdHTTPRequestInfo& Req, TIdHTTPResponseInfo& Resp, bool& Answered) {
    // A request for a host not answered here is settled before its body: Answered becomes true and
    // no stream is given. Otherwise the Start function chosen below may still set it.
    Answered = !AnswersHost(Req, Resp);
    if (Answered) return std::unique_ptr<TStream>();
    if (IsLinkRequest(Req)) return StartLinkUpload(SharedState, Req, Resp, Answered);
    if (IsResumableRequest(Req)) return StartResumable(SharedState, Req, Resp, Answered);
    return StartUpload(SharedState, Req, Resp, Answered);
  };
}

TServerSession::~TServerSession() {
  // An exception leaving a destructor would end the program, so a failing stop is swallowed.
  try {
    Stop();
  } catch (...) {
  }
}

bool TServerSession::TakeRootFolder(const std::string& RootFolderText) {
  // The shared state gets the text whatever the check says; the result only tells Start whether to
  // go on.
  SharedState.SetRootFolder(RootFolderText);
  return !CheckRootFolder(RootFolderText).empty();
}

TStartResult TServerSession::Start(const std::string& RootFolderText, int Port, std::shared_ptr<TTlsContext> Tls) {
  if (!TakeRootFolder(RootFolderText)) return {TStartResult::RootWrong};
  // Read before activation, since afterwards the server is active either way and a first start
  // could not be told from a repeated one.
  const bool WasServing = Server->Active();
  // Must come before the context is moved into the handler below, as the names are also taken from
  // it.
  if (!Server->Active()) TakeHostNames(Tls.get());
  TakeProgramFiles(/*Watch=*/true);
  // Takes back the refusal that Stop sets; without this a restarted server would go on refusing
  // queued checks.
  UserTable.RefuseQueuedChecks(false);
  Server->SetDefaultPort(Port);
  // While serving, the handler in use stays: Start then only reports success.
  if (!Server->Active()) {
    if (Tls) {
      // Made once and kept by the session for later starts; the server gets only a plain pointer
      // to it.
      if (!TlsHandler) TlsHandler = std::make_unique<TTlsServerIOHandler>();
      TlsHandler->SetContext(std::move(Tls));
      Server->SetIOHandler(TlsHandler.get());
    } else {
      // The server makes its plain handler again at activation.
      Server->SetIOHandler(nullptr);
    }
  }
  // Every failure after the watch has started ends through here, so that no half-open server and
  // no running watch is left behind.
  auto Failed = [this](TStartResult Result) {
    if (Server->Active()) Server->SetActive(false);
    FilesWatch.Stop();
    return Result;
  };
  try {
    Server->SetActive(true);
  } catch (const EIdCouldNotBindSocket& E) {
    return Failed({TStartResult::PortBusy, E.OsError});
  } catch (const EIdSocketError& E) {
    return Failed({TStartResult::PortBusy, E.OsError});
  } catch (const std::exception&) {
    return Failed({TStartResult::PortBusy, 0});
  }
  // Activation may also fail without an exception, so the state itself is asked.
  if (!Server->Active()) return Failed({TStartResult::PortBusy, 0});
  if (!WasServing) FollowAnnounceChoice();
  return {};
}

std::vector<std::string> TServerSession::ProgramFiles() const {
  std::string Settings = UserTable.SettingsFileName();
  // A user table without a settings file of its own falls back to the one in the program's folder,
  // so that file is protected in either case.
  if (Settings.empty()) Settings = AppFolder() + settingskeys::FileName;
  std::vector<std::string> Files{Settings, ResourceOverridesFile(), LinkCountsFile(Settings)};
  TSettingsFile File(Settings);
  THttpsSetup Https(File);
  // The made, the chosen and the applied pair may name the same files, so a path can appear twice
  // in the list; empty paths are left out.
  for (const TTlsPair& Pair : {Https.MadePair(), Https.ChosenPair(), AppliedPair})
    for (const std::string& Path : {Pair.CertFile, Pair.KeyFile})
      if (!Path.empty()) Files.push_back(Path);
  return Files;
}

// For a change of files between starts: the protected list is always renewed, the watch only while
// the server runs.
void TServerSession::TakeProgramFiles() { TakeProgramFiles(Server->Active()); }

void TServerSession::TakeProgramFiles(bool Watch) {
  const std::vector<std::string> Files = ProgramFiles();
  // The watch first: a file put in place after it started is seen, before it by the identities.
  if (Watch) FilesWatch.Start(Files);
  SharedState.SetProtectedFiles(Files);
}

void TServerSession::Stop() {
  // Withdrawn before the port closes: nobody is sent to a server that no longer answers.
  Announcer.Stop();
  FilesWatch.Stop();
  // Announcement and watch are stopped before this test, so a repeated Stop still ends them.
  if (!Server->Active()) return;
  UserTable.RefuseQueuedChecks(true);
  Server->SetActive(false);
}

bool TServerSession::Active() const { return Server->Active(); }

bool TServerSession::Secure() const {
  // The TLS handler outlives a stop, so its existence proves nothing: after a secure run and then
  // a plain one it is still there, but the server uses another.
  return Server->Active() && TlsHandler && Server->IOHandler() == TlsHandler.get();
}

std::shared_ptr<TTlsContext> TServerSession::TlsContext() const {
  return Secure() ? TlsHandler->Context() : nullptr;
}

// With a default port of 0 and a binding on 40123 the answer is 40123; with no bound port it is
// the default one.
int TServerSession::Port() const {
  // Port 0 lets the system choose: then the bound one is the port to open.
  if (TIdSocketHandles* Bound = Server->ListeningBindings())
    for (auto& B : *Bound)
      if (B->Port != 0) return B->Port;
  return Server->DefaultPort();
}

std::vector<std::string> TServerSession::Urls() const {
  if (!Server->Active()) return {};
  // One IPv6 binding is enough to have IPv6 addresses listed.
  bool IPv6 = false;
  if (TIdSocketHandles* Bound = Server->ListeningBindings())
    for (auto& B : *Bound) IPv6 = IPv6 || B->IPVersion() == Id_IPv6;
  std::vector<std::string> Urls = NetworkAddressUrls(Port(), IPv6);
  PutAnnouncedFirst(Urls, AnnouncedHostName(), Port());
  Urls.push_back(LoopbackUrl(Port()));
  if (Secure())
    for (std::string& Url : Urls)
      if (Url.starts_with("http://")) Url = "https" + Url.substr(4);
  return Urls;
}

// Called after a start and after each change of settings, so it may run at any time: it stops what
// is not wanted or has no server, and leaves a running announcement alone.
void TServerSession::FollowAnnounceChoice() {
  if (!AnnounceWanted || !Server->Active())
    Announcer.Stop();
  else if (!Announcer.Running())
    Announcer.Start(Port(), Secure());
}

std::string TServerSession::AnnouncedHostName() const {
  const TAnnounceStatus Now = Announcer.Status();
  // A name still being registered counts already, so the address can be shown before the
  // announcement is complete.
  const bool Known = Now.State == TAnnounceState::Registering || Now.State == TAnnounceState::Announced;
  return Known ? Now.HostName : std::string();
}

void TServerSession::TakeHostNames(const TTlsContext* Tls) {
  SharedState.SetHosts(std::make_shared<const THostCheck>(THostCheck::ForThisMachine(Tls)));
}

bool TServerSession::AnswersHost(const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) const {
  // Held in a local for the whole check, so that the names tested for null are the ones then used.
  const auto Check = SharedState.Hosts();
  // Before a first start only the names every machine has are answered.
  static const THostCheck NoNames;
  return AdmitHost(Check ? *Check : NoNames, SharedState.Serving()->AllowedHosts, ARequestInfo, AResponseInfo);
}

void TServerSession::ServidorCommandGet(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                        TIdHTTPResponseInfo& AResponseInfo) {
  if (!AnswersHost(ARequestInfo, AResponseInfo)) return;
  if (IsLinkRequest(ARequestInfo)) return ServeLinkRequest(SharedState, ARequestInfo, AResponseInfo);
  if (IsResumableRequest(ARequestInfo)) return ServeResumable(SharedState, ARequestInfo, AResponseInfo);
  ServeFileRequest(SharedState, &AContext, ARequestInfo, AResponseInfo);
}

void TServerSession::ServidorCommandOther(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                          TIdHTTPResponseInfo& AResponseInfo) {
  if (!AnswersHost(ARequestInfo, AResponseInfo)) return;
  if (IsLinkRequest(ARequestInfo)) {
    // The body of a PUT to a link has already gone through StartLinkUpload, so only its end is
    // left to do here.
    if (ARequestInfo.CommandType == CommandPut)
      FinishLinkUpload(SharedState, ARequestInfo, AResponseInfo);
    else
      ServeLinkRequest(SharedState, ARequestInfo, AResponseInfo);
    return;
  }
  if (IsResumableRequest(ARequestInfo)) return ServeResumable(SharedState, ARequestInfo, AResponseInfo);
  // An upload has one door, both halves in FileUpload: StartUpload before its body, here its end.
  if (ARequestInfo.CommandType == CommandPut)
    FinishUpload(SharedState, ARequestInfo, AResponseInfo);
  else
    ServeOtherRequest(SharedState, &AContext, ARequestInfo, AResponseInfo);
  // Reached by plain uploads and other commands alike; link and resumable requests have returned
  // before.
  AddResumableOptions(SharedState, ARequestInfo, AResponseInfo);
}

void TServerSession::Apply(const TServerSettings& Values) {
  SharedState.RestrictUsers = Values.RestrictUsers;
  SharedState.OpenRead = Values.OpenRead;
  SharedState.HistoryOn = Values.History;
  // Filled completely before SetServing hands it over, so that requests do not meet a half-filled
  // set of options.
  TServingOptions Serving;
  Serving.ListDirectories = Values.ListDirectories;
  Serving.AllowUploads = Values.AllowUploads;
  Serving.ServeHidden = Values.ServeHidden;
  Serving.AllowWrites = Values.AllowWrites;
  // A pair given for one run is not in the settings file: ProgramFiles must know it too.
  AppliedPair = Values.ChosenPair;
  // An entry from which AllowedHostName makes no name is left out, without failing the rest.
  for (const std::string& Host : Values.AllowedHosts)
    if (auto Name = AllowedHostName(Host)) Serving.AllowedHosts.push_back(*Name);
  SharedState.SetServing(std::move(Serving));
  // Stored even while the server is stopped: the next start reads it through FollowAnnounceChoice.
  AnnounceWanted = Values.Announce;
  FollowAnnounceChoice();
}

void TServerSession::Apply(const TServerSettings& Values, TProgramSettings& Settings) {
  Apply(Values);
  Settings.LoadUsers(UserTable);
  // Cleared before the rules are loaded, so the list holds the warnings of this load alone.
  Warnings.clear();
  SharedState.SetRules(Settings.LoadRules(Warnings));
}
