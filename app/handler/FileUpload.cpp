#include "FileUpload.h"

#include "ContentTypes.h"
#include "DavLocks.h"
#include "DavMethods.h"
#include "EntityTag.h"
#include "FileRequestHandler.h"
#include "FolderListing.h"
#include "IdHTTPHeaderInfo.h"
#include "OwnedFd.h"
#include "PathGate.h"
#include "RequestRights.h"
#include "ServerState.h"
#include "UploadMark.h"
#include "WholeFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

/// The pages the server shows by their name (a folder's index page, the 404 page): an upload
/// takes none of them, in any case, nor with trailing dots or blanks: a FAT file system
/// matches names without case and drops those.
bool IsPageName(std::string_view Name) {
  while (!Name.empty() && (Name.back() == '.' || Name.back() == ' ')) Name.remove_suffix(1);
  auto Same = [&](std::string_view Page) {
    return Name.size() == Page.size() && std::equal(Name.begin(), Name.end(), Page.begin(), [](char A, char B) {
             return (A >= 'A' && A <= 'Z' ? char(A - 'A' + 'a') : A) == B;
           });
  };
  return Same("index.htm") || Same("index.html") || Same("404.html");
}

void Answer(TIdHTTPResponseInfo& AResponseInfo, int Status, const std::string& Text) {
  AResponseInfo.AssignStatus(Status);
  if (Status == 507) AResponseInfo.ResponseText = "Insufficient Storage";
  AResponseInfo.ContentType = "text/plain; charset=utf-8";
  AResponseInfo.ContentText = Text + "\n";
}

std::string Numbered(const std::string& Name, int N) {
  size_t Dot = Name.rfind('.');
  if (Dot == 0 || Dot == std::string::npos) Dot = Name.size();
  return Name.substr(0, Dot) + " (" + std::to_string(N) + ")" + Name.substr(Dot);
}

} // namespace

bool MarkUploadedFile(int File, const std::string& Name) {
  return MarkAsUploaded(File) || !TypeRunsScript(ContentTypeFor(Name));
}

bool CreateUploadedFile(TWholeFileWriter& File, const std::string& Name) {
  if (!File.Create()) return false;
  if (MarkUploadedFile(File.Handle(), Name)) return true;
  const int Error = errno == EOPNOTSUPP ? ENOTSUP : errno;
  File.Discard();
  errno = Error;
  return false;
}

std::string PublishUploadedFile(TWholeFileWriter& File, const std::string& Name,
                                const std::vector<std::string>& Reserved) {
  return File.Publish([&Name](int N) { return N == 0 ? Name : Numbered(Name, N); },
                      [&Reserved](const std::string& Candidate) {
                        return IsPageName(Candidate) ||
                               std::find(Reserved.begin(), Reserved.end(), Candidate) != Reserved.end();
                      });
}

namespace {

/// Takes the body on disk, through the one writer of whole files, marked as uploaded
/// before it has a name or a byte.
class TUploadStream : public TStream {
public:
  /// `AExpected` < 0: the body's length is known only at its end (chunks).
  TUploadStream(TFd AFolder, std::string AFolderPath, std::string AName, std::string ADocumentFolder, int64_t AExpected)
      : File(std::move(AFolder), AName), FolderPath(std::move(AFolderPath)), Name(std::move(AName)),
        DocumentFolder(std::move(ADocumentFolder)), Expected(AExpected) {}

  /// Writes on: the file goes under its own name, over an older file of that name unless
  /// the client asked that none be there (If-None-Match: *).
  bool Replacing = false;
  bool OnlyIfMissing = false;
  /// If-Match: *: only over a file that is there.
  bool OnlyIfPresent = false;

  /// Makes the file and marks it. Where the file system keeps no mark, a type that can run
  /// script is refused (errno ENOTSUP): it could never be told from the owner's own pages.
  bool Open() { return CreateUploadedFile(File, Name); }

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* Buffer, int64_t Count) override {
    try {
      File.Write(Buffer, Count);
    } catch (...) {
      Failed = true;
      throw;
    }
    return Count;
  }
  // Written only front to back: every position is the end.
  int64_t Seek(int64_t, TSeekOrigin) override { return File.Written(); }
  void SetSize(int64_t) override {}

