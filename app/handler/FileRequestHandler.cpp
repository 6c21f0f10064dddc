#include "FileRequestHandler.h"

#include "ContentTypes.h"
#include "FolderListing.h"
#include "IdHTTPHeaderInfo.h"
#include "ServerState.h"

#include <filesystem>
#include <sys/stat.h>

namespace {

void AddHistoryLine(TServerState& State, const std::string& Line) {
  State.History.Append(Line);
  if (State.HistorySink) State.HistorySink(Line);
}

bool IsFile(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

bool IsFolder(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

/// The root folder as compared: absolute, lexically normal, without a trailing "/".
std::string NormalRoot(const std::string& RootFolder) {
  if (RootFolder.empty()) return {};
  std::error_code Ec;
  std::filesystem::path P = std::filesystem::absolute(RootFolder, Ec);
  if (Ec) return {};
  std::string R = P.lexically_normal().string();
  while (R.size() > 1 && R.back() == '/') R.pop_back();
  return R;
}

void AnswerNotFound(TIdHTTPResponseInfo& AResponseInfo) {
  AResponseInfo.AssignStatus(404);
  AResponseInfo.ContentText = SFileNotFoundPage.Text();
}

void AnswerNotAllowed(TIdHTTPResponseInfo& AResponseInfo) {
  AResponseInfo.AssignStatus(405);
  AResponseInfo.CustomHeaders.SetHeaderValue("Allow", SAllowedMethods.Text());
  AResponseInfo.ContentLength = 0;
}

/// Hands the open file to the record; false when it is no regular file after all (it was
/// replaced between the look and the opening).
bool AnswerFile(const std::string& Path, TIdHTTPResponseInfo& AResponseInfo) {
  auto Stream = std::make_unique<TFileStream>(Path, TFileStream::fmOpenRead);
  struct stat St {};
  if (::fstat(Stream->Handle(), &St) != 0 || !S_ISREG(St.st_mode)) return false;
  AResponseInfo.ContentStream = std::move(Stream);
  const std::string& Type = ContentTypeFor(Path);
  if (!Type.empty()) AResponseInfo.ContentType = Type;
  return true;
}

/// The path of `Full` below `Root`, beginning with "/" ("/" for the root itself).
std::string PathBelowRoot(const std::string& Root, std::string Full) {
  while (Full.size() > 1 && Full.back() == '/') Full.pop_back();
  std::string Below = Root == "/" ? Full : Full.substr(Root.size());
  return Below.empty() ? "/" : Below;
}

} // namespace

std::string MapDocument(const std::string& RootFolder, const std::string& Document) {
  if (Document.find('\0') != std::string::npos) return {};
  std::string Root = NormalRoot(RootFolder);
  if (Root.empty()) return {};
  // "." and ".." are resolved on the text alone, so a link can never lead ".." out of the root.
  std::string Full = std::filesystem::path(Root + "/" + Document).lexically_normal().string();
  std::string Bare = Full;
  while (Bare.size() > 1 && Bare.back() == '/') Bare.pop_back();
  bool Within = Root == "/" || Bare == Root || Bare.starts_with(Root + "/");
  return Within ? Full : std::string();
}

bool CheckUser(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo) {
  return State.Users.CheckUser(ARequestInfo.AuthUsername, ARequestInfo.AuthPassword);
}

void ServeFileRequest(TServerState& State, TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                      TIdHTTPResponseInfo& AResponseInfo) {
  if (State.HistoryOn.load()) {
    AddHistoryLine(State, Format(SHistoryCommandLine.Text().c_str(), EscapeControls(ARequestInfo.Command).c_str(),
                                 EscapeControls(ARequestInfo.Document).c_str()));
    AddHistoryLine(State, Format(SHistoryUserLine.Text().c_str(), EscapeControls(ARequestInfo.AuthUsername).c_str(),
                                 EscapeControls(ARequestInfo.RemoteIP).c_str()));
    AddHistoryLine(State, SHistorySeparator.Text());
  }

  if (State.RestrictUsers.load() && !CheckUser(State, ARequestInfo)) {
    AResponseInfo.AuthRealm = SAuthRealm.Text();
    return;
  }

  // HEAD is answered like GET; the engine sends no body after a HEAD answer.
  std::string Method = LowerCase(Trim(ARequestInfo.Command));
  if (Method != "get" && Method != "head") {
    AnswerNotAllowed(AResponseInfo);
    return;
  }

  const std::string Root = NormalRoot(State.RootFolder());
  const bool Listing = State.ListDirectories.load();
  if (Root.empty()) {
    AnswerNotFound(AResponseInfo);
    return;
  }

  if (LowerCase(ARequestInfo.Document) == "/") {
    for (const char* Index : {"/index.htm", "/index.html"}) {
      std::string Path = (Root == "/" ? "" : Root) + Index;
      if (IsFile(Path) && AnswerFile(Path, AResponseInfo)) return;
    }
    if (Listing && IsFolder(Root)) {
      AResponseInfo.ContentText = FolderListingPage(Root, "/");
      return;
    }
    AnswerNotFound(AResponseInfo);
    std::string Fallback = (Root == "/" ? "" : Root) + "/404.html";
    if (IsFile(Fallback)) {
      AResponseInfo.ContentText.clear();
      if (!AnswerFile(Fallback, AResponseInfo)) AResponseInfo.ContentText = SFileNotFoundPage.Text();
    }
    return;
  }

  std::string Path = MapDocument(Root, ARequestInfo.Document);
  if (!Path.empty() && IsFile(Path) && AnswerFile(Path, AResponseInfo)) return;
  if (!Path.empty() && Listing && IsFolder(Path)) {
    AResponseInfo.ContentText = FolderListingPage(Path, PathBelowRoot(Root, Path));
    return;
  }
  AnswerNotFound(AResponseInfo);
}

void ServeOtherRequest(TServerState& State, TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                       TIdHTTPResponseInfo& AResponseInfo) {
  switch (ARequestInfo.CommandType) {
    case CommandHead:
    case CommandGet:
    case CommandPost:
      ServeFileRequest(State, AContext, ARequestInfo, AResponseInfo);
      return;
    case CommandDelete:
    case CommandPut:
    case CommandTrace:
    case CommandOptions:
      AnswerNotAllowed(AResponseInfo);
      return;
    default:
      AResponseInfo.AssignStatus(501);
      AResponseInfo.ContentLength = 0;
  }
}
