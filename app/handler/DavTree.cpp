#include "DavTree.h"

#include "DavDestination.h"
#include "DavLocks.h"
#include "DavMethods.h"
#include "DavProps.h"
#include "DavXml.h"
#include "FolderListing.h"
#include "IdHTTPHeaderInfo.h"
#include "OwnedFd.h"
#include "PathGate.h"
#include "UploadMark.h"
#include "WholeFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using TOwnTest = std::function<bool(const struct stat&)>;

/// What one entry and everything below it holds, walked before anything changes.
struct TTreeSurvey {
  size_t Members = 0;
  int64_t Bytes = 0;
  bool Hidden = false;   // a name that begins with a dot: the owner's .git, .ssh
  bool Own = false;      // one of the program's own files
  bool Link = false;
  bool Special = false;  // neither file, folder nor link
  bool TooMany = false;  // past TreeWalkLimit
  bool TooDeep = false;  // past TreeDepthLimit
};

std::string Joined(const std::string& Folder, const std::string& Name) {
  return Folder == "/" ? "/" + Name : Folder + "/" + Name;
}

bool IsRootDocument(std::string_view Document) { return Document.find_first_not_of('/') == std::string_view::npos; }

void AnswerEmpty(TIdHTTPResponseInfo& Response, int Status) {
  Response.AssignStatus(Status);
  Response.ContentType.clear();
  Response.ContentText.clear();
  Response.ContentLength = 0;
}

void AnswerGateRefusal(TDavRequest& Dav, const TGatedPath& Gated, int MissingStatus) {
  if (Gated.Refusal == TPathRefusal::BadName) AnswerDavText(Dav.Response, 400, "Nombre no válido.");
  else if (MissingStatus == 409) AnswerDavText(Dav.Response, 409, "La carpeta de destino no existe.");
  else AnswerDavText(Dav.Response, 404, "No existe ese archivo o carpeta.");
}

