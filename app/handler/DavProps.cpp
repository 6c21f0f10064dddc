#include "DavProps.h"

#include "AddressSlots.h"
#include "ContentTypes.h"
#include "DavLocks.h"
#include "DavMethods.h"
#include "DavXml.h"
#include "DeadProperties.h"
#include "EntityTag.h"
#include "FolderAnswer.h"
#include "FolderListing.h"
#include "IdGlobal.h"
#include "IdGlobalProtocols.h"
#include "IdHTTPHeaderInfo.h"
#include "OwnedFd.h"
#include "PathGate.h"
#include "ServerState.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using TPieceWriter = std::function<void(std::string_view)>;

// A 207 this small is sent whole with its length; a larger one goes out in pieces of about
// this size as it is made, so its memory never follows the folder.
constexpr size_t PieceBytes = 32 * 1024;

constexpr const char* MultistatusOpen = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
constexpr const char* MultistatusClose = "</D:multistatus>\n";

/// The one place a 207 body leaves: `Make` writes it through the writer it is given. An
/// answer that names one resource is made at once and sent with its length. One that may
/// name a whole folder's members (`Members`) takes one of the client address's listing places
/// (ListingSlots: a multistatus of a folder is a listing; 503 while it holds them all) and is made while it is sent, in pieces of PieceBytes, as a
/// body producer of the engine: nothing of it is held but the piece on its way. `Make` owns
/// everything it reads, so it can run after the handler returned.
void AnswerMultistatus(TDavRequest& Dav, std::function<void(const TPieceWriter&)> Make, bool Members) {
  TIdHTTPResponseInfo& Response = Dav.Response;
  if (!Members) {
    std::string Body;
    Make([&Body](std::string_view Piece) { Body.append(Piece); });
    Response.AssignStatus(207);
    Response.ContentType = "application/xml; charset=utf-8";
    Response.ContentText = std::move(Body);
    return;
  }
  TAddressSlots::TSlot Slot = ListingSlots().Take(Dav.Request.RemoteIP);
  if (!Slot) {
    AnswerDavText(Response, 503, "Ya se están enviando varios listados de carpetas a su dirección. Vuelva a "
                                 "intentarlo dentro de unos segundos.");
    Response.CustomHeaders.SetHeaderValue("Retry-After", std::to_string(FolderBusyRetryAfter));
    Response.AssignCloseConnection(true);
    return;
  }
  Response.AssignStatus(207);
  Response.ContentType = "application/xml; charset=utf-8";
  // Held until the whole body is out: for a slow reader that is the longest part.
  auto Held = std::make_shared<TAddressSlots::TSlot>(std::move(Slot));
  Response.ContentProducer = MakeBodyProducer([Make = std::move(Make), Held](const TIdBodyWriter& Send) {
    std::string Pending;
    Make([&](std::string_view Piece) {
      Pending.append(Piece);
      if (Pending.size() >= PieceBytes) {
        Send(Pending.data(), Pending.size());
        Pending.clear();
      }
    });
    if (!Pending.empty()) Send(Pending.data(), Pending.size());
  });
}

/// Text safe in XML content: bytes that are no UTF-8 and characters XML cannot hold
/// (controls, U+FFFE, U+FFFF) become U+FFFD, then & < > " ' are escaped. A file name may
/// hold any byte but "/" and NUL.
std::string XmlText(std::string_view Text) {
  std::string Clean;
  Clean.reserve(Text.size());
  constexpr std::string_view Replacement = "\xEF\xBF\xBD";
  for (size_t At = 0; At < Text.size();) {
    const auto B = static_cast<unsigned char>(Text[At]);
    if (B < 0x80) {
      if (B < 0x20 && B != '\t' && B != '\n' && B != '\r') Clean += Replacement;
      else Clean += char(B);
      ++At;
      continue;
    }
    const size_t Length = (B >> 5) == 6 ? 2 : (B >> 4) == 14 ? 3 : (B >> 3) == 30 ? 4 : 0;
    char32_t C = Length ? char32_t(B & (0x7f >> Length)) : 0;
    bool Ok = Length != 0 && At + Length <= Text.size();
    for (size_t I = 1; Ok && I < Length; ++I) {
      const auto Next = static_cast<unsigned char>(Text[At + I]);
      Ok = (Next & 0xc0) == 0x80;
      C = (C << 6) | (Next & 0x3f);
    }
    const char32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
    Ok = Ok && C >= Least[Length] && C <= 0x10ffff && !(C >= 0xd800 && C <= 0xdfff) && C != 0xfffe && C != 0xffff;
    if (Ok) {
      Clean.append(Text.substr(At, Length));
      At += Length;
    } else {
      Clean += Replacement;
      ++At;
    }
  }
  return XmlEscape(Clean);
}

