#include "DavLocks.h"

#include "DavMethods.h"
#include "EntityTag.h"
#include "DavXml.h"
#include "IdAddressKey.h"
#include "IdHTTPHeaderInfo.h"
#include "IdURI.h"
#include "IfHeader.h"
#include "LockTable.h"
#include "PathGate.h"
#include "UploadMark.h"
#include "WebText.h"
#include "WholeFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <sodium.h>
#include <sys/stat.h>

namespace {

// A client may hold many locks while it copies a tree, one per file, but never without
// bound: each lock keeps its owner text (up to MaxOwnerBytes) in memory.
constexpr size_t MaxLocks = 4096;
constexpr size_t MaxLocksPerAddress = 256;
constexpr size_t MaxOwnerBytes = 4096;
// "Infinite" and longer asks get an hour: a client that went away frees the name by then.
constexpr int64_t MaxLockSeconds = 3600;
constexpr int64_t DefaultLockSeconds = 600;
constexpr int FullRetrySeconds = 60;

TLockTable& Locks() {
  static TLockTable Table(MaxLocks, MaxLocksPerAddress);
  return Table;
}

std::string NewLockToken() {
  static const bool Ready = sodium_init() >= 0;
  (void)Ready;
  unsigned char B[16];
  randombytes_buf(B, sizeof B);
  B[6] = (B[6] & 0x0f) | 0x40;   // a version 4 UUID: random
  B[8] = (B[8] & 0x3f) | 0x80;
  char Text[37];
  std::snprintf(Text, sizeof Text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", B[0], B[1],
                B[2], B[3], B[4], B[5], B[6], B[7], B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15]);
  return std::string("opaquelocktoken:") + Text;
}

void AnswerXml(TIdHTTPResponseInfo& Response, int Status, std::string Body) {
  Response.AssignStatus(Status);
  if (Status == 423) Response.ResponseText = "Locked";
  Response.ContentType = "application/xml; charset=utf-8";
  Response.ContentText = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + std::move(Body);
}

/// An error body naming the precondition that failed and, when given, the path it is about.
void AnswerCondition(TIdHTTPResponseInfo& Response, int Status, std::string_view Condition, const std::string& Path) {
  std::string Body = "<D:error xmlns:D=\"DAV:\"><D:" + std::string(Condition);
  Body += Path.empty() ? "/>" : "><D:href>" + XmlEscape(PercentEncodePath(Path)) + "</D:href></D:" + std::string(Condition) + ">";
  AnswerXml(Response, Status, Body + "</D:error>\n");
}

/// The target as a request path below the root, on the text alone; empty when it climbs out.
std::string TargetPath(const TDavRequest& Dav) {
  TGatedPath G = GatePath(Dav.Root, Dav.Request.Document, TPathUse::Read, true);
  return G ? G.Below : std::string();
}

// Every write is by a checked user unless access is open to anyone.
std::string Principal(const TDavRequest& Dav) {
  return Dav.State.AccessMode() != TAccessMode::Open ? Dav.Request.AuthUsername : "";
}

bool MayUse(const TLockInfo& Lock, const std::string& User) { return Lock.Principal.empty() || Lock.Principal == User; }

/// The file or folder a request path names, as a write may see it: not one of the program's
/// own files, not hidden unless hidden files are served.
bool StatusOf(const TDavRequest& Dav, const std::string& Path, struct stat& St) {
  TGatedPath G = GatePath(Dav.Root, Path, TPathUse::Read, Dav.Serving->ServeHidden);
  if (!G || ::stat(G.Path.c_str(), &St) != 0) return false;
  return !Dav.State.IsProtected(St);
}

/// A resource tag's path below the root: an absolute path, or a URL of this server.
std::optional<std::string> TagPath(const TDavRequest& Dav, std::string_view Tag) {
  if (!Tag.starts_with('/')) {
    size_t Scheme = Tag.starts_with("http://") ? 7 : Tag.starts_with("https://") ? 8 : 0;
    if (Scheme == 0) return std::nullopt;
    Tag.remove_prefix(Scheme);
    const size_t Slash = Tag.find('/');
    if (!Dav.State.AnswersHostName(Tag.substr(0, Slash))) return std::nullopt;
    Tag = Slash == std::string_view::npos ? std::string_view("/") : Tag.substr(Slash);
  }
  Tag = Tag.substr(0, Tag.find_first_of("?#"));
  TGatedPath G = GatePath(Dav.Root, TIdURI::PercentDecode(Tag), TPathUse::Read, true);
  if (!G) return std::nullopt;
  return G.Below;
}

