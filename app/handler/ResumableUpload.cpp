#include "ResumableUpload.h"

#include "AppFolder.h"
#include "DavLocks.h"
#include "DavMethods.h"
#include "FileRequestHandler.h"
#include "FileUpload.h"
#include "IdGlobalProtocols.h"
#include "IdHTTPHeaderInfo.h"
#include "OwnedFd.h"
#include "PathGate.h"
#include "RequestRights.h"
#include "ServerState.h"
#include "UserTable.h"
#include "WebText.h"
#include "WholeFileWriter.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view Protocol = "1.0.0";
/// Where the uploads answer; a hidden first part, so no file of the share can be reached there.
constexpr std::string_view AddressFolder = "/.subidas/";
// A phone that lost its network in the evening still resumes the next morning, and an upload
// given up frees its space within a day.
constexpr int64_t PartialLifetime = 24 * 3600;
// Time enough for a client whose last answer was lost to ask and learn that the file arrived.
constexpr int64_t FinishedLifetime = 3600;
// A few phones sending a few files each; more waiting at once is a client gone wrong.
constexpr size_t PartialsBound = 64;

/// What the server knows of an upload besides its bytes: the ".info" file beside its ".part".
struct TRecord {
  int64_t Length = 0;
  /// The folder below the root it goes into, with its trailing "/".
  std::string Folder;
  std::string Name;
  /// Who made it while access was restricted; empty when access was free.
  std::string User;
  /// The name it got in the share once whole; empty before.
  std::string Final;
  bool Finished() const { return !Final.empty(); }
};

std::string Hex(std::string_view Bytes) {
  std::string Out(Bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(Out.data(), Out.size(), reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size());
  Out.pop_back();
  return Out;
}

std::optional<std::string> Unhex(std::string_view Text) {
  std::string Out(Text.size() / 2, '\0');
  size_t Length = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(Out.data()), Out.size(), Text.data(), Text.size(), nullptr,
                     &Length, nullptr) != 0 ||
      Length != Out.size())
    return std::nullopt;
  return Out;
}

/// 128 random bits, as 32 hexadecimal digits.
std::string NewId() {
  static const bool Ready = sodium_init() >= 0;
  (void)Ready;
  unsigned char Bytes[16];
  randombytes_buf(Bytes, sizeof Bytes);
  return Hex(std::string_view(reinterpret_cast<const char*>(Bytes), sizeof Bytes));
}