  bool Complete() const { return !Failed && (Expected < 0 || File.Written() == Expected); }

  /// Gives the file its name, or the first free one of "name (1).ext", "name (2).ext", ...;
  /// a `Reserved` name, and a page the server shows by its name, is passed over as a taken
  /// one. Empty on failure.
  std::string Publish(const std::vector<std::string>& Reserved) { return PublishUploadedFile(File, Name, Reserved); }

  /// Under its own name, over the old file (PublishOver); false with errno set.
  bool PublishOver(bool& Replaced) { return File.PublishOver(Name, !OnlyIfMissing, Replaced); }

  const std::string& DocumentFolderPath() const { return DocumentFolder; }
  const std::string& FileName() const { return Name; }
  int FolderHandle() const { return File.FolderHandle(); }
  const std::string& Folder() const { return FolderPath; }

private:
  TWholeFileWriter File;
  std::string FolderPath, Name, DocumentFolder;
  int64_t Expected;
  bool Failed = false;
};

/// Takes a body and keeps nothing: the files a Mac leaves beside the ones it copies
/// ("._NAME", ".DS_Store") are hidden, so never stored, yet Finder stops a copy whose
/// first such file is refused.
class TDiscardStream : public TStream {
public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t Count) override {
    Size += Count;
    return Count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return Size; }
  void SetSize(int64_t) override {}

private:
  int64_t Size = 0;
};

/// The last part of a request path, and the path of its folder (with its trailing "/").
std::pair<std::string, std::string> SplitLastPart(const std::string& Document) {
  const size_t Slash = Document.rfind('/');
  if (Slash == std::string::npos) return {"/", Document};
  return {Document.substr(0, Slash + 1), Document.substr(Slash + 1)};
}

/// The status of the entry `Name` in the open folder, its links not followed; false when none.
bool EntryStatus(int Folder, const std::string& Name, struct stat& Status) {
  return ::fstatat(Folder, Name.c_str(), &Status, AT_SYMLINK_NOFOLLOW) == 0;
}

/// If-Match and If-None-Match of a PUT against the file there now (absent: no tag matches
/// but "*" in If-None-Match holds): the one comparison of entity tags, GET's own.
bool PutConditionsHold(const TIdHTTPRequestInfo& ARequestInfo, bool Present, const struct stat& There) {
  return CheckTagConditions(ARequestInfo, Present ? EntityTagOf(There) : std::string(), /*Safe=*/false) ==
         TTagCondition::Proceed;
}

/// The length the client says the body has when it comes in chunks (Finder's
/// X-Expected-Entity-Length), for the free-space check alone; -1 when none or not digits.
int64_t ExpectedEntityLength(const TIdHTTPRequestInfo& ARequestInfo) {
  const std::string Value = ARequestInfo.RawHeaders.HeaderValue("X-Expected-Entity-Length");
  if (Value.empty() || Value.find_first_not_of("0123456789") != std::string::npos) return -1;
  int64_t Count = -1;
  const auto [End, Error] = std::from_chars(Value.data(), Value.data() + Value.size(), Count);
  // Past int64: more than any disk has.
  if (Error == std::errc::result_out_of_range) return INT64_MAX;
  return Error == std::errc() && End == Value.data() + Value.size() ? Count : -1;
}

/// The request's one Content-Length as a 64-bit count: plain digits, nothing else.
std::optional<int64_t> DeclaredLength(const TIdHTTPRequestInfo& ARequestInfo) {
  // The engine's own reading, so the file and the body the engine reads agree on the count.
  const TIdDeclaredLength Declared = ReadDeclaredLength(ARequestInfo.RawHeaders);
  if (Declared.State != TIdDeclaredLength::TState::Count) return std::nullopt;
  return Declared.Count;
}

} // namespace

std::unique_ptr<TStream> StartUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo,
                                     TIdHTTPResponseInfo& AResponseInfo, bool& AAnswered) {
  AAnswered = false;
  const auto Serving = State.Serving();
  if (ARequestInfo.CommandType != CommandPut) return nullptr;
  if (!(Serving->AllowUploads || Serving->AllowWrites) && !State.Rules()->AnyGives(TRight::Upload)) return nullptr;
  AAnswered = true;

  AddRequestHistory(State, ARequestInfo);
  const TAdmission Admission = AdmitByRights(State, ARequestInfo, AResponseInfo);
  if (!Admission.Admitted) return nullptr;
  // Replacing is the Change right's (writes on, or the user's rules here); uploads alone
  // never take a name that exists.
  return ReceiveUpload(State, Serving, State.RootFolder(), Admission.Replace, ARequestInfo, AResponseInfo, AAnswered);
}