// --- What is asked --------------------------------------------------------------------

enum class TDepth { Zero, One, Infinity };

/// The Depth header: missing is infinity; nullopt for a value that is none of the three.
std::optional<TDepth> ReadDepth(const TDavRequest& Dav) {
  if (Dav.Request.RawHeaders.IndexOfHeader("Depth") < 0) return TDepth::Infinity;
  const std::string Value = LowerCase(Trim(Dav.Header("Depth")));
  if (Value == "0") return TDepth::Zero;
  if (Value == "1") return TDepth::One;
  if (Value == "infinity") return TDepth::Infinity;
  return std::nullopt;
}

struct TPropertyName {
  std::string Namespace, Name;
};

/// What a PROPFIND asks for: every property (allprop, with those its include names), only
/// their names (propname), or the properties it names.
struct TPropertyQuery {
  enum TKind { All, Names, Named } Kind = All;
  std::vector<TPropertyName> Properties;   // Named: these; All: the include's
};

/// The query of a PROPFIND body; nullopt with `Why` set when it is none.
std::optional<TPropertyQuery> ReadQuery(const std::string& Body, std::string& Why) {
  TPropertyQuery Query;
  if (TrimXmlSpace(Body).empty()) return Query;   // no body: allprop
  TXmlResult Parsed = ParseDavBody(Body);
  if (!Parsed.Root) {
    Why = Parsed.Error;
    return std::nullopt;
  }
  const TXmlElement& Root = *Parsed.Root;
  Why = "El cuerpo de PROPFIND debe ser un elemento propfind con allprop, propname o prop.";
  if (!Root.Is(DavNamespace, "propfind")) return std::nullopt;
  bool Chosen = false;
  for (const TXmlElement& Child : Root.Children) {
    if (Child.Namespace != DavNamespace) continue;   // other namespaces are extensions we ignore
    if (Child.Name == "include") {
      for (const TXmlElement& P : Child.Children) Query.Properties.push_back({P.Namespace, P.Name});
      continue;
    }
    if (Child.Name != "allprop" && Child.Name != "propname" && Child.Name != "prop") continue;
    if (Chosen) return std::nullopt;
    Chosen = true;
    if (Child.Name == "propname") Query.Kind = TPropertyQuery::Names;
    if (Child.Name == "prop") {
      Query.Kind = TPropertyQuery::Named;
      for (const TXmlElement& P : Child.Children) Query.Properties.push_back({P.Namespace, P.Name});
    }
  }
  if (!Chosen) return std::nullopt;
  if (Query.Kind == TPropertyQuery::Names) Query.Properties.clear();
  Why.clear();
  return Query;
}

// --- The properties of one resource ---------------------------------------------------

/// One file or folder as a response of the 207 shows it.
struct TResource {
  std::string Href;          // percent-encoded, a folder's with its trailing "/"
  std::string DisplayName;
  struct stat St {};         // links followed, as GET serves it
  int64_t BornSeconds = -1;  // -1 where the file system keeps no birth time
  TResourceId Id;            // the entry itself, for its dead properties
  bool Folder = false;
};

/// The status of `Name` in the open folder `Dir` (links followed), with its birth time and
/// the identity of the entry itself; false when it is gone or is neither file nor folder.
bool LookUp(int Dir, const char* Name, bool MaybeLink, TResource& R) {
  struct statx Sx {};
  if (::statx(Dir, Name, 0, STATX_BASIC_STATS | STATX_BTIME, &Sx) != 0) return false;
  struct stat& St = R.St;
  St.st_dev = makedev(Sx.stx_dev_major, Sx.stx_dev_minor);
  St.st_ino = Sx.stx_ino;
  St.st_mode = Sx.stx_mode;
  St.st_nlink = Sx.stx_nlink;
  St.st_uid = Sx.stx_uid;
  St.st_gid = Sx.stx_gid;
  St.st_size = off_t(Sx.stx_size);
  St.st_mtim.tv_sec = Sx.stx_mtime.tv_sec;
  St.st_mtim.tv_nsec = Sx.stx_mtime.tv_nsec;
  St.st_ctim.tv_sec = Sx.stx_ctime.tv_sec;
  St.st_ctim.tv_nsec = Sx.stx_ctime.tv_nsec;
  if (!S_ISREG(St.st_mode) && !S_ISDIR(St.st_mode)) return false;
  R.Folder = S_ISDIR(St.st_mode);
  R.BornSeconds = (Sx.stx_mask & STATX_BTIME) ? int64_t(Sx.stx_btime.tv_sec) : -1;
  R.Id.Device = St.st_dev;
  R.Id.Inode = St.st_ino;
  R.Id.Born = (Sx.stx_mask & STATX_BTIME) ? int64_t(Sx.stx_btime.tv_sec) * 1000000000 + Sx.stx_btime.tv_nsec : 0;
  if (MaybeLink) {
    if (auto Own = ResourceIdAt(Dir, Name)) R.Id = *Own;
  }
  return true;
}