bool ValidId(std::string_view Id) {
  return Id.size() == 32 &&
         std::all_of(Id.begin(), Id.end(), [](char C) { return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'); });
}

std::optional<int64_t> Digits(std::string_view Text) {
  if (Text.empty() || Text.size() > 18 || Text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t Value = 0;
  std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return Value;
}

int64_t Now() { return int64_t(::time(nullptr)); }

// ---------------------------------------------------------------------------
// The store: DataFolder()'s "uploads" folder, one ".info" and one ".part" per upload.

/// Guards the ids below and the making, sweeping and removing of records; appends run
/// without it, their id held busy.
std::mutex StoreLock;
std::set<std::string> BusyIds;

const std::string& StoreFolder() {
  static const std::string Folder = DataFolder() + "uploads/";
  return Folder;
}

bool MakeStoreFolder() {
  std::error_code Ec;
  std::filesystem::create_directories(StoreFolder(), Ec);
  // Files from anywhere wait there: nobody else on the machine reads them.
  return ::chmod(StoreFolder().c_str(), 0700) == 0;
}

std::string InfoPath(const std::string& Id) { return StoreFolder() + Id + ".info"; }
std::string PartPath(const std::string& Id) { return StoreFolder() + Id + ".part"; }

std::optional<TRecord> ReadRecord(const std::string& Id) {
  std::ifstream In(InfoPath(Id));
  if (!In) return std::nullopt;
  TRecord R;
  bool HasLength = false;
  std::string Line;
  while (std::getline(In, Line)) {
    const size_t Space = Line.find(' ');
    if (Space == std::string::npos) continue;
    const std::string_view Key = std::string_view(Line).substr(0, Space), Value = std::string_view(Line).substr(Space + 1);
    if (Key == "longitud") {
      auto N = Digits(Value);
      if (!N) return std::nullopt;
      R.Length = *N;
      HasLength = true;
      continue;
    }
    auto Text = Unhex(Value);
    if (!Text) return std::nullopt;
    if (Key == "carpeta") R.Folder = *Text;
    else if (Key == "nombre") R.Name = *Text;
    else if (Key == "usuario") R.User = *Text;
    else if (Key == "final") R.Final = *Text;
  }
  if (!HasLength || R.Name.empty() || !R.Folder.starts_with('/')) return std::nullopt;
  return R;
}

/// Written aside and renamed over the old one, so a crash leaves the old record or the new.
bool WriteRecord(const std::string& Id, const TRecord& R) {
  const std::string Aside = StoreFolder() + Id + ".tmp";
  {
    std::ofstream Out(Aside, std::ios::trunc);
    Out << "longitud " << R.Length << "\ncarpeta " << Hex(R.Folder) << "\nnombre " << Hex(R.Name) << "\nusuario "
        << Hex(R.User) << "\n";
    if (R.Finished()) Out << "final " << Hex(R.Final) << "\n";
    if (!Out.flush()) {
      ::unlink(Aside.c_str());
      return false;
    }
  }
  return ::rename(Aside.c_str(), InfoPath(Id).c_str()) == 0;
}

int64_t ModifiedAt(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 ? int64_t(St.st_mtim.tv_sec) : -1;
}

int64_t PartSize(const std::string& Id) {
  struct stat St {};
  return ::stat(PartPath(Id).c_str(), &St) == 0 ? int64_t(St.st_size) : 0;
}

/// Its last change: the last byte that arrived, or the record's own last writing.
int64_t LastActivity(const std::string& Id) { return std::max(ModifiedAt(InfoPath(Id)), ModifiedAt(PartPath(Id))); }

bool Expired(const std::string& Id, const TRecord& R) {
  return Now() - LastActivity(Id) > (R.Finished() ? FinishedLifetime : PartialLifetime);
}

void RemoveUpload(const std::string& Id) {
  ::unlink(PartPath(Id).c_str());
  ::unlink(InfoPath(Id).c_str());
}

struct TStoreLoad {
  size_t Partials = 0;
  /// Bytes the partials still wait for.
  int64_t Outstanding = 0;
};

/// Under StoreLock: drops what expired and what a crash left half made, and counts the rest.
TStoreLoad Sweep() {
  TStoreLoad Load;
  DIR* Dir = ::opendir(StoreFolder().c_str());
  if (!Dir) return Load;
  std::vector<std::string> Names;
  while (dirent* E = ::readdir(Dir)) Names.emplace_back(E->d_name);
  ::closedir(Dir);
  for (const std::string& Name : Names) {
    const size_t Dot = Name.find('.');
    if (Dot == std::string::npos) continue;
    const std::string Id = Name.substr(0, Dot), Kind = Name.substr(Dot);
    if (!ValidId(Id)) continue;
    // One being appended to is never swept, but counts.
    const bool Busy = BusyIds.count(Id) > 0;
    if (Kind == ".info") {
      auto R = ReadRecord(Id);
      if (!Busy && (!R || Expired(Id, *R))) {
        RemoveUpload(Id);
        continue;
      }
      if (R && !R->Finished()) {
        ++Load.Partials;
        Load.Outstanding += std::max<int64_t>(0, R->Length - PartSize(Id));
      }
    } else if (!Busy && (Kind == ".part" || Kind == ".tmp") && ModifiedAt(InfoPath(Id)) < 0) {
      ::unlink((StoreFolder() + Name).c_str());
    }
  }
  return Load;
}

/// Holds an upload's id busy, so one request at a time appends to it or ends it.
class TBusyHold {
public:
  explicit TBusyHold(std::string AId) : Id(std::move(AId)) {}
  ~TBusyHold() {
    std::lock_guard Guard(StoreLock);
    BusyIds.erase(Id);
  }
  TBusyHold(const TBusyHold&) = delete;
  TBusyHold& operator=(const TBusyHold&) = delete;

  /// Null when another request holds it.
  static std::unique_ptr<TBusyHold> Take(const std::string& Id) {
    std::lock_guard Guard(StoreLock);
    if (!BusyIds.insert(Id).second) return nullptr;
    return std::make_unique<TBusyHold>(Id);
  }

private:
  std::string Id;
};

// ---------------------------------------------------------------------------
// Answers

void Plain(TIdHTTPResponseInfo& AResponseInfo, int Status, const std::string& Text) {
  AResponseInfo.AssignStatus(Status);
  if (Status == 507) AResponseInfo.ResponseText = "Insufficient Storage";
  AResponseInfo.ContentType = "text/plain; charset=utf-8";
  AResponseInfo.ContentText = Text + "\n";
}

void NoContent(TIdHTTPResponseInfo& AResponseInfo, int Status = 204) {
  AResponseInfo.AssignStatus(Status);
  AResponseInfo.ContentType.clear();
  AResponseInfo.ContentText.clear();
  AResponseInfo.ContentLength = 0;
}

void SetHeader(TIdHTTPResponseInfo& AResponseInfo, std::string_view Name, const std::string& Value) {
  AResponseInfo.CustomHeaders.FoldOnWrite = false;
  AResponseInfo.CustomHeaders.SetHeaderValue(Name, Value);
}

void SetOffset(TIdHTTPResponseInfo& AResponseInfo, int64_t Offset) {
  SetHeader(AResponseInfo, "Upload-Offset", std::to_string(Offset));
}

void SetExpiry(TIdHTTPResponseInfo& AResponseInfo, const TRecord& R) {
  const int64_t Until = Now() + (R.Finished() ? FinishedLifetime : PartialLifetime);
  SetHeader(AResponseInfo, "Upload-Expires", HttpDateText(UnixToDateTime(double(Until))));
}

/// Where a finished upload's file is now.
void SetFinalLocation(TIdHTTPResponseInfo& AResponseInfo, const TRecord& R) {
  if (R.Finished()) SetHeader(AResponseInfo, "Location", PercentEncodePath(R.Folder + R.Final));
}

void AnswerMissing(TIdHTTPResponseInfo& AResponseInfo) {
  Plain(AResponseInfo, 404, "No existe esa subida: terminó hace tiempo, caducó o se canceló.");
}

std::string IdOf(const TIdHTTPRequestInfo& ARequestInfo) {
  const std::string_view Document = ARequestInfo.Document;
  if (!Document.starts_with(AddressFolder)) return {};
  const std::string Id(Document.substr(AddressFolder.size()));
  return ValidId(Id) ? Id : std::string();
}

/// What every request checks first: the protocol's version, then the access check a PUT into
/// the upload's folder passes (a piece of an upload adds to a file there, whatever its method),
/// with a request that changes something coming from a page of this server. `User` is who
/// was let in, empty for anyone.
bool Preflight(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
               std::string& User) {
  SetHeader(AResponseInfo, "Tus-Resumable", std::string(Protocol));
  if (Trim(ARequestInfo.RawHeaders.HeaderValue("Tus-Resumable")) != Protocol) {
    SetHeader(AResponseInfo, "Tus-Version", std::string(Protocol));
    Plain(AResponseInfo, 412, "Este servidor solo habla la versión 1.0.0 del protocolo de subidas.");
    return false;
  }
  std::string Folder = ARequestInfo.Document;
  if (ARequestInfo.CommandType == CommandPost) {
    if (!Folder.ends_with('/')) Folder += '/';
  } else {
    // An upload nobody has is checked as one into the root: credentials first, then 404.
    std::optional<TRecord> R;
    if (const std::string Id = IdOf(ARequestInfo); !Id.empty()) {
      std::lock_guard Guard(StoreLock);
      R = ReadRecord(Id);
    }
    Folder = R ? R->Folder : std::string("/");
  }
  // The rules of a folder are the same for every name in it; the name's own rules come later.
  const TAdmission Admitted = AdmitByRightsAs(State, ARequestInfo, AResponseInfo, "PUT", Folder + "subida");
  if (!Admitted.Admitted) return false;
  if (ARequestInfo.CommandType != CommandHead && !OriginIsOurs(ARequestInfo)) {
    Plain(AResponseInfo, 403, "Una página de otro sitio no puede modificar esta carpeta.");
    return false;
  }
  User = Admitted.User;
  return true;
}


/// The upload the request's address names, when it has not expired and the request's user
/// may touch it (the one that made it, whatever address it comes from now); otherwise the
/// answer is set.
std::optional<TRecord> FindUpload(const TServerState& State, TIdHTTPResponseInfo& AResponseInfo, const std::string& Id,
                                  const std::string& User) {
  std::optional<TRecord> R;
  if (!Id.empty()) {
    std::lock_guard Guard(StoreLock);
    R = ReadRecord(Id);
    if (R && !BusyIds.count(Id) && Expired(Id, *R)) {
      RemoveUpload(Id);
      R.reset();
    }
  }
  if (!R) {
    AnswerMissing(AResponseInfo);
    return std::nullopt;
  }
  // One made by a user is that user's; one made by anyone is anyone's while access is open.
  if (R->User != User && (!R->User.empty() || State.AccessMode() != TAccessMode::Open)) {
    Plain(AResponseInfo, 403, "Esa subida es de otro usuario.");
    return std::nullopt;
  }
  return R;
}

/// The request's one Content-Length, read as the engine reads it, as a 64-bit count.
std::optional<int64_t> DeclaredLength(const TIdHTTPRequestInfo& ARequestInfo) {
  const TIdDeclaredLength Declared = ReadDeclaredLength(ARequestInfo.RawHeaders);
  if (Declared.State != TIdDeclaredLength::TState::Count) return std::nullopt;
  return Declared.Count;
}

/// The "filename" of Upload-Metadata: pairs of a key and a value in base64, split by commas.
std::optional<std::string> MetadataName(const std::string& Metadata) {
  std::stringstream Pairs(Metadata);
  std::string Pair;
  while (std::getline(Pairs, Pair, ',')) {
    const std::string Item = Trim(Pair);
    const size_t Space = Item.find(' ');
    if (Item.substr(0, Space) != "filename" || Space == std::string::npos) continue;
    const std::string Coded = Trim(Item.substr(Space + 1));
    std::string Out(Coded.size(), '\0');
    size_t Length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(Out.data()), Out.size(), Coded.data(), Coded.size(),
                          nullptr, &Length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
      return std::nullopt;
    Out.resize(Length);
    return Out;
  }
  return std::nullopt;
}

int64_t FreeBytes(int Fd) {
  struct statvfs Fs {};
  if (::fstatvfs(Fd, &Fs) != 0) return INT64_MAX;
  return int64_t(Fs.f_bavail) * int64_t(Fs.f_frsize);
}

/// Appends a PATCH body to the upload's ".part" as it arrives. Every byte written stays, so
/// a body cut short is resumed where it stopped.
class TAppendStream : public TStream {
public:
  TAppendStream(std::unique_ptr<TBusyHold> AHold, std::string AId, TRecord ARecord, TFd AFile, int64_t AOffset)
      : Id(std::move(AId)), Record(std::move(ARecord)), File(std::move(AFile)), Start(AOffset), Offset(AOffset),
        Hold(std::move(AHold)) {}

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Count > Record.Length - Offset) {
      TooLong = true;
      throw EFOpenError(Record.Name, EFBIG);
    }
    const char* At = static_cast<const char*>(Buffer);
    for (int64_t Left = Count; Left > 0;) {
      const ssize_t Done = ::write(File.Fd, At, size_t(Left));
      if (Done < 0 && errno == EINTR) continue;
      if (Done <= 0) {
        Error = Done < 0 ? errno : ENOSPC;
        throw EFOpenError(Record.Name, Error);
      }
      At += Done;
      Left -= Done;
      Offset += Done;
    }
    return Count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return Offset - Start; }
  void SetSize(int64_t) override {}

  const std::string Id;
  TRecord Record;
  TFd File;
  const int64_t Start;
  int64_t Offset;
  bool TooLong = false;
  int Error = 0;

private:
  std::unique_ptr<TBusyHold> Hold;
};

/// Names the whole ".part" in the share without copying it, when both are on one file
/// system: one more link, marked as uploaded. Empty when that cannot be.
std::string PublishInPlace(const TServerState& State, const std::string& Id, TGatedPath& Gated) {
  TFd Folder(::fcntl(Gated.Folder.Fd, F_DUPFD_CLOEXEC, 0));
  TFd Part(::open(PartPath(Id).c_str(), O_RDONLY | O_CLOEXEC));
  if (Folder.Fd < 0 || Part.Fd < 0 || !MarkUploadedFile(Part.Fd, Gated.Name)) return {};
  TWholeFileWriter File(std::move(Folder), Gated.Name);
  File.Adopt(std::move(Part));
  return PublishUploadedFile(File, Gated.Name, State.ProtectedNamesIn(Gated.RealFolder));
}

/// At the last byte: the file goes into its folder through the one writer of whole files,
/// marked as uploaded, under the name a PUT upload would get; linked where the share and the
/// data folder share a file system, else copied. On failure the upload keeps all but its
/// last byte, so the client's next try, once the cause is gone, finishes it.
bool Complete(TServerState& State, const std::string& Id, TRecord& R, TIdHTTPResponseInfo& AResponseInfo) {
  auto KeepForLater = [&] {
    if (R.Length > 0) {
      ::truncate(PartPath(Id).c_str(), R.Length - 1);
      SetOffset(AResponseInfo, R.Length - 1);
    }
    return false;
  };
  const auto Serving = State.Serving();
  TGatedPath Gated = GatePath(State.RootFolder(), R.Folder + R.Name, TPathUse::WriteFile, Serving->ServeHidden);
  if (!Gated) {
    Plain(AResponseInfo, 409, "Ya no existe la carpeta donde iba el archivo.");
    return KeepForLater();
  }
  const std::string Folder = Gated.Below.substr(0, Gated.Below.rfind('/') + 1);
  std::string Final = PublishInPlace(State, Id, Gated);
  if (Final.empty()) {
    TFd Part(::open(PartPath(Id).c_str(), O_RDONLY | O_CLOEXEC));
    TWholeFileWriter File(std::move(Gated.Folder), Gated.Name);
    if (Part.Fd < 0 || !CreateUploadedFile(File, Gated.Name)) {
      if (errno == ENOTSUP)
        Plain(AResponseInfo, 403, "El sistema de archivos de esta carpeta no guarda la marca de los archivos subidos: "
                                  "aquí no se pueden subir páginas.");
      else
        Plain(AResponseInfo, errno == ENOSPC || errno == EDQUOT ? 507 : 403, "No se puede escribir en la carpeta.");
      return KeepForLater();
    }
    try {
      std::vector<char> Buffer(1 << 20);
      for (int64_t At = 0; At < R.Length;) {
        const ssize_t Got = ::pread(Part.Fd, Buffer.data(), Buffer.size(), At);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) throw EFOpenError(R.Name, Got < 0 ? errno : EIO);
        File.Write(Buffer.data(), Got);
        At += Got;
      }
    } catch (const Exception&) {
      Plain(AResponseInfo, 507, "No hay espacio libre para el archivo.");
      return KeepForLater();
    }
    Final = PublishUploadedFile(File, Gated.Name, State.ProtectedNamesIn(Gated.RealFolder));
  }
  if (Final.empty()) {
    Plain(AResponseInfo, 409, "No se pudo dar nombre al archivo.");
    return KeepForLater();
  }
  R.Folder = Folder;
  R.Final = Final;
  std::lock_guard Guard(StoreLock);
  if (!WriteRecord(Id, R)) ::unlink(InfoPath(Id).c_str());
  ::unlink(PartPath(Id).c_str());
  return true;
}

