#include "FileRequestHandler.h"

#include "ContentTypes.h"
#include "DavMethods.h"
#include "EntityTag.h"
#include "FileRanges.h"
#include "FolderAnswer.h"
#include "IdGlobalProtocols.h"
#include "IdHTTPHeaderInfo.h"
#include "IdExceptionCore.h"
#include "PathGate.h"
#include "RequestRights.h"
#include "ServerState.h"
#include "ThumbnailAnswer.h"
#include "UploadMark.h"
#include "WebText.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void AddHistoryLine(TServerState& State, const std::string& Line) {
  State.History.Append(Line);
  if (State.HistorySink) State.HistorySink(Line);
}

bool IsFolder(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

void AnswerNotFound(TIdHTTPResponseInfo& AResponseInfo) {
  AResponseInfo.AssignStatus(404);
  AResponseInfo.ContentText = SFileNotFoundPage.Text();
}

/// Seconds since 1970 of an HTTP date header of the request; nullopt when absent or unreadable.
std::optional<int64_t> RequestDate(const TIdHTTPRequestInfo& ARequestInfo, std::string_view AName) {
  TDateTime Value = HttpDateToGMT(ARequestInfo.RawHeaders.HeaderValue(AName));
  if (Value == 0) return std::nullopt;
  return std::llround(DateTimeToUnix(Value));
}

/// Whether a GET or HEAD with If-Modified-Since may be answered 304: the file is not newer
/// than the date, counted in whole seconds as Last-Modified shows it.
bool NotModified(const TIdHTTPRequestInfo& ARequestInfo, int64_t AModified) {
  auto Since = RequestDate(ARequestInfo, "If-Modified-Since");
  return Since && AModified <= *Since;
}

/// The Range header read against the file; the whole file when there is none, when it
/// comes more than once, or when an If-Range names another version of the file (by its
/// entity tag, compared strongly, or by its exact Last-Modified date).
TByteRange RequestedRange(const TIdHTTPRequestInfo& ARequestInfo, int64_t ASize, int64_t AModified,
                          const std::string& ATag) {
  std::vector<std::string> Values;
  ARequestInfo.RawHeaders.CollectValues("Range", &Values);
  if (Values.size() != 1) return {};
  if (ARequestInfo.RawHeaders.IndexOfHeader("If-Range") >= 0) {
    const std::string IfRange = Trim(ARequestInfo.RawHeaders.HeaderValue("If-Range"));
    if (IfRange.starts_with('"') || IfRange.starts_with("W/")) {
      if (!TagListMatches(IfRange, ATag, /*Strong=*/true, true)) return {};
    } else {
      auto Date = RequestDate(ARequestInfo, "If-Range");
      if (!Date || *Date != AModified) return {};
    }
  }
  return ParseByteRange(Values.front(), ASize);
}

void SetContentRange(TIdHTTPResponseInfo& AResponseInfo, int64_t AFirst, int64_t ALast, int64_t ASize) {
  // The record writes a range ending at byte 0, and a size of 0, as "*": those go as our own line.
  if (ALast > 0 && ASize > 0) {
    AResponseInfo.ContentRangeStart = AFirst;
    AResponseInfo.ContentRangeEnd = ALast;
    AResponseInfo.ContentRangeInstanceLength = ASize;
  } else if (ALast == 0) {
    AResponseInfo.CustomHeaders.SetHeaderValue("Content-Range", Format("bytes 0-0/%lld", (long long)ASize));
  } else if (ASize > 0) {
    AResponseInfo.ContentRangeInstanceLength = ASize;   // "bytes */SIZE"
  } else {
    AResponseInfo.CustomHeaders.SetHeaderValue("Content-Range", "bytes */0");
  }
}

/// A file answered as itself (200 and its partial and conditional forms): it carries its
/// date, its entity tag and the range unit; 304, 412 and 416 carry no body. If-None-Match
/// decides instead of If-Modified-Since when both come.
void AnswerEntity(std::unique_ptr<TFileStream> AFile, const struct stat& St, const TIdHTTPRequestInfo& ARequestInfo,
                  TIdHTTPResponseInfo& AResponseInfo) {
  const int64_t Size = St.st_size, Modified = St.st_mtim.tv_sec;
  const std::string Tag = EntityTagOf(St);
  AResponseInfo.AcceptRanges = SAcceptRangesBytes.Text();
  AResponseInfo.CacheControl = SCacheRevalidate.Text();
  AResponseInfo.LastModified = UnixToDateTime(double(Modified));
  AResponseInfo.CustomHeaders.SetHeaderValue("ETag", Tag);

  const TTagCondition Condition = CheckTagConditions(ARequestInfo, Tag, /*Safe=*/true);
  if (Condition == TTagCondition::Failed) {
    AResponseInfo.AssignStatus(412);
    AResponseInfo.ContentType.clear();
    AResponseInfo.ContentLength = 0;
    return;
  }
  if (Condition == TTagCondition::NotModified ||
      (!HasIfNoneMatch(ARequestInfo) && NotModified(ARequestInfo, Modified))) {
    AResponseInfo.AssignStatus(304);
    AResponseInfo.ContentType.clear();
    return;
  }
  TByteRange Range = RequestedRange(ARequestInfo, Size, Modified, Tag);
  switch (Range.Kind) {
    case TByteRange::brWhole:
      AResponseInfo.ContentStream = std::move(AFile);
      return;
    case TByteRange::brPartial:
      AResponseInfo.AssignStatus(206);
      SetContentRange(AResponseInfo, Range.First, Range.Last, Size);
      AResponseInfo.ContentStream = std::make_unique<TFileRangeStream>(std::move(AFile), Range.First, Range.Last);
      return;
    case TByteRange::brUnsatisfiable:
      AResponseInfo.AssignStatus(416);
      SetContentRange(AResponseInfo, 0, -1, Size);
      AResponseInfo.ContentType.clear();
      AResponseInfo.CacheControl.clear();
      AResponseInfo.LastModified = 0;
      AResponseInfo.ContentLength = 0;
      return;
  }
}

/// What a path names, learnt by opening it: the open file when it is a regular file.
struct TLook {
  std::unique_ptr<TFileStream> File;
  bool Folder = false;
};

/// Opens first and asks the open descriptor what it is, so nothing can be swapped in between
/// and a FIFO or device never makes the connection wait. Only an opening that fails for
/// another reason than absence is looked at again: a regular file that cannot be opened
/// raises EFOpenError with the open's own reason, naming it as `Shown` (the document as
/// requested, never the path on disk). The program's own secrets are missing files.
TLook LookAt(const TServerState& State, const std::string& Path, const std::string& Shown) {
  TLook Look;
  int Error = 0;
  struct stat St {};
  if (auto File = TFileStream::OpenForReadingNoWait(Path, Error)) {
    if (!File->Status(St) || State.IsProtected(St)) return Look;
    if (S_ISREG(St.st_mode))
      Look.File = std::move(File);
    else
      Look.Folder = S_ISDIR(St.st_mode);
    return Look;
  }
  if (Error == ENOENT || Error == ENOTDIR || Error == ENAMETOOLONG || Error == ELOOP) return Look;
  if (::stat(Path.c_str(), &St) != 0 || State.IsProtected(St)) return Look;
  if (S_ISREG(St.st_mode)) throw EFOpenError(HtmlEscape(Shown), Error);
  Look.Folder = S_ISDIR(St.st_mode);
  return Look;
}

/// Whether the file's first block is UTF-8. Read with pread, so the send position stays at 0.
bool FileBeginsAsUtf8(int Fd, int64_t Size) {
  char Block[4096];
  ssize_t Got;
  do Got = ::pread(Fd, Block, sizeof Block, 0);
  while (Got < 0 && errno == EINTR);
  return Got >= 0 && BeginsAsUtf8(std::string_view(Block, size_t(Got)), Size > Got);
}

/// Hands the open regular file to the record. A file sent as an error page (AsEntity false)
/// goes out whole, without date or ranges.
void AnswerFile(std::unique_ptr<TFileStream> AFile, const std::string& Path, const TIdHTTPRequestInfo& ARequestInfo,
                TIdHTTPResponseInfo& AResponseInfo, bool AsEntity = true) {
  struct stat St {};
  AFile->Status(St);
  const std::string& Type = ContentTypeFor(Path);
  AResponseInfo.ContentType = Type;
  // Phones read text without a charset as Latin-1.
  if (TypeTakesCharset(Type) && FileBeginsAsUtf8(AFile->Handle(), St.st_size))
    AResponseInfo.ContentType += "; charset=utf-8";
  // The browser holds the credentials for this origin: it must never take a file for a page
  // that its type does not say it is.
  AResponseInfo.CustomHeaders.SetHeaderValue("X-Content-Type-Options", "nosniff");
  // Nor run an uploader's script there: the page is shown in an origin of its own, without
  // script. The owner's own pages are served as they are.
  if (TypeRunsScript(Type) && ArrivedByUpload(AFile->Handle()))
    AResponseInfo.CustomHeaders.SetHeaderValue("Content-Security-Policy", "sandbox");
  if (AsEntity)
    AnswerEntity(std::move(AFile), St, ARequestInfo, AResponseInfo);
  else
    AResponseInfo.ContentStream = std::move(AFile);
}

} // namespace

