#include "FileUpload.h"

#include "ContentTypes.h"
#include "FileRequestHandler.h"
#include "FolderListing.h"
#include "IdHTTPHeaderInfo.h"
#include "OwnedFd.h"
#include "PathGate.h"
#include "ServerState.h"
#include "UploadMark.h"
#include "WholeFileWriter.h"

#include <algorithm>
#include <cerrno>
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

/// Takes the body on disk, through the one writer of whole files, marked as uploaded
/// before it has a name or a byte.
class TUploadStream : public TStream {
public:
  TUploadStream(TFd AFolder, std::string AFolderPath, std::string AName, std::string ADocumentFolder, int64_t AExpected)
      : File(std::move(AFolder), AName), FolderPath(std::move(AFolderPath)), Name(std::move(AName)),
        DocumentFolder(std::move(ADocumentFolder)), Expected(AExpected) {}

  /// Makes the file and marks it. Where the file system keeps no mark, a type that can run
  /// script is refused (errno ENOTSUP): it could never be told from the owner's own pages.
  bool Open() {
    if (!File.Create()) return false;
    if (MarkAsUploaded(File.Handle()) || !TypeRunsScript(ContentTypeFor(Name))) return true;
    const int Error = errno == EOPNOTSUPP ? ENOTSUP : errno;
    File.Discard();
    errno = Error;
    return false;
  }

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

  bool Complete() const { return !Failed && File.Written() == Expected; }

  /// Gives the file its name, or the first free one of "name (1).ext", "name (2).ext", ...;
  /// a `Reserved` name, and a page the server shows by its name, is passed over as a taken
  /// one. Empty on failure.
  std::string Publish(const std::vector<std::string>& Reserved) {
    return File.Publish([this](int N) { return N == 0 ? Name : Numbered(N); },
                        [&Reserved](const std::string& Candidate) {
                          return IsPageName(Candidate) ||
                                 std::find(Reserved.begin(), Reserved.end(), Candidate) != Reserved.end();
                        });
  }

  const std::string& DocumentFolderPath() const { return DocumentFolder; }
  const std::string& Folder() const { return FolderPath; }

private:
  std::string Numbered(int N) const {
    size_t Dot = Name.rfind('.');
    if (Dot == 0 || Dot == std::string::npos) Dot = Name.size();
    return Name.substr(0, Dot) + " (" + std::to_string(N) + ")" + Name.substr(Dot);
  }

  TWholeFileWriter File;
  std::string FolderPath, Name, DocumentFolder;
  int64_t Expected;
  bool Failed = false;
};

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
  if (ARequestInfo.CommandType != CommandPut || !State.Serving()->AllowUploads) return nullptr;
  AAnswered = true;

  AddRequestHistory(State, ARequestInfo);
  if (!AdmitRequest(State, ARequestInfo, AResponseInfo)) return nullptr;

  const bool ServeHidden = State.Serving()->ServeHidden;
  TGatedPath Gated = GatePath(State.RootFolder(), ARequestInfo.Document, TPathUse::WriteFile, ServeHidden);
  if (Gated.Refusal == TPathRefusal::BadName) {
    Answer(AResponseInfo, 400, "Nombre de archivo no válido.");
    return nullptr;
  }
  if (!Gated) {
    AResponseInfo.AssignStatus(404);
    AResponseInfo.ContentText = SFileNotFoundPage.Text();
    return nullptr;
  }
  const std::string DocFolder = Gated.Below.substr(0, Gated.Below.rfind('/') + 1);
  TFd& Dir = Gated.Folder;

  // The record reads Content-Length as a 32-bit number; a file may be larger. The count set
  // here is the one the engine then reads the body by.
  if (std::optional<int64_t> Declared = DeclaredLength(ARequestInfo)) {
    ARequestInfo.ContentLength = *Declared;
    ARequestInfo.ContentLengthKnown = true;
  }
  if (!ARequestInfo.ContentLengthKnown || ARequestInfo.ContentLength < 0 ||
      !ARequestInfo.RawHeaders.HeaderValue("Transfer-Encoding").empty()) {
    Answer(AResponseInfo, 411, "Falta Content-Length.");
    return nullptr;
  }
  struct statvfs Fs {};
  if (::fstatvfs(Dir.Fd, &Fs) == 0 && int64_t(Fs.f_bavail) * int64_t(Fs.f_frsize) < ARequestInfo.ContentLength) {
    Answer(AResponseInfo, 413, "No hay espacio libre para el archivo.");
    return nullptr;
  }

  auto Stream = std::make_unique<TUploadStream>(std::move(Dir), Gated.RealFolder, Gated.Name, DocFolder,
                                                ARequestInfo.ContentLength);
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

void FinishUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  auto* Upload = dynamic_cast<TUploadStream*>(ARequestInfo.PostStream.get());
  if (!Upload) {
    AnswerNotAllowed(State, AResponseInfo);
    return;
  }
  if (!Upload->Complete() || ARequestInfo.BodyStreamFailed) {
    Answer(AResponseInfo, 507, "No hay espacio para el archivo; no se guardó nada.");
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