/// Whether one list of the If header holds for the resource it is about.
bool ListHolds(const TDavRequest& Dav, const TIfList& List) {
  std::optional<std::string> Path = List.Resource.empty() ? std::optional(TargetPath(Dav)) : TagPath(Dav, List.Resource);
  if (Path && Path->empty()) Path.reset();
  std::vector<TLockInfo> Held;
  std::optional<std::string> Tag;
  if (Path) {
    Held = Locks().Covering(*Path);
    struct stat St {};
    if (StatusOf(Dav, *Path, St)) Tag = EntityTagOf(St);
  }
  for (const TIfCondition& C : List.Conditions) {
    bool Matches = C.IsEntityTag ? Tag && *Tag == C.Value
                                 : std::any_of(Held.begin(), Held.end(), [&](const TLockInfo& L) { return L.Token == C.Value; });
    if (Matches == C.Not) return false;
  }
  return true;
}

/// The request's If header: absent (no lists), malformed (nullopt; the answer is set).
std::optional<std::vector<TIfList>> ReadIf(TDavRequest& Dav) {
  const std::string Text = Dav.Header("If");
  if (TrimXmlSpace(Text).empty()) return std::vector<TIfList>();
  std::optional<std::vector<TIfList>> Lists = ParseIfHeader(Text);
  if (!Lists || Lists->empty()) {
    AnswerDavText(Dav.Response, 400, "El encabezado If está mal formado.");
    return std::nullopt;
  }
  return Lists;
}

/// The If header read against the resources: whether it holds (no lists, or any list
/// holds), and the lock tokens it submits, those a holding list names without Not: a token
/// counts only where the client's own condition on it came true.
struct TIfOutcome {
  bool Holds = true;
  std::set<std::string> Submitted;
};

TIfOutcome EvaluateIf(const TDavRequest& Dav, const std::vector<TIfList>& Lists) {
  TIfOutcome Out;
  if (Lists.empty()) return Out;
  Out.Holds = false;
  for (const TIfList& L : Lists) {
    if (!ListHolds(Dav, L)) continue;
    Out.Holds = true;
    for (const TIfCondition& C : L.Conditions)
      if (!C.IsEntityTag && !C.Not) Out.Submitted.insert(C.Value);
  }
  return Out;
}