void AnswerNotAllowed(const TServerState& State, TIdHTTPResponseInfo& AResponseInfo) {
  AResponseInfo.AssignStatus(405);
  AResponseInfo.CustomHeaders.FoldOnWrite = false;
  AResponseInfo.CustomHeaders.SetHeaderValue("Allow", AllowedMethods(*State.Serving()));
  AResponseInfo.ContentLength = 0;
}

std::string MapDocument(const std::string& RootFolder, const std::string& Document) {
  return GatePath(NormalRootPath(RootFolder), Document, TPathUse::Read, /*ServeHidden=*/true).Path;
}

TUserTable::TCheck CheckUser(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo) {
  return State.Users.Check(ARequestInfo.AuthUsername, ARequestInfo.AuthPassword, ARequestInfo.RemoteIP);
}

bool AdmitRequest(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  return AdmitByRights(State, ARequestInfo, AResponseInfo).Admitted;
}

void AnswerCheck(const TUserTable::TCheck& ACheck, TIdHTTPResponseInfo& AResponseInfo) {
  using enum TUserTable::TCheckResult;
  switch (ACheck.Result) {
    case Admitted:
      return;
    case Refused:
      AResponseInfo.AuthRealm = SAuthRealm.Text();
      return;
    case Busy:
    case Throttled:
      AResponseInfo.AssignStatus(ACheck.Result == Busy ? 503 : 429);
      AResponseInfo.CustomHeaders.SetHeaderValue("Retry-After", IntToStr(int64_t(std::max(1, ACheck.RetryAfter))));
      AResponseInfo.ContentText = "<HTML><BODY><B>" + IntToStr(int64_t(AResponseInfo.ResponseNo)) + " " +
                                  AResponseInfo.ResponseText + "</B></BODY></HTML>";
      // No second request on this connection until the wait is over.
      AResponseInfo.AssignCloseConnection(true);
      return;
    case Stopping:
      // No answer at all: a 401 would tell a right password it was wrong.
      throw EIdClosedSocket();
  }
}