std::string IsoDate(int64_t Seconds) {
  const time_t T = time_t(Seconds);
  struct tm Parts {};
  ::gmtime_r(&T, &Parts);
  char Text[96];
  std::snprintf(Text, sizeof Text, "%04d-%02d-%02dT%02d:%02d:%02dZ", Parts.tm_year + 1900, Parts.tm_mon + 1,
                Parts.tm_mday, Parts.tm_hour, Parts.tm_min, Parts.tm_sec);
  return Text;
}

constexpr const char* SupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
    "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";

/// The file system's space, read once per request and only when a quota is asked.
struct TQuota {
  std::string Root;
  bool Read = false, Known = false;
  unsigned long long Available = 0, Used = 0;
  void Take() {
    if (Read) return;
    Read = true;
    struct statvfs Vfs {};
    if (::statvfs(Root.c_str(), &Vfs) != 0) return;
    Known = true;
    Available = (unsigned long long)Vfs.f_bavail * Vfs.f_frsize;
    Used = (unsigned long long)(Vfs.f_blocks - Vfs.f_bfree) * Vfs.f_frsize;
  }
};

/// The live properties in the order allprop and propname give them; the quotas only when
/// named (RFC 4331 keeps them out of allprop).
constexpr const char* LiveNames[] = {"resourcetype", "getcontentlength", "getlastmodified", "creationdate",
                                     "getetag",      "getcontenttype",   "displayname",     "supportedlock",
                                     "lockdiscovery", "quota-available-bytes", "quota-used-bytes"};
constexpr size_t LiveInAllprop = 9;

bool IsLiveName(std::string_view Name) {
  for (const char* L : LiveNames)
    if (Name == L) return true;
  return false;
}

/// The value of the live property `Name` of `R` as the inner XML of its element; nullopt
/// when the resource has no such property (a folder's length, a name that is not live).
std::optional<std::string> LiveValue(std::string_view Name, const TResource& R, const std::string& Below,
                                     TQuota& Quota) {
  if (Name == "resourcetype") return R.Folder ? "<D:collection/>" : "";
  if (Name == "getcontentlength") {
    if (R.Folder) return std::nullopt;
    return std::to_string((long long)R.St.st_size);
  }
  if (Name == "getlastmodified") return HttpDateText(UnixToDateTime(double(R.St.st_mtim.tv_sec)));
  if (Name == "creationdate") return IsoDate(R.BornSeconds >= 0 ? R.BornSeconds : int64_t(R.St.st_mtim.tv_sec));
  if (Name == "getetag") {
    if (R.Folder) return std::nullopt;   // a folder's GET is its listing, which has none
    return XmlEscape(EntityTagOf(R.St));
  }
  if (Name == "getcontenttype") return R.Folder ? "httpd/unix-directory" : XmlEscape(ContentTypeFor(R.DisplayName));
  if (Name == "displayname") return XmlText(R.DisplayName);
  if (Name == "supportedlock") return std::string(SupportedLock);
  if (Name == "lockdiscovery") return LockDiscoveryXml(Below);
  if (Name == "quota-available-bytes" || Name == "quota-used-bytes") {
    Quota.Take();
    if (!Quota.Known) return std::nullopt;
    return std::to_string(Name == "quota-used-bytes" ? Quota.Used : Quota.Available);
  }
  return std::nullopt;
}

