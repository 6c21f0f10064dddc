#include "LinkAnswer.h"

#include "FileRequestHandler.h"
#include "FileUpload.h"
#include "FolderAnswer.h"
#include "FolderListing.h"
#include "IdCustomHTTPServer.h"
#include "IdHTTPHeaderInfo.h"
#include "PathGate.h"
#include "RequestRights.h"
#include "ServerState.h"
#include "ShareLinks.h"
#include "WebText.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace {

void AnswerPage(TIdHTTPResponseInfo& AResponseInfo, int Status, const TResourceString& Page) {
  AResponseInfo.AssignStatus(Status);
  AResponseInfo.ContentStream.reset();
  AResponseInfo.ContentProducer.reset();
  AResponseInfo.ContentLength = -1;
  AResponseInfo.ContentRangeStart = 0;
  AResponseInfo.ContentRangeEnd = 0;
  AResponseInfo.ContentRangeInstanceLength = 0;
  AResponseInfo.CustomHeaders.Clear();
  AResponseInfo.LastModified = 0;
  AResponseInfo.CacheControl.clear();
  AResponseInfo.AcceptRanges.clear();
  AResponseInfo.ContentType = "text/html; charset=utf-8";
  AResponseInfo.ContentText = Page.Text();
}

/// The real path of `Path` (no trailing "/" but for "/" itself); nullopt when it is missing.
std::optional<std::string> RealPath(const std::string& Path) {
  std::unique_ptr<char, decltype(&std::free)> Real(::realpath(Path.c_str(), nullptr), &std::free);
  if (!Real) return std::nullopt;
  return std::string(Real.get());
}

/// A link's token checked, its history lines written with the token masked, and the answers
/// of a link that does not serve: the link when the request may go on.
struct TOpenedLink {
  TShareLink Link;
  std::string Token;
  /// What the address names below the link, "" or beginning with "/".
  std::string Rest;
};

std::optional<TOpenedLink> OpenLink(TServerState& State, TIdHTTPRequestInfo& ARequestInfo,
                                    TIdHTTPResponseInfo& AResponseInfo) {
  std::string_view TokenView, RestView;
  SplitLinkDocument(ARequestInfo.Document, TokenView, RestView);
  const std::string Token(TokenView), Rest(RestView);   // the document is rewritten below
  const TShareLinks::TCheck Check =
      State.Links.Check(State.Users.SettingsFileName(), Token, ARequestInfo.RemoteIP, State.Users.Throttle());

  // The history shows which link was used, never its token.
  const std::string Document = ARequestInfo.Document;
  ARequestInfo.Document = MaskLinkDocument(Document, Check.Result == TShareLinks::TCheck::Found ? Check.Link.Id : "");
  AddRequestHistory(State, ARequestInfo);
  ARequestInfo.Document = Document;

  switch (Check.Result) {
    case TShareLinks::TCheck::Throttled:
      AnswerCheck({TUserTable::TCheckResult::Throttled, Check.RetryAfter}, AResponseInfo);
      return std::nullopt;
    case TShareLinks::TCheck::Unknown:
      AnswerPage(AResponseInfo, 404, SLinkMissingPage);
      return std::nullopt;
    case TShareLinks::TCheck::Found:
      break;
  }
  const std::string Counts = LinkCountsFile(State.Users.SettingsFileName());
  switch (LinkStateOf(Check.Link, DownloadsOf(Counts, Check.Link.Id), int64_t(std::time(nullptr)))) {
    case TLinkState::Expired:
      AnswerPage(AResponseInfo, 410, SLinkExpiredPage);
      return std::nullopt;
    case TLinkState::Exhausted:
      AnswerPage(AResponseInfo, 410, SLinkExhaustedPage);
      return std::nullopt;
    case TLinkState::Serving:
      break;
  }
  return TOpenedLink{Check.Link, Token, Rest};
}

/// Where a link's request leads on disk: the document below the root it names, when the
/// link still lies within the root.
struct TLinkPlace {
  std::string Root;
  /// The link's path below the root, "" for the root itself.
  std::string Below;
  /// The link is a folder.
  bool Folder = false;
};

std::optional<TLinkPlace> PlaceOf(const TServerState& State, const TShareLink& Link) {
  TLinkPlace Place;
  Place.Root = State.RootFolder();
  if (Place.Root.empty()) return std::nullopt;
  const std::optional<std::string> RealRoot = RealPath(Place.Root);
  // A link made for another root, or one whose folder has moved away since, serves nothing.
  if (!RealRoot || !PathWithin(*RealRoot, Link.Path)) return std::nullopt;
  Place.Below = *RealRoot == "/" ? Link.Path : Link.Path.substr(RealRoot->size());
  if (Place.Below == "/") Place.Below.clear();
  struct stat St {};
  if (::stat(Link.Path.c_str(), &St) != 0) return std::nullopt;
  Place.Folder = S_ISDIR(St.st_mode);
  return Place;
}