void AddRequestHistory(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo) {
  if (!State.HistoryOn.load()) return;
  AddHistoryLine(State, FormatText(SHistoryCommandLine, EscapeControls(ARequestInfo.Command).c_str(),
                               EscapeControls(ARequestInfo.Document).c_str()));
  AddHistoryLine(State, FormatText(SHistoryUserLine, EscapeControls(ARequestInfo.AuthUsername).c_str(),
                               EscapeControls(ARequestInfo.RemoteIP).c_str()));
  AddHistoryLine(State, SHistorySeparator.Text());
}

void ServeFileRequest(TServerState& State, TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                      TIdHTTPResponseInfo& AResponseInfo) {
  AddRequestHistory(State, ARequestInfo);

  if (!AdmitRequest(State, ARequestInfo, AResponseInfo)) return;

  // HEAD is answered like GET; the engine sends no body after a HEAD answer.
  std::string Method = LowerCase(Trim(ARequestInfo.Command));
  if (Method != "get" && Method != "head") {
    AnswerNotAllowed(State, AResponseInfo);
    return;
  }

  const std::string Root = State.RootFolder();
  const auto Serving = State.Serving();
  const bool Listing = Serving->ListDirectories;
  if (Root.empty()) {
    AnswerNotFound(AResponseInfo);
    return;
  }

  if (LowerCase(ARequestInfo.Document) == "/") {
    if (Listing && (WantsArchive(ARequestInfo) || WantsSearch(ARequestInfo)) && IsFolder(Root)) {
      AnswerFolder(State, *Serving, ARequestInfo, AResponseInfo, Root, Root, "/");
      return;
    }
    for (const char* Index : {"/index.htm", "/index.html"}) {
      const TGatedPath Page = GatePath(Root, Index, TPathUse::Read, Serving->ServeHidden);
      if (TLook Look = LookAt(State, Page.Path, Index); Look.File) {
        AnswerFile(std::move(Look.File), Page.Path, ARequestInfo, AResponseInfo);
        return;
      }
    }
    if (Listing && IsFolder(Root)) {
      AnswerFolder(State, *Serving, ARequestInfo, AResponseInfo, Root, Root, "/");
      return;
    }
    AnswerNotFound(AResponseInfo);
    const TGatedPath Fallback = GatePath(Root, "/404.html", TPathUse::Read, Serving->ServeHidden);
    if (TLook Look = LookAt(State, Fallback.Path, "/404.html"); Look.File) {
      AResponseInfo.ContentText.clear();
      AnswerFile(std::move(Look.File), Fallback.Path, ARequestInfo, AResponseInfo, /*AsEntity=*/false);
    }
    return;
  }

  const TGatedPath Gated = GatePath(Root, ARequestInfo.Document, TPathUse::Read, Serving->ServeHidden);
  TLook Look = Gated ? LookAt(State, Gated.Path, ARequestInfo.Document) : TLook{};
  if (Look.File && WantsThumbnail(ARequestInfo)) {
    AnswerThumbnail(Root, std::move(Look.File), Gated.Path, ARequestInfo, AResponseInfo);
    return;
  }
  if (Look.File) {
    AnswerFile(std::move(Look.File), Gated.Path, ARequestInfo, AResponseInfo);
    return;
  }
  if (Look.Folder && Listing) {
    AnswerFolder(State, *Serving, ARequestInfo, AResponseInfo, Root, Gated.Path, Gated.Below);
    return;
  }
  AnswerNotFound(AResponseInfo);
}