/// An empty element of the property's name, its namespace declared on it.
std::string EmptyElement(std::string_view Namespace, std::string_view Name) {
  if (Namespace == DavNamespace) return "<D:" + std::string(Name) + "/>";
  if (Namespace.empty()) return "<" + std::string(Name) + "/>";
  return "<P:" + std::string(Name) + " xmlns:P=\"" + XmlEscape(Namespace) + "\"/>";
}

std::string Element(std::string_view Name, const std::string& Inner) {
  if (Inner.empty()) return "<D:" + std::string(Name) + "/>";
  return "<D:" + std::string(Name) + ">" + Inner + "</D:" + std::string(Name) + ">";
}

std::string Propstat(const std::string& Props, int Status, const std::string& Extra = "") {
  if (Props.empty()) return {};
  return "<D:propstat><D:prop>" + Props + "</D:prop><D:status>HTTP/1.1 " + std::to_string(Status) + " " +
         StatusTexts[Status] + "</D:status>" + Extra + "</D:propstat>";
}

/// One <D:response> for `R` as the query asks.
std::string ResponseFor(const TResource& R, const std::string& Below, const TPropertyQuery& Query,
                        TDeadPropertyStore& Store, TQuota& Quota) {
  std::string Found, Missing;
  const bool HasDead = Store.Has(R.Id);
  const std::vector<TDeadPropertyStore::TProperty> Dead = HasDead ? Store.Of(R.Id) : std::vector<TDeadPropertyStore::TProperty>{};
  auto LiveInto = [&](const char* Name, bool NameOnly) {
    if (auto Value = LiveValue(Name, R, Below, Quota))
      Found += NameOnly ? "<D:" + std::string(Name) + "/>" : Element(Name, *Value);
  };
  auto Named = [&](const TPropertyName& P) {
    if (P.Namespace == DavNamespace && IsLiveName(P.Name)) {
      if (auto Value = LiveValue(P.Name, R, Below, Quota)) {
        Found += Element(P.Name, *Value);
        return;
      }
    } else {
      const std::string Key = TDeadPropertyStore::KeyOf(P.Namespace, P.Name);
      for (const auto& D : Dead)
        if (D.Key == Key) {
          Found += D.Xml;
          return;
        }
    }
    Missing += EmptyElement(P.Namespace, P.Name);
  };
  switch (Query.Kind) {
    case TPropertyQuery::All: {
      for (size_t I = 0; I < LiveInAllprop; ++I) LiveInto(LiveNames[I], false);
      for (const auto& D : Dead) Found += D.Xml;
      for (const TPropertyName& P : Query.Properties) {
        // What include names beside allprop: only what allprop left out.
        if (P.Namespace == DavNamespace && IsLiveName(P.Name)) {
          bool InAllprop = false;
          for (size_t I = 0; I < LiveInAllprop; ++I) InAllprop = InAllprop || P.Name == LiveNames[I];
          if (!InAllprop) Named(P);
        }
      }
      break;
    }
    case TPropertyQuery::Names:
      for (const char* L : LiveNames) LiveInto(L, true);
      for (const auto& D : Dead) {
        const auto [Namespace, Name] = TDeadPropertyStore::SplitKey(D.Key);
        Found += EmptyElement(Namespace, Name);
      }
      break;
    case TPropertyQuery::Named:
      for (const TPropertyName& P : Query.Properties) Named(P);
      break;
  }
  return "<D:response><D:href>" + R.Href + "</D:href>" + Propstat(Found, 200) + Propstat(Missing, 404) +
         "</D:response>";
}

std::string FolderHref(const std::string& Below) {
  std::string Href = PercentEncodePath(Below);
  if (!Href.ends_with('/')) Href += '/';
  return Href;
}

void AnswerNotFound(TDavRequest& Dav) { AnswerDavText(Dav.Response, 404, "No existe ese archivo o carpeta."); }

} // namespace

