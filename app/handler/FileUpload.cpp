#include "FileUpload.h"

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
#include <unistd.h>
#include <vector>

namespace {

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

  bool Open() {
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
  /// name is passed over as a taken one. Empty on failure.
  std::string Publish(const std::vector<std::string>& Reserved) {
    std::string Proc = "/proc/self/fd/" + std::to_string(Fd);
    for (int N = 0; N < 1000; ++N) {
      std::string Candidate = N == 0 ? Name : Numbered(N);
      if (std::find(Reserved.begin(), Reserved.end(), Candidate) != Reserved.end()) continue;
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
  std::vector<std::string> Values;
  ARequestInfo.RawHeaders.CollectValues("Content-Length", &Values);
  if (Values.size() != 1) return std::nullopt;
  std::string_view Text = Values.front();
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  int64_t Count = 0;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Count);
  if (Text.empty() || Text.front() == '-' || Error != std::errc() || End != Text.data() + Text.size()) return std::nullopt;
  return Count;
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
