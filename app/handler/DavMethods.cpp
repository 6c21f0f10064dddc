#include "DavMethods.h"

#include "DavLocks.h"
#include "DavProps.h"
#include "DavTree.h"
#include "FileRequestHandler.h"
#include "IdGlobal.h"
#include "IdHTTPHeaderInfo.h"

#include <array>

namespace {

using TDavMethod = void (*)(TDavRequest&);

void ServeOptions(TDavRequest& Dav) {
  Dav.Response.AssignStatus(200);
  // Class 2: locks, which Finder and Windows need before they write.
  Dav.Response.CustomHeaders.SetHeaderValue("DAV", "1, 2");
  Dav.Response.CustomHeaders.SetHeaderValue("MS-Author-Via", "DAV");
  Dav.Response.CustomHeaders.SetHeaderValue("Allow", AllowedMethods(*Dav.Serving));
  Dav.Response.ContentLength = 0;
  Dav.Response.ContentType.clear();
}

struct TDavEntry {
  const char* Name;
  TDavMethod Serve;
  bool Writes;
};

constexpr std::array<TDavEntry, 9> Methods{{
    {"OPTIONS", ServeOptions, false},
    {"PROPFIND", ServePropfind, false},
    {"PROPPATCH", ServeProppatch, true},
    {"MKCOL", ServeMkcol, true},
    {"DELETE", ServeDelete, true},
    {"COPY", ServeCopy, true},
    {"MOVE", ServeMove, true},
    {"LOCK", ServeLock, true},
    {"UNLOCK", ServeUnlock, true},
}};

const TDavEntry* Find(std::string_view Method) {
  for (const TDavEntry& E : Methods)
    if (Method == E.Name) return &E;
  return nullptr;
}

} // namespace

bool OriginIsOurs(const TIdHTTPRequestInfo& ARequestInfo) {
  const std::string Origin = LowerCase(Trim(ARequestInfo.RawHeaders.HeaderValue("Origin")));
  if (Origin.empty()) return true;
  std::string_view Rest = Origin;
  if (Rest.starts_with("http://")) Rest.remove_prefix(7);
  else if (Rest.starts_with("https://")) Rest.remove_prefix(8);
  else return false;   // "null" (a sandboxed page, a file) and every other scheme
  // The page came from this very name: any other one, an IP address included, is a page of
  // another site that the visitor's browser would otherwise let write here.
  return !Rest.empty() && Rest == LowerCase(Trim(ARequestInfo.Host));
}

const std::string& TDavRequest::Body() const { return Request.FormParams; }

std::string TDavRequest::Header(std::string_view Name) const { return Request.RawHeaders.HeaderValue(Name); }

std::string AllowedMethods(const TServingOptions& Serving) {
  std::string Allowed = SAllowedMethods.Text() + ", OPTIONS, PROPFIND";
  if (Serving.AllowUploads || Serving.AllowWrites) Allowed += ", PUT";
  if (Serving.AllowWrites) Allowed += ", PROPPATCH, MKCOL, DELETE, COPY, MOVE, LOCK, UNLOCK";
  return Allowed;
}

std::vector<std::string_view> DavMethodNames() {
  std::vector<std::string_view> Names;
  for (const TDavEntry& E : Methods) Names.emplace_back(E.Name);
  return Names;
}

bool IsDavMethod(const TIdHTTPRequestInfo& ARequestInfo) { return Find(ARequestInfo.Command) != nullptr; }

bool IsDavWrite(std::string_view Method) {
  const TDavEntry* E = Find(Method);
  return E && E->Writes;
}

void AnswerDavText(TIdHTTPResponseInfo& AResponseInfo, int Status, std::string_view Text) {
  AResponseInfo.AssignStatus(Status);
  AResponseInfo.ContentType = "text/plain; charset=utf-8";
  AResponseInfo.ContentText = std::string(Text) + "\n";
}

void ServeDavRequest(TServerState& State, TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                     TIdHTTPResponseInfo& AResponseInfo) {
  const TDavEntry* Entry = Find(ARequestInfo.Command);
  if (!Entry) {
    AResponseInfo.AssignStatus(501);
    AResponseInfo.ContentLength = 0;
    return;
  }
  // Long values (Allow, Lock-Token, Destination-like URLs) on one line: file managers refuse
  // folded lines.
  AResponseInfo.CustomHeaders.FoldOnWrite = false;
  AddRequestHistory(State, ARequestInfo);
  if (!AdmitRequest(State, ARequestInfo, AResponseInfo)) return;

  // Whether writes are answered at all is the check's too: a user's rules may give them.
  TDavRequest Dav{State, ARequestInfo, AResponseInfo, State.Serving(), State.RootFolder()};
  if (Entry->Writes && !OriginIsOurs(ARequestInfo)) {
    AnswerDavText(AResponseInfo, 403, "Una página de otro sitio no puede modificar esta carpeta.");
    return;
  }
  if (Dav.Root.empty()) {
    AnswerDavText(AResponseInfo, 404, "No hay carpeta compartida.");
    return;
  }
  Entry->Serve(Dav);
}