std::unique_ptr<TStream> ReceiveUpload(TServerState& State, const std::shared_ptr<const TServingOptions>& Serving,
                                       const std::string& Root, bool Writes, TIdHTTPRequestInfo& ARequestInfo,
                                       TIdHTTPResponseInfo& AResponseInfo, bool& AAnswered) {
  AAnswered = true;
  if (!OriginIsOurs(ARequestInfo)) {
    Answer(AResponseInfo, 403, "Una página de otro sitio no puede modificar esta carpeta.");
    return nullptr;
  }

  // The record reads Content-Length as a 32-bit number; a file may be larger. The count set
  // here is the one the engine then reads the body by.
  if (std::optional<int64_t> Declared = DeclaredLength(ARequestInfo)) {
    ARequestInfo.ContentLength = *Declared;
    ARequestInfo.ContentLengthKnown = true;
  }
  const bool Chunked = ARequestInfo.TransferCoding == TIdTransferCoding::Chunked;
  if (!Chunked && (!ARequestInfo.ContentLengthKnown || ARequestInfo.ContentLength < 0)) {
    Answer(AResponseInfo, 411, "Falta Content-Length.");
    return nullptr;
  }

  if (Writes && IsFinderSideFile(SplitLastPart(ARequestInfo.Document).second)) {
    // Its folder must be one a PUT could write into; the file itself is never kept.
    const TGatedPath Folder =
        GatePath(Root, SplitLastPart(ARequestInfo.Document).first + "x", TPathUse::WriteFile, Serving->ServeHidden);
    if (Folder) {
      AAnswered = false;
      return std::make_unique<TDiscardStream>();
    }
  }

  TGatedPath Gated = GatePath(Root, ARequestInfo.Document, TPathUse::WriteFile, Serving->ServeHidden);
  if (Gated.Refusal == TPathRefusal::BadName) {
    Answer(AResponseInfo, 400, "Nombre de archivo no válido.");
    return nullptr;
  }
  if (!Gated) {
    if (Writes) {
      Answer(AResponseInfo, 409, "No existe la carpeta donde iría el archivo.");
    } else {
      AResponseInfo.AssignStatus(404);
      AResponseInfo.ContentText = SFileNotFoundPage.Text();
    }
    return nullptr;
  }
  const std::string DocFolder = Gated.Below.substr(0, Gated.Below.rfind('/') + 1);
  TFd& Dir = Gated.Folder;

  if (Writes) {
    struct stat There {};
    const bool Present = EntryStatus(Dir.Fd, Gated.Name, There);
    if (Present && S_ISDIR(There.st_mode)) {
      AnswerNotAllowed(State, AResponseInfo);
      return nullptr;
    }
    const std::vector<std::string> Own = State.ProtectedNamesIn(Gated.RealFolder);
    if ((Present && State.IsProtected(There)) || std::find(Own.begin(), Own.end(), Gated.Name) != Own.end()) {
      Answer(AResponseInfo, 403, "Ese archivo es del propio programa y no se modifica.");
      return nullptr;
    }
    if (!PutConditionsHold(ARequestInfo, Present, There)) {
      Answer(AResponseInfo, 412, "El archivo no está como la petición lo supone.");
      return nullptr;
    }
  }
  // Before anything is written: a locked file takes no body without its lock's token.
  TDavRequest Dav{State, ARequestInfo, AResponseInfo, Serving, Root};
  if (!MayWrite(Dav, {Gated.Below})) return nullptr;

  int64_t Needed = Chunked ? ExpectedEntityLength(ARequestInfo) : ARequestInfo.ContentLength;
  struct statvfs Fs {};
  if (Needed > 0 && ::fstatvfs(Dir.Fd, &Fs) == 0 && int64_t(Fs.f_bavail) * int64_t(Fs.f_frsize) < Needed) {
    Answer(AResponseInfo, Writes ? 507 : 413, "No hay espacio libre para el archivo.");
    return nullptr;
  }

  auto Stream = std::make_unique<TUploadStream>(std::move(Dir), Gated.RealFolder, Gated.Name, DocFolder,
                                                Chunked ? -1 : ARequestInfo.ContentLength);
  Stream->Replacing = Writes;
  Stream->OnlyIfMissing = Writes && ARequestInfo.RawHeaders.IndexOfHeader("If-None-Match") >= 0;
  Stream->OnlyIfPresent = Writes && ARequestInfo.RawHeaders.IndexOfHeader("If-Match") >= 0;
  if (!Stream->Open()) {
    int Error = errno;
    if (Error == ENOTSUP)
      Answer(AResponseInfo, 403, "El sistema de archivos de esta carpeta no guarda la marca de los archivos subidos: "
                                 "aquí no se pueden subir páginas.");
    else
      Answer(AResponseInfo, Error == ENOSPC || Error == EDQUOT ? 507 : 403, "No se puede escribir en la carpeta.");
    return nullptr;
  }
  AAnswered = false;
  return Stream;
}