void ServePropfind(TDavRequest& Dav) {
  const std::optional<TDepth> Depth = ReadDepth(Dav);
  if (!Depth) {
    AnswerDavText(Dav.Response, 400, "La cabecera Depth debe ser 0, 1 o infinity.");
    return;
  }
  std::string Why;
  const std::optional<TPropertyQuery> Query = ReadQuery(Dav.Body(), Why);
  if (!Query) {
    AnswerDavText(Dav.Response, 400, Why);
    return;
  }
  const TGatedPath Gated = GatePath(Dav.Root, Dav.Request.Document, TPathUse::Read, Dav.Serving->ServeHidden);
  if (!Gated) return AnswerNotFound(Dav);

  // The target's folder open, so the target and its members are read from what was found.
  const std::filesystem::path OnDisk(Gated.Below == "/" ? Dav.Root : Dav.Root + Gated.Below);
  const std::string Parent = Gated.Below == "/" ? Dav.Root : OnDisk.parent_path().string();
  const std::string Name = Gated.Below == "/" ? "." : OnDisk.filename().string();
  TFd ParentFd(::open(Parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TResource Target;
  if (ParentFd.Fd < 0 || !LookUp(ParentFd.Fd, Name.c_str(), Gated.Below != "/", Target) ||
      Dav.State.IsProtected(Target.St))
    return AnswerNotFound(Dav);
  if (!Target.Folder && Gated.Path.ends_with('/')) return AnswerNotFound(Dav);   // "a.txt/" names no folder

  if (Target.Folder && *Depth == TDepth::Infinity) {
    Dav.Response.AssignStatus(403);
    Dav.Response.ContentType = "application/xml; charset=utf-8";
    Dav.Response.ContentText = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                               "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>\n";
    return;
  }
  Target.Href = Target.Folder ? FolderHref(Gated.Below) : PercentEncodePath(Gated.Below);
  Target.DisplayName = Gated.Below == "/" ? std::filesystem::path(Dav.Root).filename().string() : Name;

  const bool Members = Target.Folder && *Depth == TDepth::One && Dav.Serving->ListDirectories;
  TFd Folder;
  if (Members) {
    Folder = TFd(::openat(ParentFd.Fd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (Folder.Fd < 0) return AnswerNotFound(Dav);
  }
  // Everything the body needs, owned by it: it may be made after this function returned.
  struct TJob {
    TResource Target;
    std::string Below;
    TPropertyQuery Query;
    TFd Folder;
    bool ShowHidden;
    std::function<bool(const struct stat&)> Own;
    std::shared_ptr<TDeadPropertyStore> Store;
    TQuota Quota;
  };
  auto Job = std::make_shared<TJob>(TJob{std::move(Target), Gated.Below, *Query, std::move(Folder),
                                         Dav.Serving->ServeHidden, Dav.State.ProtectedNow(), DeadPropertyStore(),
                                         TQuota{Dav.Root}});
  const bool WithMembers = Job->Folder.Fd >= 0;
  AnswerMultistatus(Dav, [Job](const TPieceWriter& Write) {
    Write(MultistatusOpen);
    Write(ResponseFor(Job->Target, Job->Below, Job->Query, *Job->Store, Job->Quota));
    if (Job->Folder.Fd >= 0) {
      // One member at a time: read, looked up, written; nothing kept of the ones before.
      DIR* D = ::fdopendir(Job->Folder.Release());
      if (!D) throw EIdException("No se pudo leer la carpeta.");
      struct TCloser {
        void operator()(DIR* Open) const { ::closedir(Open); }
      };
      std::unique_ptr<DIR, TCloser> Closer(D);
      const int Dir = ::dirfd(D);
      const std::string Base = Job->Below == "/" ? "" : Job->Below;
      while (dirent* E = ::readdir(D)) {
        if (!EntryShown(E->d_name, Job->ShowHidden)) continue;
        TResource Member;
        const bool MaybeLink = E->d_type == DT_LNK || E->d_type == DT_UNKNOWN;
        if (!LookUp(Dir, E->d_name, MaybeLink, Member) || Job->Own(Member.St)) continue;
        Member.DisplayName = E->d_name;
        const std::string MemberBelow = Base + "/" + E->d_name;
        Member.Href = Member.Folder ? FolderHref(MemberBelow) : PercentEncodePath(MemberBelow);
        Write(ResponseFor(Member, MemberBelow, Job->Query, *Job->Store, Job->Quota));
      }
    }
    Write(MultistatusClose);
  }, WithMembers);
}

// --- PROPPATCH ------------------------------------------------------------------------

void ServeProppatch(TDavRequest& Dav) {
  // The target: the root itself, or an entry the write gate lets through.
  const bool AtRoot = Dav.Request.Document.find_first_not_of('/') == std::string::npos;
  std::string RealPath, Below = "/";
  TGatedPath Gated;
  if (AtRoot) {
    char* Real = ::realpath(Dav.Root.c_str(), nullptr);
    if (!Real) return AnswerNotFound(Dav);
    RealPath = Real;
    std::free(Real);
  } else {
    Gated = GatePath(Dav.Root, Dav.Request.Document, TPathUse::WriteEntry, Dav.Serving->ServeHidden);
    // Hidden paths and names no file may have never appear: as missing as they look.
    if (!Gated) return AnswerNotFound(Dav);
    RealPath = Gated.RealFolder == "/" ? "/" + Gated.Name : Gated.RealFolder + "/" + Gated.Name;
    Below = Gated.Below;
  }
  struct stat St {};
  if (::stat(RealPath.c_str(), &St) != 0 || Dav.State.IsProtected(St) || (!S_ISREG(St.st_mode) && !S_ISDIR(St.st_mode)))
    return AnswerNotFound(Dav);
  const std::optional<TResourceId> Id = ResourceIdAt(RealPath);
  if (!Id) return AnswerNotFound(Dav);

  TXmlResult Parsed = ParseDavBody(Dav.Body());
  if (!Parsed.Root) return AnswerDavText(Dav.Response, 400, Parsed.Error.empty() ? "Falta el cuerpo XML." : Parsed.Error);
  const TXmlElement& Root = *Parsed.Root;
  if (!Root.Is(DavNamespace, "propertyupdate"))
    return AnswerDavText(Dav.Response, 400, "El cuerpo de PROPPATCH debe ser un elemento propertyupdate.");

  // Every instruction in document order; a live or DAV: property refuses the whole request.
  struct TInstruction {
    std::string Namespace, Name;
    TDeadPropertyStore::TChange Change;
    bool Protected = false;
  };
  std::vector<TInstruction> Instructions;
  for (const TXmlElement& Step : Root.Children) {
    const bool Set = Step.Is(DavNamespace, "set");
    if (!Set && !Step.Is(DavNamespace, "remove")) continue;
    const TXmlElement* Prop = Step.Child(DavNamespace, "prop");
    if (!Prop) return AnswerDavText(Dav.Response, 400, "Cada set y remove lleva un elemento prop.");
    for (const TXmlElement& P : Prop->Children) {
      TInstruction I{P.Namespace, P.Name, {TDeadPropertyStore::KeyOf(P.Namespace, P.Name), Set ? WriteXml(P) : ""}};
      I.Protected = P.Namespace == DavNamespace;
      Instructions.push_back(std::move(I));
    }
  }
  if (Instructions.empty()) return AnswerDavText(Dav.Response, 400, "PROPPATCH sin propiedades que cambiar.");
  if (!MayWrite(Dav, {Below})) return;

  bool Refused = false;
  for (const TInstruction& I : Instructions) Refused = Refused || I.Protected;
  int Status = 200;
  if (!Refused) {
    std::vector<TDeadPropertyStore::TChange> Changes;
    for (const TInstruction& I : Instructions) Changes.push_back(I.Change);
    switch (DeadPropertyStore()->Change(*Id, RealPath, Changes)) {
      case TDeadPropertyStore::TResult::Done: Status = 200; break;
      case TDeadPropertyStore::TResult::TooMuch: Status = 507; break;
      case TDeadPropertyStore::TResult::Failed: Status = 500; break;
    }
  }
  // Each property once, in the propstat of its status: the protected 403, the others 424
  // when anything was refused, else the store's answer.
  std::string Protected, Others;
  std::vector<std::string> Seen;
  for (const TInstruction& I : Instructions) {
    const std::string Key = I.Change.Key;
    if (std::find(Seen.begin(), Seen.end(), Key) != Seen.end()) continue;
    Seen.push_back(Key);
    (I.Protected ? Protected : Others) += EmptyElement(I.Namespace, I.Name);
  }
  const std::string Href = S_ISDIR(St.st_mode) ? FolderHref(Below) : PercentEncodePath(Below);
  std::string Body = std::string(MultistatusOpen) + "<D:response><D:href>" + Href + "</D:href>" +
                     Propstat(Protected, 403, "<D:error><D:cannot-modify-protected-property/></D:error>") +
                     Propstat(Others, Refused ? 424 : Status) + "</D:response>" + MultistatusClose;
  AnswerMultistatus(Dav, [Body = std::move(Body)](const TPieceWriter& Write) { Write(Body); }, false);
}

void DeadPropertiesMoved(const std::string& From, const std::string& To) { DeadPropertyStore()->Moved(From, To); }
void DeadPropertiesCopied(const std::string& From, const std::string& To) { DeadPropertyStore()->Copied(From, To); }
void DeadPropertiesRemoved(const std::string& Path) { DeadPropertyStore()->Removed(Path); }