void Create(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
            const std::string& User) {
  if (ARequestInfo.RawHeaders.IndexOfHeader("Upload-Defer-Length") >= 0) {
    Plain(AResponseInfo, 400, "Hace falta el tamaño del archivo al empezar (Upload-Length).");
    return;
  }
  const std::optional<int64_t> Length = Digits(Trim(ARequestInfo.RawHeaders.HeaderValue("Upload-Length")));
  if (!Length) {
    Plain(AResponseInfo, 400, "Falta el tamaño del archivo (Upload-Length) o no es un número.");
    return;
  }
  const std::optional<std::string> Name = MetadataName(ARequestInfo.RawHeaders.HeaderValue("Upload-Metadata"));
  if (!Name || Name->empty()) {
    Plain(AResponseInfo, 400, "Falta el nombre del archivo (filename en Upload-Metadata).");
    return;
  }
  std::string Folder = ARequestInfo.Document;
  if (!Folder.ends_with('/')) Folder += '/';
  const auto Serving = State.Serving();
  const std::string Root = State.RootFolder();
  TGatedPath Gated = GatePath(Root, Folder + *Name, TPathUse::WriteFile, Serving->ServeHidden);
  if (Gated.Refusal == TPathRefusal::BadName || Name->find('/') != std::string::npos) {
    Plain(AResponseInfo, 400, "Nombre de archivo no válido.");
    return;
  }
  if (!Gated) {
    if (Serving->AllowWrites) {
      Plain(AResponseInfo, 409, "No existe la carpeta donde iría el archivo.");
    } else {
      AResponseInfo.AssignStatus(404);
      AResponseInfo.ContentText = SFileNotFoundPage.Text();
    }
    return;
  }
  // A locked folder takes no new member without its lock's token, as with PUT.
  TDavRequest Dav{State, ARequestInfo, AResponseInfo, Serving, Root};
  if (!MayWrite(Dav, {Gated.Below})) return;

  const int64_t ShareFree = FreeBytes(Gated.Folder.Fd);
  if (ShareFree < *Length) {
    Plain(AResponseInfo, Serving->AllowWrites ? 507 : 413, "No hay espacio libre para el archivo.");
    return;
  }
  if (!MakeStoreFolder()) {
    Plain(AResponseInfo, 507, "No se pueden guardar subidas a medias en este equipo.");
    return;
  }
  TRecord R;
  R.Length = *Length;
  R.Folder = Gated.Below.substr(0, Gated.Below.rfind('/') + 1);
  R.Name = Gated.Name;
  R.User = User;
  std::string Id;
  {
    std::lock_guard Guard(StoreLock);
    const TStoreLoad Load = Sweep();
    if (Load.Partials >= PartialsBound) {
      SetHeader(AResponseInfo, "Retry-After", "600");
      Plain(AResponseInfo, 503, "Hay demasiadas subidas a medias; inténtelo cuando terminen.");
      return;
    }
    struct stat Store {}, Share {};
    TFd StoreFd(::open(StoreFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool SameDisk = ::fstat(StoreFd.Fd, &Store) == 0 && ::fstat(Gated.Folder.Fd, &Share) == 0 &&
                          Store.st_dev == Share.st_dev;
    // On one disk the finished file is copied beside its bytes for a moment.
    const int64_t Needed = Load.Outstanding + *Length * (SameDisk ? 2 : 1);
    if (StoreFd.Fd < 0 || FreeBytes(StoreFd.Fd) < Needed) {
      Plain(AResponseInfo, 507, "No queda espacio para guardar la subida mientras llega.");
      return;
    }
    Id = NewId();
    TFd Part(::open(PartPath(Id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (Part.Fd < 0 || !WriteRecord(Id, R)) {
      RemoveUpload(Id);
      Plain(AResponseInfo, 507, "No se pueden guardar subidas a medias en este equipo.");
      return;
    }
  }
  if (R.Length == 0) {
    auto Hold = TBusyHold::Take(Id);
    if (!Complete(State, Id, R, AResponseInfo)) {
      std::lock_guard Guard(StoreLock);
      RemoveUpload(Id);
      return;
    }
  }
  NoContent(AResponseInfo, 201);
  SetHeader(AResponseInfo, "Location", std::string(AddressFolder) + Id);
  SetExpiry(AResponseInfo, R);
}

void Head(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
          const std::string& User) {
  const std::string Id = IdOf(ARequestInfo);
  std::optional<TRecord> R = FindUpload(State, AResponseInfo, Id, User);
  if (!R) return;
  // Every byte but no file: the server stopped between the two. The client is told to send
  // the last byte again, which names it.
  if (!R->Finished() && R->Length > 0 && PartSize(Id) >= R->Length)
    if (auto Hold = TBusyHold::Take(Id)) ::truncate(PartPath(Id).c_str(), R->Length - 1);
  NoContent(AResponseInfo, 200);
  AResponseInfo.CacheControl = "no-store";
  SetOffset(AResponseInfo, R->Finished() ? R->Length : PartSize(Id));
  SetHeader(AResponseInfo, "Upload-Length", std::to_string(R->Length));
  SetExpiry(AResponseInfo, *R);
  SetFinalLocation(AResponseInfo, *R);
}

void Terminate(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
               const std::string& User) {
  const std::string Id = IdOf(ARequestInfo);
  if (!FindUpload(State, AResponseInfo, Id, User)) return;
  auto Hold = TBusyHold::Take(Id);
  if (!Hold) {
    Plain(AResponseInfo, 423, "Otra conexión está enviando esta subida ahora.");
    return;
  }
  {
    std::lock_guard Guard(StoreLock);
    RemoveUpload(Id);
  }
  NoContent(AResponseInfo);
}

void FinishPatch(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  SetHeader(AResponseInfo, "Tus-Resumable", std::string(Protocol));
  auto* Append = dynamic_cast<TAppendStream*>(ARequestInfo.PostStream.get());
  if (!Append) {
    AnswerNotAllowed(State, AResponseInfo);
    return;
  }
  if (Append->TooLong) {
    ::ftruncate(Append->File.Fd, Append->Start);
    SetOffset(AResponseInfo, Append->Start);
    Plain(AResponseInfo, 400, "Llegaron más bytes de los que tiene el archivo; no se guardaron.");
    return;
  }
  // A body of nothing still counts as a sign of life.
  ::futimens(Append->File.Fd, nullptr);
  if (ARequestInfo.BodyStreamFailed) {
    SetOffset(AResponseInfo, Append->Offset);
    const bool Full = Append->Error == ENOSPC || Append->Error == EDQUOT;
    Plain(AResponseInfo, Full ? 507 : 500,
          Full ? "No queda espacio libre en el disco del servidor; se guardó lo que llegó hasta ahora."
               : "No se pudo guardar la subida en el disco del servidor.");
    return;
  }
  if (Append->Offset == Append->Record.Length && !Append->Record.Finished() &&
      !Complete(State, Append->Id, Append->Record, AResponseInfo))
    return;
  NoContent(AResponseInfo);
  SetOffset(AResponseInfo, Append->Offset);
  SetExpiry(AResponseInfo, Append->Record);
  SetFinalLocation(AResponseInfo, Append->Record);
}

} // namespace

std::vector<std::string_view> ResumableMethodNames() { return {"POST", "HEAD", "PATCH", "DELETE"}; }

bool IsResumableRequest(const TIdHTTPRequestInfo& ARequestInfo) {
  if (ARequestInfo.RawHeaders.IndexOfHeader("Tus-Resumable") < 0) return false;
  if (ARequestInfo.CommandType == CommandPost) return true;
  const std::string& Method = ARequestInfo.Command;
  return (Method == "HEAD" || Method == "PATCH" || Method == "DELETE") &&
         ARequestInfo.Document.starts_with(AddressFolder);
}

std::unique_ptr<TStream> StartResumable(TServerState& State, TIdHTTPRequestInfo& ARequestInfo,
                                        TIdHTTPResponseInfo& AResponseInfo, bool& AAnswered) {
  AAnswered = false;
  const bool Chunked = ARequestInfo.TransferCoding == TIdTransferCoding::Chunked;
  if (ARequestInfo.Command != "PATCH") {
    if (ARequestInfo.ContentLength > 0 || Chunked) {
      AAnswered = true;
      AddRequestHistory(State, ARequestInfo);
      SetHeader(AResponseInfo, "Tus-Resumable", std::string(Protocol));
      Plain(AResponseInfo, 400, "Los datos de una subida van con PATCH, no en esta petición.");
    }
    // Without Content-Length a request has no body: never read one until the client closes.
    ARequestInfo.ContentLengthKnown = true;
    return nullptr;
  }
  AAnswered = true;
  AddRequestHistory(State, ARequestInfo);
  std::string User;
  if (!Preflight(State, ARequestInfo, AResponseInfo, User)) return nullptr;
  const std::string Id = IdOf(ARequestInfo);
  std::optional<TRecord> R = FindUpload(State, AResponseInfo, Id, User);
  if (!R) return nullptr;
  if (!LowerCase(Trim(ARequestInfo.RawHeaders.HeaderValue("Content-Type"))).starts_with("application/offset+octet-stream")) {
    Plain(AResponseInfo, 415, "Los datos de una subida van como application/offset+octet-stream.");
    return nullptr;
  }
  const std::optional<int64_t> Offset = Digits(Trim(ARequestInfo.RawHeaders.HeaderValue("Upload-Offset")));
  if (!Offset) {
    Plain(AResponseInfo, 400, "Falta Upload-Offset o no es un número.");
    return nullptr;
  }
  if (std::optional<int64_t> Declared = DeclaredLength(ARequestInfo)) {
    ARequestInfo.ContentLength = *Declared;
    ARequestInfo.ContentLengthKnown = true;
  }
  if (!Chunked && (!ARequestInfo.ContentLengthKnown || ARequestInfo.ContentLength < 0)) {
    Plain(AResponseInfo, 411, "Falta Content-Length.");
    return nullptr;
  }
  std::unique_ptr<TBusyHold> Hold = TBusyHold::Take(Id);
  if (!Hold) {
    Plain(AResponseInfo, 423, "Otra conexión está enviando esta subida ahora; inténtelo en unos segundos.");
    return nullptr;
  }
  // Read again with the id held: an append that ended just now may have changed it.
  R = ReadRecord(Id);
  TFd File(R && !R->Finished() ? ::open(PartPath(Id).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1);
  struct stat St {};
  if (R && R->Finished()) {
    St.st_size = R->Length;
  } else if (File.Fd < 0 || ::fstat(File.Fd, &St) != 0) {
    AnswerMissing(AResponseInfo);
    return nullptr;
  }
  if (*Offset != St.st_size) {
    SetOffset(AResponseInfo, St.st_size);
    Plain(AResponseInfo, 409, "La subida no va por ese byte: pregunte con HEAD cuántos llegaron.");
    return nullptr;
  }
  if (!Chunked && *Offset + ARequestInfo.ContentLength > R->Length) {
    Plain(AResponseInfo, 400, "Llegarían más bytes de los que tiene el archivo.");
    return nullptr;
  }
  AAnswered = false;
  return std::make_unique<TAppendStream>(std::move(Hold), Id, std::move(*R), std::move(File), *Offset);
}

void ServeResumable(TServerState& State, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  if (ARequestInfo.Command == "PATCH") {
    FinishPatch(State, ARequestInfo, AResponseInfo);
    return;
  }
  AddRequestHistory(State, ARequestInfo);
  std::string User;
  if (!Preflight(State, ARequestInfo, AResponseInfo, User)) return;
  if (ARequestInfo.CommandType == CommandPost)
    Create(State, ARequestInfo, AResponseInfo, User);
  else if (ARequestInfo.CommandType == CommandHead)
    Head(State, ARequestInfo, AResponseInfo, User);
  else
    Terminate(State, ARequestInfo, AResponseInfo, User);
}

void AddResumableOptions(const TServerState& State, const TIdHTTPRequestInfo& ARequestInfo,
                         TIdHTTPResponseInfo& AResponseInfo) {
  if (ARequestInfo.Command != "OPTIONS") return;
  const auto Serving = State.Serving();
  if (!(Serving->AllowUploads || Serving->AllowWrites)) return;
  SetHeader(AResponseInfo, "Tus-Resumable", std::string(Protocol));
  SetHeader(AResponseInfo, "Tus-Version", std::string(Protocol));
  SetHeader(AResponseInfo, "Tus-Extension", "creation,termination");
}