/// A folder's entries ("." and ".." left out), each with whether it is a folder (a link
/// never is one here).
std::vector<std::pair<std::string, bool>> FolderEntries(int Folder) {
  std::vector<std::pair<std::string, bool>> Out;
  DIR* D = ::fdopendir(::fcntl(Folder, F_DUPFD_CLOEXEC, 0));
  if (!D) return Out;
  ::rewinddir(D);
  while (dirent* E = ::readdir(D)) {
    std::string Name = E->d_name;
    if (Name == "." || Name == "..") continue;
    bool IsFolder = E->d_type == DT_DIR;
    if (E->d_type == DT_UNKNOWN) {
      struct stat St {};
      IsFolder = ::fstatat(Folder, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(St.st_mode);
    }
    Out.emplace_back(std::move(Name), IsFolder);
  }
  ::closedir(D);
  return Out;
}

TFd OpenFolderAt(int Parent, const std::string& Name) {
  return TFd(::openat(Parent, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void SurveyMember(int Parent, const std::string& Name, int Depth, const TOwnTest& Own, TTreeSurvey& S);

void SurveyFolder(int Folder, int Depth, const TOwnTest& Own, TTreeSurvey& S) {
  if (Depth > TreeDepthLimit) {
    S.TooDeep = true;
    return;
  }
  for (const auto& [Name, IsFolder] : FolderEntries(Folder)) {
    if (++S.Members > TreeWalkLimit) {
      S.TooMany = true;
      return;
    }
    if (Name.front() == '.') S.Hidden = true;
    SurveyMember(Folder, Name, Depth, Own, S);
    if (S.TooMany || S.TooDeep) return;
  }
}

void SurveyMember(int Parent, const std::string& Name, int Depth, const TOwnTest& Own, TTreeSurvey& S) {
  struct stat St {};
  if (::fstatat(Parent, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) return;   // gone meanwhile
  if (Own(St)) S.Own = true;
  if (S_ISLNK(St.st_mode)) S.Link = true;
  else if (S_ISREG(St.st_mode)) S.Bytes += St.st_size;
  else if (S_ISDIR(St.st_mode)) {
    TFd Folder = OpenFolderAt(Parent, Name);
    if (Folder.Fd >= 0) SurveyFolder(Folder.Fd, Depth + 1, Own, S);
  } else S.Special = true;
}

/// Removes `Name` of the open folder `Parent` and, for a folder, everything below it; what
/// cannot go is named in `Stuck` (by its request path), its folders are kept for it.
void RemoveEntry(int Parent, const std::string& Name, bool IsFolder, const std::string& Href,
                 std::vector<std::string>& Stuck, int Depth = 0) {
  if (IsFolder && Depth > TreeDepthLimit) {   // grown deeper since it was walked
    Stuck.push_back(Href + "/");
    return;
  }
  if (!IsFolder) {
    if (::unlinkat(Parent, Name.c_str(), 0) != 0 && errno != ENOENT) Stuck.push_back(Href);
    return;
  }
  const size_t Before = Stuck.size();
  if (TFd Folder = OpenFolderAt(Parent, Name); Folder.Fd >= 0)
    for (const auto& [Member, MemberIsFolder] : FolderEntries(Folder.Fd))
      RemoveEntry(Folder.Fd, Member, MemberIsFolder, Href + "/" + Member, Stuck, Depth + 1);
  if (::unlinkat(Parent, Name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && Stuck.size() == Before)
    Stuck.push_back(Href + "/");
}

/// A name of our own for a copy being made, or an entry being replaced, in the folder it
/// ends in: hidden, so nobody is served or lists a half-made copy.
std::string StagingName() {
  std::random_device Random;
  char Name[48];
  std::snprintf(Name, sizeof Name, ".tarvelo-copia-%08x%08x", Random(), Random());
  return Name;
}

/// Renames without replacing: RENAME_NOREPLACE, or where the file system has no such flag a
/// look and a plain rename. 0 or errno (EEXIST when the name is taken).
int RenameNew(int FromFolder, const std::string& From, int ToFolder, const std::string& To) {
  if (::renameat2(FromFolder, From.c_str(), ToFolder, To.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat St {};
  if (::fstatat(ToFolder, To.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(FromFolder, From.c_str(), ToFolder, To.c_str()) == 0 ? 0 : errno;
}

/// Puts `From` in place of the existing `To`, whose old entry is removed: a file over a file
/// in one rename; otherwise the old entry steps aside under a hidden name and comes back if
/// the rename fails. 0 or errno.
int RenameOver(int FromFolder, const std::string& From, int ToFolder, const std::string& To, bool OldIsFolder,
               bool NewIsFolder) {
  if (!OldIsFolder && !NewIsFolder)
    return ::renameat(FromFolder, From.c_str(), ToFolder, To.c_str()) == 0 ? 0 : errno;
  const std::string Aside = StagingName();
  if (int Error = RenameNew(ToFolder, To, ToFolder, Aside)) return Error;
  if (int Error = RenameNew(FromFolder, From, ToFolder, To)) {
    RenameNew(ToFolder, Aside, ToFolder, To);
    return Error;
  }
  std::vector<std::string> Ignored;
  RemoveEntry(ToFolder, Aside, OldIsFolder, "", Ignored);
  return 0;
}

/// Copies the members of one tree to another, files through the one writer of whole files.
class TTreeCopier {
public:
  /// Copies `Name` of `SrcParent` as `As` into the folder `Into`: a folder with its members
  /// (or alone when not `Deep`), a file whole, with its upload mark. 0, or the errno that
  /// stopped it (what it made stays for the caller to remove).
  int Copy(int SrcParent, const std::string& Name, int Into, const std::string& As, bool Deep, int Depth = 0) {
    // The walk before counted the tree; one grown since is not followed further.
    if (Depth > TreeDepthLimit + 1 || ++Copied > TreeWalkLimit + 1) return E2BIG;
    struct stat St {};
    if (::fstatat(SrcParent, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(St.st_mode)) {
      if (::mkdirat(Into, As.c_str(), 0755) != 0) return errno;
      if (!Deep) return 0;
      TFd Src = OpenFolderAt(SrcParent, Name), Dst = OpenFolderAt(Into, As);
      if (Src.Fd < 0 || Dst.Fd < 0) return errno;
      for (const auto& Entry : FolderEntries(Src.Fd))
        if (int Error = Copy(Src.Fd, Entry.first, Dst.Fd, Entry.first, true, Depth + 1)) return Error;
      KeepTimes(Dst.Fd, St);
      return 0;
    }
    // The walk before refused links and other kinds; one that appeared since is not followed.
    if (!S_ISREG(St.st_mode)) return EPERM;
    TFd Src(::openat(SrcParent, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (Src.Fd < 0) return errno;
    TWholeFileWriter File(TFd(::fcntl(Into, F_DUPFD_CLOEXEC, 0)), As);
    if (!File.Create()) return errno;
    // An uploaded page stays inert in its copy: no mark, no copy.
    if (ArrivedByUpload(Src.Fd) && !MarkAsUploaded(File.Handle())) return ENOTSUP;
    Buffer.resize(256 * 1024);
    try {
      for (;;) {
        ssize_t N = ::read(Src.Fd, Buffer.data(), Buffer.size());
        if (N < 0 && errno == EINTR) continue;
        if (N < 0) return errno;
        if (N == 0) break;
        File.Write(Buffer.data(), N);
      }
    } catch (const EFOpenError&) {
      // The writer's reason is in its text; a full disk is told by the disk itself.
      const int Error = errno;
      struct statvfs Fs {};
      if (Error == ENOSPC || Error == EDQUOT ||
          (::fstatvfs(File.Handle(), &Fs) == 0 && Fs.f_bavail * Fs.f_frsize < Buffer.size()))
        return ENOSPC;
      return Error == 0 ? EIO : Error;
    }
    KeepTimes(File.Handle(), St);
    if (File.Publish([&As](int N) { return N == 0 ? As : std::string(); },
                     [](const std::string& Candidate) { return Candidate.empty(); })
            .empty())
      return errno;
    return 0;
  }

private:
  // A copy shows when its original was changed, as a file manager's own copy does.
  static void KeepTimes(int Fd, const struct stat& Of) {
    const struct timespec Times[2] = {Of.st_atim, Of.st_mtim};
    ::futimens(Fd, Times);
  }

  std::vector<char> Buffer;
  size_t Copied = 0;
};

/// One side of a COPY or MOVE, or the target of a DELETE, once through the gate.
struct TTreeEntry {
  TGatedPath Gated;
  struct stat St {};
  bool Exists = false;
  bool IsFolder() const { return Exists && S_ISDIR(St.st_mode); }
  /// Whether a name written with a trailing "/" fits it: a folder, or a link to one (the
  /// listing shows it as a folder; the link is what is moved or removed).
  bool NamedAsFolderFits() const {
    struct stat Target {};
    return IsFolder() || (Exists && S_ISLNK(St.st_mode) &&
                          ::fstatat(Gated.Folder.Fd, Gated.Name.c_str(), &Target, 0) == 0 && S_ISDIR(Target.st_mode));
  }
  std::string RealPath() const { return Joined(Gated.RealFolder, Gated.Name); }
};

/// The gate for a path that is written, moved or removed, and the status of what is there.
TTreeEntry Locate(TDavRequest& Dav, std::string_view Document) {
  TTreeEntry E;
  E.Gated = GatePath(Dav.Root, Document, TPathUse::WriteEntry, Dav.Serving->ServeHidden);
  if (E.Gated) E.Exists = ::fstatat(E.Gated.Folder.Fd, E.Gated.Name.c_str(), &E.St, AT_SYMLINK_NOFOLLOW) == 0;
  return E;
}

/// Whether `Entry` is one of the program's own files or would be taken for one.
bool IsOwnFile(TDavRequest& Dav, const TTreeEntry& Entry) {
  if (Entry.Exists && Dav.State.IsProtected(Entry.St)) return true;
  const auto Names = Dav.State.ProtectedNamesIn(Entry.Gated.RealFolder);
  return std::find(Names.begin(), Names.end(), Entry.Gated.Name) != Names.end();
}

TTreeSurvey Survey(TDavRequest& Dav, const TTreeEntry& Entry) {
  TTreeSurvey S;
  SurveyMember(Entry.Gated.Folder.Fd, Entry.Gated.Name, 0, Dav.State.ProtectedNow(), S);
  return S;
}

/// Answers the first reason a survey gives to leave the tree alone (403). Always: its size and
/// the program's own files; `Copied` (written anew elsewhere): hidden files, links, devices;
/// `Removed`: hidden files, which stay the owner's.
bool RefuseTree(TDavRequest& Dav, const TTreeSurvey& S, bool Copied, bool Removed) {
  static_assert(TreeWalkLimit == 100000 && TreeDepthLimit == 64, "the texts below name the limits");
  const char* Why = nullptr;
  if (S.TooMany) Why = "La carpeta tiene más de 100.000 elementos: hágalo por partes.";
  else if (S.TooDeep) Why = "La carpeta tiene más de 64 niveles de subcarpetas: hágalo por partes.";
  else if (S.Own) Why = "Contiene archivos del propio programa; no se cambió nada.";
  else if (S.Hidden && (Copied || Removed))
    Why = "Contiene archivos ocultos, que no se copian ni se borran; no se cambió nada.";
  else if ((S.Link || S.Special) && Copied)
    Why = "Contiene enlaces o archivos especiales, que no se copian; no se cambió nada.";
  if (!Why) return false;
  AnswerDavText(Dav.Response, 403, Why);
  return true;
}

void AnswerStuck(TDavRequest& Dav, const std::vector<std::string>& Stuck) {
  std::string Xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  for (const std::string& Href : Stuck)
    Xml += "<D:response><D:href>" + XmlEscape(PercentEncodePath(Href)) +
           "</D:href><D:status>HTTP/1.1 403 Forbidden</D:status></D:response>\n";
  Xml += "</D:multistatus>\n";
  Dav.Response.AssignStatus(207);
  Dav.Response.ContentType = "application/xml; charset=utf-8";
  Dav.Response.ContentText = std::move(Xml);
}

/// The Overwrite header: 1 for T (also when absent), 0 for F, -1 for anything else.
int ReadOverwrite(TDavRequest& Dav) {
  const std::string V = Dav.Header("Overwrite");
  if (V.empty() || V == "T" || V == "t") return 1;
  if (V == "F" || V == "f") return 0;
  return -1;
}

/// Depth: 0 or infinity (absent); -1 for any other value.
int ReadDepth(TDavRequest& Dav) {
  std::string V = Dav.Header("Depth");
  std::transform(V.begin(), V.end(), V.begin(), [](unsigned char C) { return char(std::tolower(C)); });
  if (V.empty() || V == "infinity") return 1;
  if (V == "0") return 0;
  return -1;
}

/// The two sides of a COPY or MOVE and how it goes.
struct TTransfer {
  TTreeEntry From, To;
  bool Overwrite = true;
  bool Deep = true;
};

/// The checks COPY and MOVE share, in the order a client expects them: the source, the
/// headers, the destination, each against the other. False when answered.
bool PrepareTransfer(TDavRequest& Dav, TTransfer& T, bool Move) {
  if (IsRootDocument(Dav.Request.Document)) {
    AnswerDavText(Dav.Response, 403, "La carpeta compartida no se puede mover ni copiar.");
    return false;
  }
  T.From = Locate(Dav, Dav.Request.Document);
  if (!T.From.Gated) {
    AnswerGateRefusal(Dav, T.From.Gated, 404);
    return false;
  }
  if (!T.From.Exists || (Dav.Request.Document.ends_with('/') && !T.From.NamedAsFolderFits())) {
    AnswerDavText(Dav.Response, 404, "No existe ese archivo o carpeta.");
    return false;
  }
  const int Depth = ReadDepth(Dav);
  const int Overwrite = ReadOverwrite(Dav);
  if (Depth < 0 || (Move && Depth == 0) || Overwrite < 0) {
    AnswerDavText(Dav.Response, 400, Move ? "MOVE solo admite Depth: infinity y Overwrite T o F."
                                          : "COPY solo admite Depth 0 o infinity y Overwrite T o F.");
    return false;
  }
  T.Deep = Depth == 1;
  T.Overwrite = Overwrite == 1;
  auto [Refused, Document] = ParseDestination(Dav.Header("Destination"), Dav.Header("Host"),
                                             [&Dav](std::string_view A) { return Dav.State.AnswersHostName(A); });
  if (Refused == 502) {
    AnswerDavText(Dav.Response, 502, "El destino está en otro servidor.");
    return false;
  }
  if (Refused) {
    AnswerDavText(Dav.Response, 400, "Falta el destino o no es válido.");
    return false;
  }
  if (IsRootDocument(Document)) {
    AnswerDavText(Dav.Response, 403, "No se puede reemplazar la carpeta compartida.");
    return false;
  }
  T.To = Locate(Dav, Document);
  if (!T.To.Gated) {
    AnswerGateRefusal(Dav, T.To.Gated, 409);
    return false;
  }
  const std::string From = T.From.RealPath(), To = T.To.RealPath();
  if (From == To || (T.From.IsFolder() && PathWithin(From, To)) || PathWithin(To, From)) {
    AnswerDavText(Dav.Response, 403, "Una carpeta no puede ir dentro de sí misma.");
    return false;
  }
  if (IsOwnFile(Dav, T.From) || IsOwnFile(Dav, T.To)) {
    AnswerDavText(Dav.Response, 403, "Es un archivo del propio programa.");
    return false;
  }
  if (T.To.Exists && !T.Overwrite) {
    AnswerDavText(Dav.Response, 412, "El destino ya existe.");
    return false;
  }
  // What is replaced is deleted: the rules of DELETE.
  return !(T.To.Exists && RefuseTree(Dav, Survey(Dav, T.To), false, true));
}

/// Puts the staged entry `Staged` of the destination's folder in place of the destination,
/// the old one (when `Replace`) exchanged out atomically and removed after. 0 or errno.
int PlaceStaged(const TTreeEntry& To, const std::string& Staged, bool Replace, bool NewIsFolder) {
  const int Folder = To.Gated.Folder.Fd;
  const char* Name = To.Gated.Name.c_str();
  if (!Replace) return RenameNew(Folder, Staged, Folder, To.Gated.Name);
  if (::renameat2(Folder, Staged.c_str(), Folder, Name, RENAME_EXCHANGE) != 0)
    return errno == EINVAL ? RenameOver(Folder, Staged, Folder, To.Gated.Name, To.IsFolder(), NewIsFolder) : errno;
  std::vector<std::string> Ignored;
  RemoveEntry(Folder, Staged, To.IsFolder(), "", Ignored);
  return 0;
}

void AnswerCopyFailure(TDavRequest& Dav, int Error) {
  auto& R = Dav.Response;
  if (Error == ENOSPC || Error == EDQUOT) AnswerDavText(R, 507, "No hay espacio para la copia; no se copió nada.");
  else if (Error == EEXIST) AnswerDavText(R, 412, "El destino ya existe.");
  else if (Error == E2BIG) AnswerDavText(R, 403, "La carpeta creció mientras se copiaba; no se copió nada.");
  else if (Error == ENOTSUP)
    AnswerDavText(R, 403, "El destino no guarda la marca de los archivos subidos; no se copió nada.");
  else AnswerDavText(R, 403, "No se pudo copiar; no se copió nada.");
}

/// Copies `T.From` to `T.To` through a hidden staged copy: the destination sees the old
/// entry or the new one whole, and a copy that fails leaves nothing. False when answered
/// with a failure.
bool CopyStaged(TDavRequest& Dav, TTransfer& T, const TTreeSurvey& Source) {
  struct statvfs Fs {};
  if (::fstatvfs(T.To.Gated.Folder.Fd, &Fs) == 0 && int64_t(Fs.f_bavail) * int64_t(Fs.f_frsize) < Source.Bytes) {
    AnswerCopyFailure(Dav, ENOSPC);
    return false;
  }
  const std::string Staged = StagingName();
  TTreeCopier Copier;
  int Error = Copier.Copy(T.From.Gated.Folder.Fd, T.From.Gated.Name, T.To.Gated.Folder.Fd, Staged, T.Deep);
  if (!Error) Error = PlaceStaged(T.To, Staged, T.To.Exists, T.From.IsFolder());
  if (Error) {
    std::vector<std::string> Ignored;
    RemoveEntry(T.To.Gated.Folder.Fd, Staged, T.From.IsFolder(), "", Ignored);
    AnswerCopyFailure(Dav, Error);
    return false;
  }
  return true;
}

} // namespace

void ServeMkcol(TDavRequest& Dav) {
  const std::string Length = Dav.Header("Content-Length");
  if (!Dav.Body().empty() || !Dav.Header("Transfer-Encoding").empty() || (!Length.empty() && Length != "0")) {
    AnswerDavText(Dav.Response, 415, "MKCOL no admite cuerpo.");
    return;
  }
  if (IsRootDocument(Dav.Request.Document)) {
    AnswerDavText(Dav.Response, 405, "Ya existe.");
    return;
  }
  TTreeEntry Target = Locate(Dav, Dav.Request.Document);
  if (!Target.Gated) {
    AnswerGateRefusal(Dav, Target.Gated, 409);
    return;
  }
  if (Target.Exists) {
    Dav.Response.CustomHeaders.SetHeaderValue("Allow", AllowedMethods(*Dav.Serving));
    AnswerDavText(Dav.Response, 405, "Ya existe.");
    return;
  }
  if (IsOwnFile(Dav, Target)) {
    AnswerDavText(Dav.Response, 403, "Es un archivo del propio programa.");
    return;
  }
  if (!MayWrite(Dav, {Target.Gated.Below})) return;
  if (::mkdirat(Target.Gated.Folder.Fd, Target.Gated.Name.c_str(), 0755) != 0) {
    const int Error = errno;
    if (Error == EEXIST) AnswerDavText(Dav.Response, 405, "Ya existe.");
    else if (Error == ENOSPC || Error == EDQUOT) AnswerDavText(Dav.Response, 507, "No hay espacio para la carpeta.");
    else AnswerDavText(Dav.Response, 403, "No se puede crear la carpeta.");
    return;
  }
  AnswerDavText(Dav.Response, 201, "Carpeta creada.");
}

void ServeDelete(TDavRequest& Dav) {
  if (IsRootDocument(Dav.Request.Document)) {
    AnswerDavText(Dav.Response, 403, "La carpeta compartida no se puede borrar.");
    return;
  }
  TTreeEntry Target = Locate(Dav, Dav.Request.Document);
  if (!Target.Gated || !Target.Exists || (Dav.Request.Document.ends_with('/') && !Target.NamedAsFolderFits())) {
    AnswerGateRefusal(Dav, Target.Gated, 404);
    return;
  }
  if (IsOwnFile(Dav, Target)) {
    AnswerDavText(Dav.Response, 403, "Es un archivo del propio programa.");
    return;
  }
  if (Target.IsFolder() && RefuseTree(Dav, Survey(Dav, Target), false, true)) return;
  if (!MayWrite(Dav, {Target.Gated.Below})) return;
  const int Folder = Target.Gated.Folder.Fd;
  std::string Name = Target.Gated.Name;
  if (Target.IsFolder()) {
    // Out of sight first, in one rename: a MOVE or a PROPFIND racing the delete finds the
    // folder whole in its place or not at all, never half emptied somewhere else.
    const std::string Staged = StagingName();
    if (const int Error = RenameNew(Folder, Name, Folder, Staged)) {
      if (Error == ENOENT) AnswerDavText(Dav.Response, 404, "No existe ese archivo o carpeta.");
      else AnswerDavText(Dav.Response, 403, "No se pudo borrar.");
      return;
    }
    Name = Staged;
  }
  std::vector<std::string> Stuck;
  RemoveEntry(Folder, Name, Target.IsFolder(), Target.Gated.Below, Stuck);
  if (!Stuck.empty() && Target.IsFolder()) {
    // What could not go comes back under its own name.
    RenameNew(Folder, Name, Folder, Target.Gated.Name);
    AnswerStuck(Dav, Stuck);
    return;
  }
  if (!Stuck.empty()) {
    AnswerDavText(Dav.Response, 403, "No se pudo borrar.");
    return;
  }
  DeadPropertiesRemoved(Target.RealPath());
  ForgetLocks(Target.Gated.Below);
  AnswerEmpty(Dav.Response, 204);
}

void ServeCopy(TDavRequest& Dav) {
  TTransfer T;
  if (!PrepareTransfer(Dav, T, false)) return;
  TTreeSurvey Source;
  if (T.Deep || !T.From.IsFolder()) Source = Survey(Dav, T.From);
  if (RefuseTree(Dav, Source, true, false)) return;
  if (!MayWrite(Dav, {T.To.Gated.Below})) return;
  if (!CopyStaged(Dav, T, Source)) return;
  if (T.To.Exists) {
    ForgetLocks(T.To.Gated.Below);
    DeadPropertiesRemoved(T.To.RealPath());
  }
  DeadPropertiesCopied(T.From.RealPath(), T.To.RealPath());
  if (T.To.Exists) AnswerEmpty(Dav.Response, 204);
  else AnswerDavText(Dav.Response, 201, "Copiado.");
}

void ServeMove(TDavRequest& Dav) {
  TTransfer T;
  if (!PrepareTransfer(Dav, T, true)) return;
  const TTreeSurvey Source = Survey(Dav, T.From);
  if (RefuseTree(Dav, Source, false, false)) return;
  if (!MayWrite(Dav, {T.From.Gated.Below, T.To.Gated.Below})) return;

  const int FromFolder = T.From.Gated.Folder.Fd, ToFolder = T.To.Gated.Folder.Fd;
  if (T.To.Exists) DeadPropertiesRemoved(T.To.RealPath());
  int Error = T.To.Exists ? RenameOver(FromFolder, T.From.Gated.Name, ToFolder, T.To.Gated.Name, T.To.IsFolder(),
                                       T.From.IsFolder())
                          : RenameNew(FromFolder, T.From.Gated.Name, ToFolder, T.To.Gated.Name);
  if (Error == EXDEV) {
    // Another file system below the root: a whole copy, then the source goes. Hidden files
    // would be written anew there, so the copying rules hold.
    if (RefuseTree(Dav, Source, true, false) || !CopyStaged(Dav, T, Source)) return;
    std::vector<std::string> Ignored;
    RemoveEntry(FromFolder, T.From.Gated.Name, T.From.IsFolder(), "", Ignored);
    Error = 0;
  }
  if (Error) {
    if (Error == EEXIST || Error == ENOTEMPTY) AnswerDavText(Dav.Response, 412, "El destino ya existe.");
    else AnswerDavText(Dav.Response, 403, "No se pudo mover.");
    return;
  }
  DeadPropertiesMoved(T.From.RealPath(), T.To.RealPath());
  ForgetLocks(T.From.Gated.Below);
  if (T.To.Exists) ForgetLocks(T.To.Gated.Below);
  if (T.To.Exists) AnswerEmpty(Dav.Response, 204);
  else AnswerDavText(Dav.Response, 201, "Movido.");
}