void ServeOtherRequest(TServerState& State, TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                       TIdHTTPResponseInfo& AResponseInfo) {
  if (IsDavMethod(ARequestInfo)) {
    ServeDavRequest(State, AContext, ARequestInfo, AResponseInfo);
    return;
  }
  switch (ARequestInfo.CommandType) {
    case CommandHead:
    case CommandGet:
    case CommandPost:
      ServeFileRequest(State, AContext, ARequestInfo, AResponseInfo);
      return;
    case CommandPut:   // the session sends an upload's end to FinishUpload
    case CommandDelete:
    case CommandTrace:
    case CommandOptions:
      AnswerNotAllowed(State, AResponseInfo);
      return;
    default:
      AResponseInfo.AssignStatus(501);
      AResponseInfo.ContentLength = 0;
  }
}

TGatedRead AnswerGatedRead(const TServerState& State, const TGatedPath& Gated, const std::string& Shown,
                           const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  TLook Look = Gated ? LookAt(State, Gated.Path, Shown) : TLook{};
  if (Look.File) {
    AnswerFile(std::move(Look.File), Gated.Path, ARequestInfo, AResponseInfo);
    return TGatedRead::File;
  }
  if (Look.Folder) return TGatedRead::Folder;
  AnswerNotFound(AResponseInfo);
  return TGatedRead::Missing;
}

TGatedRead AnswerGatedRead(const TServerState& State, const TGatedPath& Gated, const std::string& Shown,
                           const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
                           const std::string& Root, const std::function<bool(const TStream&)>& Within) {
  if (!WantsThumbnail(ARequestInfo)) return AnswerGatedRead(State, Gated, Shown, ARequestInfo, AResponseInfo);
  TLook Look = Gated ? LookAt(State, Gated.Path, Shown) : TLook{};
  if (!Look.File) return AnswerGatedRead(State, Gated, Shown, ARequestInfo, AResponseInfo);
  if (!Within(*Look.File)) return TGatedRead::Missing;
  AnswerThumbnail(Root, std::move(Look.File), Gated.Path, ARequestInfo, AResponseInfo);
  return TGatedRead::Thumbnail;
}