/// Whether what the gate gave (and, for a write, its folder) really lies below the link:
/// "..", encoded separators and symbolic links are all judged by where they end up.
bool StaysWithin(const TShareLink& Link, const std::string& Path) {
  const std::optional<std::string> Real = RealPath(Path);
  return Real && PathWithin(Link.Path, *Real);
}

/// The same judged on the file as it was opened, so a link put in its place after the check
/// gains nothing. No stream, no body: nothing to judge.
bool OpenedWithin(const TShareLink& Link, const TStream* Stream) {
  if (!Stream || Stream->Handle() < 0) return true;
  return StaysWithin(Link, "/proc/self/fd/" + std::to_string(Stream->Handle()));
}

/// The options a link serves by: the share's, limited by its kind; hidden files never.
std::shared_ptr<const TServingOptions> LinkServing(const TServingOptions& Share, TLinkKind Kind) {
  auto Serving = std::make_shared<TServingOptions>(Share);
  Serving->ServeHidden = false;
  Serving->AllowWrites = false;
  Serving->ListDirectories = Kind == TLinkKind::ReadOnly && Share.ListDirectories;
  Serving->AllowUploads = Kind == TLinkKind::UploadOnly && Share.AllowUploads;
  return Serving;
}

/// The document the gate is asked for, below the root: nullopt when the address names
/// something a file link does not hold.
std::optional<std::string> DocumentOf(const TOpenedLink& Opened, const TLinkPlace& Place) {
  if (Place.Folder) return Place.Below + (Opened.Rest.empty() ? "/" : Opened.Rest);
  // A file link answers under its own name too, so a browser saves it by that name.
  const std::string Name = "/" + std::filesystem::path(Opened.Link.Path).filename().string();
  if (Opened.Rest.empty() || Opened.Rest == "/" || Opened.Rest == Name) return Place.Below;
  return std::nullopt;
}

void AnswerLinkFolder(TServerState& State, const TOpenedLink& Opened, const TLinkPlace& Place,
                      const TServingOptions& Serving, const TGatedPath& Gated, const TIdHTTPRequestInfo& ARequestInfo,
                      TIdHTTPResponseInfo& AResponseInfo) {
  const std::string Top = std::string(LinkPrefix) + Opened.Token + "/";
  const std::string Listed = std::string(LinkPrefix) + Opened.Token + Gated.Below.substr(Place.Below.size());
  const bool UploadPage = Opened.Link.Kind == TLinkKind::UploadOnly;
  // The archive follows links only within its root: the link's own folder here.
  AnswerFolder(State, Serving, ARequestInfo, AResponseInfo, Opened.Link.Path, Gated.Path, Listed,
               [&Top, UploadPage, &Serving](TListingOptions& Options) {
                 Options.Top = Top;
                 Options.Entries = !UploadPage;
                 // The link's kind, never a user's rules: nobody signs in through a link.
                 Options.Uploads = Serving.AllowUploads;
                 Options.Writes = false;
               });
}

bool IsDownload(const TIdHTTPRequestInfo& ARequestInfo, const TIdHTTPResponseInfo& AResponseInfo) {
  if (ARequestInfo.CommandType != CommandGet) return false;
  return AResponseInfo.ResponseNo == 200 || (AResponseInfo.ResponseNo == 206 && AResponseInfo.ContentRangeStart == 0);
}

} // namespace

bool IsLinkRequest(const TIdHTTPRequestInfo& ARequestInfo) {
  return ARequestInfo.Document.starts_with(LinkPrefix);
}