std::string ParentOf(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

std::string WithoutTrailingSlash(std::string Path) {
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

/// The lock timeout a Timeout header asks: the first value read ("Infinite", "Second-N"),
/// capped; the default when none can be read.
int64_t AskedTimeout(const std::string& Header) {
  size_t From = 0;
  while (From < Header.size()) {
    size_t Comma = Header.find(',', From);
    if (Comma == std::string::npos) Comma = Header.size();
    std::string_view Value = TrimXmlSpace(std::string_view(Header).substr(From, Comma - From));
    From = Comma + 1;
    if (Value == "Infinite") return MaxLockSeconds;
    if (!Value.starts_with("Second-")) continue;
    Value.remove_prefix(7);
    if (Value.empty() || Value.size() > 18 || !std::all_of(Value.begin(), Value.end(), [](char C) { return C >= '0' && C <= '9'; }))
      continue;
    return std::clamp<int64_t>(std::stoll(std::string(Value)), 1, MaxLockSeconds);
  }
  return DefaultLockSeconds;
}

std::string ActiveLockXml(const TLockInfo& Lock) {
  const auto Left = std::chrono::ceil<std::chrono::seconds>(Lock.Expires - std::chrono::steady_clock::now()).count();
  std::string X = "<D:activelock xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype><D:lockscope>";
  X += Lock.Exclusive ? "<D:exclusive/>" : "<D:shared/>";
  X += "</D:lockscope><D:depth>";
  X += Lock.Deep ? "infinity" : "0";
  X += "</D:depth>";
  if (!Lock.Owner.empty()) X += "<D:owner>" + Lock.Owner + "</D:owner>";
  X += "<D:timeout>Second-" + std::to_string(std::max<int64_t>(Left, 0)) + "</D:timeout>";
  X += "<D:locktoken><D:href>" + XmlEscape(Lock.Token) + "</D:href></D:locktoken>";
  X += "<D:lockroot><D:href>" + XmlEscape(PercentEncodePath(Lock.Path)) + "</D:href></D:lockroot>";
  return X + "</D:activelock>";
}

void AnswerLocks(TIdHTTPResponseInfo& Response, int Status, const std::vector<TLockInfo>& Held) {
  std::string Body = "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
  for (const TLockInfo& L : Held) Body += ActiveLockXml(L);
  AnswerXml(Response, Status, Body + "</D:lockdiscovery></D:prop>\n");
}

/// The owner element's content as XML to give back: its text escaped, its elements written
/// with their namespaces.
std::string OwnerXml(const TXmlElement& Owner) {
  std::string Out = XmlEscape(TrimXmlSpace(Owner.Text));
  for (const TXmlElement& Child : Owner.Children) Out += WriteXml(Child);
  return Out;
}

/// Why a lock's locks of `Path` need a token the request did not name: the path of the
/// first lock left without one, or empty when the request may change `Path`.
std::string Unsubmitted(const TDavRequest& Dav, const std::string& Path, const std::set<std::string>& Named,
                        bool ChangesMembership) {
  const std::string User = Principal(Dav);
  auto Unlocked = [&](const std::vector<TLockInfo>& Held) {
    return Held.empty() || std::any_of(Held.begin(), Held.end(), [&](const TLockInfo& L) {
             return Named.count(L.Token) && MayUse(L, User);
           });
  };
  std::vector<TLockInfo> Held = Locks().Covering(Path);
  if (!Unlocked(Held)) return Held.front().Path;
  for (const TLockInfo& Member : Locks().Below(Path)) {
    std::vector<TLockInfo> OfMember = Locks().Covering(Member.Path);
    if (!Unlocked(OfMember)) return Member.Path;
  }
  if (ChangesMembership && Path != "/") {
    // A folder's own lock (depth 0) keeps its list of members: a name made or taken away
    // in it needs that lock's token too.
    std::vector<TLockInfo> OfParent = Locks().Covering(ParentOf(Path));
    std::erase_if(OfParent, [](const TLockInfo& L) { return L.Deep; });
    if (!Unlocked(OfParent)) return OfParent.front().Path;
  }
  return {};
}

/// MayWrite's check of the locks alone, with the tokens the If header submitted: 423 set
/// when a lock stands in the way.
bool LocksAllow(TDavRequest& Dav, const std::vector<std::string>& Paths, const std::set<std::string>& Named) {
  const std::string Target = TargetPath(Dav);
  for (const std::string& Given : Paths) {
    const std::string Path = WithoutTrailingSlash(Given);
    if (Path.empty()) continue;
    struct stat St {};
    const bool Removed = Dav.Request.Command == "DELETE" || (Dav.Request.Command == "MOVE" && Path == Target);
    const std::string Blocking = Unsubmitted(Dav, Path, Named, Removed || !StatusOf(Dav, Path, St));
    if (!Blocking.empty()) {
      AnswerCondition(Dav.Response, 423, "lock-token-submitted", Blocking);
      return false;
    }
  }
  return true;
}

void RefreshLock(TDavRequest& Dav, const std::string& Path) {
  std::optional<std::vector<TIfList>> Lists = ReadIf(Dav);
  if (!Lists) return;
  if (Lists->empty()) {
    AnswerDavText(Dav.Response, 400, "Un LOCK sin cuerpo renueva un bloqueo: falta el encabezado If con su token.");
    return;
  }
  const TIfOutcome If = EvaluateIf(Dav, *Lists);
  if (!If.Holds) {
    AnswerDavText(Dav.Response, 412, "No se cumplen las condiciones del encabezado If.");
    return;
  }
  const std::set<std::string>& Named = If.Submitted;
  const std::string User = Principal(Dav);
  const int64_t Seconds = AskedTimeout(Dav.Header("Timeout"));
  std::vector<TLockInfo> Refreshed;
  for (const TLockInfo& L : Locks().Covering(Path))
    if (Named.count(L.Token) && MayUse(L, User))
      if (std::optional<TLockInfo> Now = Locks().Refresh(L.Token, Seconds)) Refreshed.push_back(*Now);
  if (Refreshed.empty()) {
    AnswerDavText(Dav.Response, 412, "El encabezado If no nombra ningún bloqueo de este recurso.");
    return;
  }
  AnswerLocks(Dav.Response, 200, Refreshed);
}

/// The files a Mac leaves beside those it copies ("._NAME", ".DS_Store") in a folder a write
/// may reach: hidden, so never stored (the upload door takes their bodies and keeps
/// nothing), yet Finder locks each before it sends it and stops the copy when the lock is
/// refused. Such a lock is given, in the table alone.
bool IsMacSideFile(const TDavRequest& Dav) {
  const std::string& Document = Dav.Request.Document;
  const size_t Slash = Document.rfind('/');
  if (Slash == std::string::npos) return false;
  const std::string_view Name = std::string_view(Document).substr(Slash + 1);
  if (!IsFinderSideFile(Name) || !UploadNameAllowed(Name.substr(1))) return false;
  const std::string Folder = Document.substr(0, Slash);
  if (Folder.empty()) return true;   // in the root
  TGatedPath G = GatePath(Dav.Root, Folder, TPathUse::WriteEntry, false);
  struct stat St {};
  return G && ::fstatat(G.Folder.Fd, G.Name.c_str(), &St, 0) == 0 && S_ISDIR(St.st_mode);
}

/// The empty file a lock on a new name makes, through the one writer of whole files; false
/// with errno set when it could not be made (EEXIST: another request made the name first).
bool MakeEmptyFile(TDavRequest& Dav, TGatedPath& Gated) {
  const std::vector<std::string> Own = Dav.State.ProtectedNamesIn(Gated.RealFolder);
  if (std::find(Own.begin(), Own.end(), Gated.Name) != Own.end()) {
    errno = EPERM;
    return false;
  }
  TWholeFileWriter File(std::move(Gated.Folder), Gated.Name);
  if (!File.Create()) return false;
  // Written over the network like an upload: a page put in later stays inert.
  (void)MarkAsUploaded(File.Handle());
  const std::string Name = Gated.Name;
  return !File.Publish([&](int N) { return N == 0 ? Name : std::string(); },
                       [](const std::string& Candidate) { return Candidate.empty(); })
              .empty();
}

} // namespace

void ServeLock(TDavRequest& Dav) {
  Locks().ServeRoot(Dav.Root);
  TGatedPath Gated = GatePath(Dav.Root, Dav.Request.Document, TPathUse::WriteEntry, Dav.Serving->ServeHidden);
  if (TargetPath(Dav) == "/") {
    AnswerDavText(Dav.Response, 403, "La carpeta compartida entera no se puede bloquear.");
    return;
  }
  const bool SideFile = Gated.Refusal == TPathRefusal::BadName && IsMacSideFile(Dav);
  if (Gated.Refusal == TPathRefusal::BadName && !SideFile) {
    AnswerDavText(Dav.Response, 400, "Nombre de archivo no válido.");
    return;
  }
  if (!Gated && !SideFile) {
    AnswerDavText(Dav.Response, 409, "La carpeta de ese nombre no existe.");
    return;
  }
  const std::string Path = SideFile ? TargetPath(Dav) : Gated.Below;
  struct stat St {};
  bool Exists = !SideFile && ::fstatat(Gated.Folder.Fd, Gated.Name.c_str(), &St, 0) == 0;
  if (!Exists && !SideFile && errno != ENOENT) {
    AnswerDavText(Dav.Response, 403, "No se puede bloquear ese nombre.");
    return;
  }
  if (Exists && Dav.State.IsProtected(St)) {
    AnswerDavText(Dav.Response, 404, "No existe.");
    return;
  }

  if (Dav.Body().empty()) {
    if (!Exists && !SideFile) {
      AnswerDavText(Dav.Response, 412, "No hay bloqueo que renovar en un nombre que no existe.");
      return;
    }
    RefreshLock(Dav, Path);
    return;
  }

  TXmlResult Xml = ParseDavBody(Dav.Body());
  if (!Xml.Root) {
    AnswerDavText(Dav.Response, 400, Xml.Error);
    return;
  }
  const TXmlElement* Scope = Xml.Root->Child(DavNamespace, "lockscope");
  const TXmlElement* Type = Xml.Root->Child(DavNamespace, "locktype");
  const bool Exclusive = Scope && Scope->Child(DavNamespace, "exclusive");
  if (!Xml.Root->Is(DavNamespace, "lockinfo") || !Scope || !(Exclusive || Scope->Child(DavNamespace, "shared")) ||
      !Type || !Type->Child(DavNamespace, "write")) {
    AnswerDavText(Dav.Response, 400, "El cuerpo del LOCK debe pedir un bloqueo de escritura exclusivo o compartido.");
    return;
  }
  TLockInfo Lock;
  Lock.Exclusive = Exclusive;
  if (const TXmlElement* Owner = Xml.Root->Child(DavNamespace, "owner")) Lock.Owner = OwnerXml(*Owner);
  if (Lock.Owner.size() > MaxOwnerBytes) {
    AnswerDavText(Dav.Response, 400, "El propietario del bloqueo ocupa más de 4 KiB.");
    return;
  }
  const std::string Depth = Dav.Header("Depth");
  if (!Depth.empty() && Depth != "0" && Depth != "infinity") {
    AnswerDavText(Dav.Response, 400, "Un bloqueo tiene profundidad 0 o infinity.");
    return;
  }
  Lock.Deep = Depth != "0";

  std::optional<std::vector<TIfList>> Lists = ReadIf(Dav);
  if (!Lists) return;
  const TIfOutcome If = EvaluateIf(Dav, *Lists);
  if (!If.Holds) {
    AnswerDavText(Dav.Response, 412, "No se cumplen las condiciones del encabezado If.");
    return;
  }
  // A new name changes its folder: the locks above it must let the request make it.
  if (!Exists && !LocksAllow(Dav, {Path}, If.Submitted)) return;

  Lock.Token = NewLockToken();
  Lock.Path = Path;
  Lock.Principal = Principal(Dav);
  Lock.Address = AddressKey(Dav.Request.RemoteIP);
  Lock.TimeoutSeconds = AskedTimeout(Dav.Header("Timeout"));
  std::string Conflicting;
  switch (Locks().Take(Lock, &Conflicting)) {
  case TLockOutcome::Conflict:
    AnswerCondition(Dav.Response, 423, "no-conflicting-lock", Conflicting);
    return;
  case TLockOutcome::Full:
    AnswerDavText(Dav.Response, 503, "Hay demasiados bloqueos; vuelva a intentarlo más tarde.");
    Dav.Response.CustomHeaders.SetHeaderValue("Retry-After", std::to_string(FullRetrySeconds));
    return;
  case TLockOutcome::Taken:
    break;
  }
  // Taken before the file is made, so two requests for one new name cannot both win.
  bool Made = false;
  if (!Exists && !SideFile) {
    Made = MakeEmptyFile(Dav, Gated);
    if (!Made && errno != EEXIST) {
      const int Error = errno;
      Locks().Release(Lock.Token);
      AnswerDavText(Dav.Response, Error == ENOSPC || Error == EDQUOT ? 507 : 403, "No se puede crear el archivo.");
      if (Error == ENOSPC || Error == EDQUOT) Dav.Response.ResponseText = "Insufficient Storage";
      return;
    }
  }
  Dav.Response.CustomHeaders.SetHeaderValue("Lock-Token", "<" + Lock.Token + ">");
  AnswerLocks(Dav.Response, Made ? 201 : 200, {Lock});
}

void ServeUnlock(TDavRequest& Dav) {
  Locks().ServeRoot(Dav.Root);
  const std::string Header = Dav.Header("Lock-Token");
  std::string_view Token = TrimXmlSpace(Header);
  if (Token.size() < 3 || !Token.starts_with('<') || !Token.ends_with('>')) {
    AnswerDavText(Dav.Response, 400, "Falta el encabezado Lock-Token con el token del bloqueo.");
    return;
  }
  Token = Token.substr(1, Token.size() - 2);
  const std::string Path = TargetPath(Dav);
  std::optional<TLockInfo> Lock = Locks().Find(std::string(Token));
  if (!Lock || Path.empty() || !(Path == Lock->Path || (Lock->Deep && PathAtOrBelow(Path, Lock->Path)))) {
    AnswerCondition(Dav.Response, 409, "lock-token-matches-request-uri", "");
    return;
  }
  if (!MayUse(*Lock, Principal(Dav))) {
    AnswerDavText(Dav.Response, 403, "Ese bloqueo es de otro usuario.");
    return;
  }
  Locks().Release(Lock->Token);
  Dav.Response.AssignStatus(204);
  Dav.Response.ContentType.clear();
  Dav.Response.ContentLength = 0;
}

bool MayWrite(TDavRequest& Dav, const std::vector<std::string>& Paths) {
  Locks().ServeRoot(Dav.Root);
  std::optional<std::vector<TIfList>> Lists = ReadIf(Dav);
  if (!Lists) return false;
  // The client's own conditions first (412), then the locks in the way (423): a token is
  // only submitted by a list that holds.
  const TIfOutcome If = EvaluateIf(Dav, *Lists);
  if (!If.Holds) {
    AnswerDavText(Dav.Response, 412, "No se cumplen las condiciones del encabezado If.");
    return false;
  }
  return LocksAllow(Dav, Paths, If.Submitted);
}

void ForgetLocks(const std::string& Path) { Locks().Forget(WithoutTrailingSlash(Path)); }

std::string LockDiscoveryXml(const std::string& Path) {
  std::string Out;
  for (const TLockInfo& L : Locks().Covering(WithoutTrailingSlash(Path))) Out += ActiveLockXml(L);
  return Out;
}
