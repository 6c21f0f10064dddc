#include "FileUpload.h"

#include "ContentTypes.h"
#include "FileRequestHandler.h"
#include "FolderListing.h"
#include "IdHTTPHeaderInfo.h"
#include "OwnedFd.h"
#include "PathGate.h"
#include "ServerState.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

/// The mark of a file that arrived by upload. An attribute of the file itself, not a record
/// kept beside the share: it goes with the file when the owner renames or moves it (an
/// uploaded "notes.txt" renamed to "notes.html" is still the uploader's page), a plain copy
/// made by the owner is the owner's file, and no inode number of a deleted file can ever
/// mark a new one.
constexpr const char* UploadMark = "user.tarvelo.subida";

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

/// Takes the body on disk. The file has no name until Publish gives it one (O_TMPFILE), or
/// a hidden name removed again unless published, where the file system has no unnamed files.
class TUploadStream : public TStream {
public:
  TUploadStream(int ADirFd, std::string AFolderPath, std::string AName, std::string ADocumentFolder, int64_t AExpected)
      : DirFd(ADirFd), FolderPath(std::move(AFolderPath)), Name(std::move(AName)),
        DocumentFolder(std::move(ADocumentFolder)), Expected(AExpected) {}
  ~TUploadStream() override {
    if (Fd >= 0) ::close(Fd);
    if (!TempName.empty()) ::unlinkat(DirFd, TempName.c_str(), 0);
    ::close(DirFd);
  }

  /// Makes the file and marks it as uploaded before it has a name or a byte. Where the file
  /// system keeps no mark, a type that can run script is refused (errno ENOTSUP): it could
  /// never be told from the owner's own pages.
  bool Open() {
    if (!Create()) return false;
    if (::fsetxattr(Fd, UploadMark, "1", 1, 0) == 0 || !TypeRunsScript(ContentTypeFor(Name))) return true;
    const int Error = errno == EOPNOTSUPP ? ENOTSUP : errno;
    Discard();
    errno = Error;
    return false;
  }

  bool Create() {
    Fd = ::openat(DirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (Fd >= 0) return true;
    std::random_device Random;
    for (int Try = 0; Try < 16 && Fd < 0; ++Try) {
      char Temp[48];
      std::snprintf(Temp, sizeof Temp, ".tarvelo-subida-%08x%08x", Random(), Random());
      Fd = ::openat(DirFd, Temp, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (Fd >= 0) TempName = Temp;
      else if (errno != EEXIST) break;
    }
    return Fd >= 0;
  }

  void Discard() {
    ::close(Fd);
    Fd = -1;
    if (!TempName.empty()) ::unlinkat(DirFd, TempName.c_str(), 0);
    TempName.clear();
  }

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* Buffer, int64_t Count) override {
    auto* P = static_cast<const char*>(Buffer);
    int64_t Left = Count;
    while (Left > 0) {
      ssize_t N = ::write(Fd, P, size_t(std::min<int64_t>(Left, INT_MAX)));
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) {
        Failed = true;
        throw EFOpenError(Name, N < 0 ? errno : ENOSPC);
      }
      P += N;
      Left -= N;
      Written += N;
    }
    return Count;
  }
  // Written only front to back: every position is the end.
  int64_t Seek(int64_t, TSeekOrigin) override { return Written; }
  void SetSize(int64_t) override {}

  bool Complete() const { return !Failed && Written == Expected; }

  /// Gives the file its name, or the first free one of "name (1).ext", "name (2).ext", ...;
  /// an existing file is never replaced, even by a name taken meanwhile, and a `Reserved`
  /// name, and a page the server shows by its name, is passed over as a taken one. Empty on
  /// failure.
  std::string Publish(const std::vector<std::string>& Reserved) {
    std::string Proc = "/proc/self/fd/" + std::to_string(Fd);
    for (int N = 0; N < 1000; ++N) {
      std::string Candidate = N == 0 ? Name : Numbered(N);
      if (IsPageName(Candidate) || std::find(Reserved.begin(), Reserved.end(), Candidate) != Reserved.end()) continue;
      int Rc = TempName.empty() ? ::linkat(AT_FDCWD, Proc.c_str(), DirFd, Candidate.c_str(), AT_SYMLINK_FOLLOW)
                                : ::linkat(DirFd, TempName.c_str(), DirFd, Candidate.c_str(), 0);
      if (Rc == 0) return Candidate;
      if (errno != EEXIST) return {};
    }
    return {};
  }

  const std::string& DocumentFolderPath() const { return DocumentFolder; }
  const std::string& Folder() const { return FolderPath; }

private:
  std::string Numbered(int N) const {
    size_t Dot = Name.rfind('.');
    if (Dot == 0 || Dot == std::string::npos) Dot = Name.size();
    return Name.substr(0, Dot) + " (" + std::to_string(N) + ")" + Name.substr(Dot);
  }

  int DirFd;
  int Fd = -1;
  std::string FolderPath, Name, DocumentFolder, TempName;
  int64_t Expected;
  int64_t Written = 0;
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

  auto Stream = std::make_unique<TUploadStream>(Dir.Release(), Gated.RealFolder, Gated.Name, DocFolder,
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

bool FinishUpload(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  auto* Upload = dynamic_cast<TUploadStream*>(ARequestInfo.PostStream.get());
  if (!Upload) return false;
  if (!Upload->Complete() || ARequestInfo.BodyStreamFailed) {
    Answer(AResponseInfo, 507, "No hay espacio para el archivo; no se guardó nada.");
    return true;
  }
  // The program's own files that do not exist yet (a settings file never saved, a
  // certificate never made) must not be planted by an upload into their folder.
  std::string Final = Upload->Publish(State.ProtectedNamesIn(Upload->Folder()));
  if (Final.empty()) {
    Answer(AResponseInfo, 409, "No se pudo dar nombre al archivo.");
    return true;
  }
  AResponseInfo.CustomHeaders.FoldOnWrite = false;
  AResponseInfo.CustomHeaders.SetHeaderValue("Location", PercentEncodePath(Upload->DocumentFolderPath() + Final));
  Answer(AResponseInfo, 201, Final);
  return true;
}

bool ArrivedByUpload(int Fd) {
  // Its size only: whatever value it holds, the mark is there.
  return ::fgetxattr(Fd, UploadMark, nullptr, 0) >= 0;
}