void ServeLinkRequest(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  const std::optional<TOpenedLink> Opened = OpenLink(State, ARequestInfo, AResponseInfo);
  if (!Opened) return;
  const TShareLink& Link = Opened->Link;
  if (!AdmitLinkRequest(Link.Kind == TLinkKind::UploadOnly, ARequestInfo, AResponseInfo)) return;
  const std::optional<TLinkPlace> Place = PlaceOf(State, Link);
  const std::optional<std::string> Document = Place ? DocumentOf(*Opened, *Place) : std::nullopt;
  if (!Document) {
    AnswerPage(AResponseInfo, 404, SLinkMissingPage);
    return;
  }
  // Relative addresses in the listing need the folder's address to end with "/".
  if (Place->Folder && Opened->Rest.empty()) {
    AResponseInfo.AssignStatus(301);
    AResponseInfo.Location = PercentEncodePath(ARequestInfo.Document + "/");
    AResponseInfo.ContentLength = 0;
    return;
  }
  const TGatedPath Gated = GatePath(Place->Root, *Document, TPathUse::Read, /*ServeHidden=*/false);
  if (!Gated || !StaysWithin(Link, Gated.Path)) {
    AnswerPage(AResponseInfo, 404, SLinkMissingPage);
    return;
  }
  const auto Serving = LinkServing(*State.Serving(), Link.Kind);
  const std::string Counts = LinkCountsFile(State.Users.SettingsFileName());

  if (Link.Kind == TLinkKind::UploadOnly) {
    struct stat St {};
    if (::stat(Gated.Path.c_str(), &St) != 0 || !S_ISDIR(St.st_mode) || WantsArchive(ARequestInfo)) {
      AnswerPage(AResponseInfo, 404, SLinkMissingPage);
    } else if (!Serving->AllowUploads) {
      AnswerPage(AResponseInfo, 403, SLinkNoUploadsPage);
    } else {
      AnswerLinkFolder(State, *Opened, *Place, *Serving, Gated, ARequestInfo, AResponseInfo);
    }
    return;
  }

  // A thumbnail is no download: the gallery of a link with a limit would use it up.
  switch (AnswerGatedRead(State, Gated, ARequestInfo.Document, ARequestInfo, AResponseInfo, Place->Root,
                          [&Link](const TStream& Opened) { return OpenedWithin(Link, &Opened); })) {
    case TGatedRead::Thumbnail:
      return;
    case TGatedRead::Missing:
      AnswerPage(AResponseInfo, 404, SLinkMissingPage);
      return;
    case TGatedRead::File:
      if (!OpenedWithin(Link, AResponseInfo.ContentStream.get())) {
        AnswerPage(AResponseInfo, 404, SLinkMissingPage);
        return;
      }
      break;
    case TGatedRead::Folder:
      if (!Serving->ListDirectories) {
        AnswerPage(AResponseInfo, 404, SLinkMissingPage);
        return;
      }
      AnswerLinkFolder(State, *Opened, *Place, *Serving, Gated, ARequestInfo, AResponseInfo);
      // A listing is no download; its .zip is.
      if (!WantsArchive(ARequestInfo)) return;
      break;
  }
  // Counted as the answer is chosen, under the counts file's lock: two at once can never both
  // take the last download.
  if (IsDownload(ARequestInfo, AResponseInfo) && !CountDownload(Counts, Link.Id, Link.MaxDownloads))
    AnswerPage(AResponseInfo, 410, SLinkExhaustedPage);
}

std::unique_ptr<TStream> StartLinkUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo,
                                         TIdHTTPResponseInfo& AResponseInfo, bool& AAnswered) {
  AAnswered = false;
  if (ARequestInfo.CommandType != CommandPut) return nullptr;
  AAnswered = true;
  const std::optional<TOpenedLink> Opened = OpenLink(State, ARequestInfo, AResponseInfo);
  if (!Opened) return nullptr;
  const TShareLink& Link = Opened->Link;
  if (!AdmitLinkRequest(Link.Kind == TLinkKind::UploadOnly, ARequestInfo, AResponseInfo)) return nullptr;
  const auto Serving = LinkServing(*State.Serving(), Link.Kind);
  if (!Serving->AllowUploads) {
    AnswerPage(AResponseInfo, 403, SLinkNoUploadsPage);
    return nullptr;
  }
  const std::optional<TLinkPlace> Place = PlaceOf(State, Link);
  if (!Place || !Place->Folder || Opened->Rest.size() < 2) {
    AnswerPage(AResponseInfo, 404, SLinkMissingPage);
    return nullptr;
  }
  const std::string Document = Place->Below + Opened->Rest;
  const TGatedPath Gated = GatePath(Place->Root, Document, TPathUse::WriteFile, /*ServeHidden=*/false);
  if (Gated.Refusal == TPathRefusal::BadName) {
    AResponseInfo.AssignStatus(400);
    AResponseInfo.ContentType = "text/plain; charset=utf-8";
    AResponseInfo.ContentText = "Nombre de archivo no válido.";
    return nullptr;
  }
  if (!Gated || !PathWithin(Link.Path, Gated.RealFolder)) {
    AnswerPage(AResponseInfo, 404, SLinkMissingPage);
    return nullptr;
  }
  // The upload door reads the document as a path below the root.
  const std::string Asked = ARequestInfo.Document;
  ARequestInfo.Document = Document;
  std::unique_ptr<TStream> Stream = ReceiveUpload(State, Serving, Place->Root, Serving->AllowWrites, ARequestInfo,
                                                  AResponseInfo, AAnswered);
  ARequestInfo.Document = Asked;
  return Stream;
}

void FinishLinkUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  if (!ARequestInfo.PostStream) {
    // No upload was taken: the link is checked (and the answer chosen) as for any method.
    ServeLinkRequest(State, ARequestInfo, AResponseInfo);
    return;
  }
  FinishUpload(State, ARequestInfo, AResponseInfo);
  // The door names the file below the root; the client knows it by the link's address only.
  const std::string Location = AResponseInfo.CustomHeaders.HeaderValue("Location");
  if (Location.empty()) return;
  const std::string Folder = ARequestInfo.Document.substr(0, ARequestInfo.Document.rfind('/') + 1);
  AResponseInfo.CustomHeaders.SetHeaderValue("Location",
                                             PercentEncodePath(Folder) + Location.substr(Location.rfind('/') + 1));
}