namespace {

/// The end of a PUT with writes on: the file under its own name, over the old one.
void FinishReplace(TServerState& State, TUploadStream& Upload, TIdHTTPResponseInfo& AResponseInfo) {
  // Checked again: the entry may have changed while the body came.
  struct stat There {};
  const bool Present = EntryStatus(Upload.FolderHandle(), Upload.FileName(), There);
  const std::vector<std::string> Own = State.ProtectedNamesIn(Upload.Folder());
  if ((Present && State.IsProtected(There)) || std::find(Own.begin(), Own.end(), Upload.FileName()) != Own.end()) {
    Answer(AResponseInfo, 403, "Ese archivo es del propio programa y no se modifica.");
    return;
  }
  if (Upload.OnlyIfPresent && !Present) {
    Answer(AResponseInfo, 412, "El archivo no está como la petición lo supone.");
    return;
  }
  bool Replaced = false;
  if (!Upload.PublishOver(Replaced)) {
    if (errno == EEXIST)
      Answer(AResponseInfo, 412, "El archivo no está como la petición lo supone.");
    else if (errno == EISDIR)
      AnswerNotAllowed(State, AResponseInfo);
    else
      Answer(AResponseInfo, 409, "No se pudo dar nombre al archivo.");
    return;
  }
  if (Replaced) {
    AResponseInfo.AssignStatus(204);
    AResponseInfo.ContentLength = 0;
    AResponseInfo.ContentType.clear();
    return;
  }
  AResponseInfo.CustomHeaders.FoldOnWrite = false;
  AResponseInfo.CustomHeaders.SetHeaderValue("Location",
                                             PercentEncodePath(Upload.DocumentFolderPath() + Upload.FileName()));
  Answer(AResponseInfo, 201, Upload.FileName());
}

} // namespace

void FinishUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  if (dynamic_cast<TDiscardStream*>(ARequestInfo.PostStream.get())) {
    Answer(AResponseInfo, 201, "No se guarda: es un archivo oculto.");
    return;
  }
  auto* Upload = dynamic_cast<TUploadStream*>(ARequestInfo.PostStream.get());
  if (!Upload) {
    AnswerNotAllowed(State, AResponseInfo);
    return;
  }
  if (!Upload->Complete() || ARequestInfo.BodyStreamFailed) {
    Answer(AResponseInfo, 507, "No hay espacio para el archivo; no se guardó nada.");
    return;
  }
  if (Upload->Replacing) {
    FinishReplace(State, *Upload, AResponseInfo);
    return;
  }
  // The program's own files that do not exist yet (a settings file never saved, a
  // certificate never made) must not be planted by an upload into their folder.
  std::string Final = Upload->Publish(State.ProtectedNamesIn(Upload->Folder()));
  if (Final.empty()) {
    Answer(AResponseInfo, 409, "No se pudo dar nombre al archivo.");
    return;
  }
  AResponseInfo.CustomHeaders.FoldOnWrite = false;
  AResponseInfo.CustomHeaders.SetHeaderValue("Location", PercentEncodePath(Upload->DocumentFolderPath() + Final));
  Answer(AResponseInfo, 201, Final);
}
