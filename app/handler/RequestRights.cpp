/*
 * Decides whether a request may go on, and sets the refusal when it may not. The path through it
 * runs from the method to the right it needs, then to the server-wide switches for requests
 * without credentials, then to the credential check, and last to the user's own folder rules.
 * Those rules are matched against a place with its links followed, so a right depends on where a
 * file really lies and not on the address used to reach it. The folder page asks the same rules
 * without setting an answer, while a share link is judged by its method alone.
 */
#include "RequestRights.h"

#include "DavDestination.h"
#include "FileRequestHandler.h"
#include "IdHTTPHeaderInfo.h"
#include "PathGate.h"
#include "ServerState.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

/// The methods that make, remove or rename the entry their path names.
bool TouchesEntry(std::string_view Method) {
  return Method == "PUT" || Method == "POST" || Method == "MKCOL" || Method == "DELETE" || Method == "MOVE" ||
         Method == "COPY";
}

/// `Real` below `RealRoot`, both without links; nullopt when outside.
std::optional<std::string> Below(const std::string& RealRoot, std::string Real) {
  while (Real.size() > 1 && Real.back() == '/') Real.pop_back();
  // Matching ends at a whole part: below the root /srv/a, the path /srv/ab/x counts as outside.
  if (!PathWithin(RealRoot, Real)) return std::nullopt;
  if (Real == RealRoot) return std::string("/");
  // Cutting the root's length keeps the "/" after it: /srv/share/a/b below /srv/share becomes
  // /a/b. For the root "/" the same cut would take the leading "/" away.
  return RealRoot == "/" ? Real : Real.substr(RealRoot.size());
}

/// A user's right over every place the request touches: the least of them.
TRight RightOver(const std::vector<TFolderRule>& Rules, const std::string& Root, const std::string& Method,
                 std::string_view Document, const TServerState& State, const TIdHTTPRequestInfo& ARequestInfo) {
  // Dereferenced unchecked: the caller must already have refused a method that has no right.
  const TRight Needs = *RightFor(Method);
  const bool Entry = TouchesEntry(Method);
  auto At = [&](std::string_view Document, bool AsEntry) {
    std::optional<std::string> Place = RulePlace(Root, Document, AsEntry);
    // A document without a place counts as no right there, so a refused path or a link out of the
    // root cannot pass.
    return Place ? TAccessRules::RightAt(Rules, *Place, AsEntry) : TRight::None;
  };
  // A COPY reads its source; a MOVE removes it.
  TRight Held = At(Document, Entry && Method != "COPY");
  // Reading the source is enough for a COPY, so Held is raised to what the method needs and the
  // minimum below is then decided by the destination.
  if (Method == "COPY") Held = Held >= TRight::Read ? Needs : TRight::None;
  if (Method == "MOVE" || Method == "COPY") {
    const auto& Headers = ARequestInfo.RawHeaders;
    const TDavDestination Destination =
        ParseDestination(Headers.HeaderValue("Destination"), Headers.HeaderValue("Host"),
                         [&State](std::string_view Host) { return State.AnswersHostName(Host); });
    // Read as the method reads it: one that is no place of ours is refused there (400, 502).
    if (Destination.Refusal == 0) Held = std::min(Held, At(Destination.Document, true));
  }
  return Held;
}

void AnswerNoRight(TIdHTTPResponseInfo& AResponseInfo) {
  AResponseInfo.AssignStatus(403);
  AResponseInfo.ContentType = "text/html; charset=utf-8";
  AResponseInfo.ContentText = SNoRightPage.Text();
}

} // namespace

std::optional<std::string> RulePlace(const std::string& Root, std::string_view Document, bool Entry) {
  if (Root.empty()) return std::nullopt;
  // Gated as a read even for writes, since that works on the text alone and opens no folder.
  // Hidden parts are let through so that they get a place too.
  const TGatedPath Gated = GatePath(Root, Document, TPathUse::Read, /*ServeHidden=*/true);
  if (!Gated) return std::nullopt;
  std::error_code Ec;
  // The root's own links are resolved as well; otherwise a root that is itself a link would never
  // match the resolved paths below it.
  const std::string RealRoot = fs::canonical(Root, Ec).string();
  if (Ec) return std::nullopt;
  if (Gated.Below == "/") return std::string("/");
  // The leading "/" has to go: joining an absolute path with fs::path's "/" would discard Root.
  fs::path Path = fs::path(Root) / Gated.Below.substr(1);
  std::optional<std::string> Place;
  if (Entry) {
    // Only the parent is resolved: deleting /docs/l, a link to /private, is judged at /docs/l. The
    // weak form accepts parts that do not exist yet.
    const fs::path Folder = fs::weakly_canonical(Path.parent_path(), Ec);
    if (Ec) return std::nullopt;
    Place = Below(RealRoot, (Folder / Path.filename()).string());
  } else {
    // Here the last part is followed too, so reading that same /docs/l is judged at /private.
    const fs::path Real = fs::weakly_canonical(Path, Ec);
    if (Ec) return std::nullopt;
    Place = Below(RealRoot, Real.string());
  }
  return Place;
}

bool AdmitLinkRequest(bool UploadOnly, const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
  const std::string Method = UpperCase(Trim(ARequestInfo.Command));
  const TRight Gives = UploadOnly ? TRight::Upload : TRight::Read;
  const std::optional<TRight> Needs = RightFor(Method);
  // Checked besides the right: a method needing no more than the link gives is still refused
  // unless it is listed here.
  const bool Answered = Method == "GET" || Method == "HEAD" || (UploadOnly && Method == "PUT");
  if (Needs && *Needs <= Gives && Answered) return true;
  AResponseInfo.AssignStatus(405);
  AResponseInfo.CustomHeaders.SetHeaderValue("Allow", UploadOnly ? "GET, HEAD, PUT" : "GET, HEAD");
  AResponseInfo.ContentLength = 0;
  return false;
}

TPageRights PageRights(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo, std::string_view Document) {
  const auto Serving = State.Serving();
  const TPageRights Switches{Serving->AllowUploads, Serving->AllowWrites};
  const auto Rules = State.Rules();
  if (Rules->Empty() || ARequestInfo.AuthUsername.empty()) return Switches;
  const std::vector<TFolderRule>* UserRules = Rules->Of(TUserTable::StoredName(ARequestInfo.AuthUsername));
  if (!UserRules) return Switches;
  if (CheckUser(State, ARequestInfo).Result != TUserTable::TCheckResult::Admitted) return Switches;
  const std::optional<std::string> Place = RulePlace(State.RootFolder(), Document, false);
  // Without a place the page offers neither uploads nor changes, instead of falling back to the
  // switches.
  const TRight Here = Place ? TAccessRules::RightAt(*UserRules, *Place, false) : TRight::None;
  return {Here >= TRight::Upload, Here >= TRight::Change};
}

TAdmission AdmitByRights(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo,
                         TIdHTTPResponseInfo& AResponseInfo) {
  return AdmitByRightsAs(State, ARequestInfo, AResponseInfo, UpperCase(Trim(ARequestInfo.Command)),
                         ARequestInfo.Document);
}

TAdmission AdmitByRightsAs(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo,
                           TIdHTTPResponseInfo& AResponseInfo, std::string_view MethodAs, std::string_view Document) {
  const std::string Method(MethodAs);
  const std::optional<TRight> Needs = RightFor(Method);
  // A method nobody was given a right for is done by nobody.
  if (!Needs) {
    AResponseInfo.AssignStatus(501);
    AResponseInfo.ContentLength = 0;
    return {};
  }
  const auto Serving = State.Serving();
  const bool Uploads = Serving->AllowUploads, Writes = Serving->AllowWrites;
  const TAccessMode Mode = State.AccessMode();
  auto Switches = [&](TAsk Ask) { return SwitchesAllow(Method, Ask, Uploads, Writes); };

  // Anyone, without credentials.
  if (Mode == TAccessMode::Open && Switches(TAsk::Plain)) return {true, Switches(TAsk::Replace), {}};
  if (Mode == TAccessMode::OpenRead && *Needs == TRight::Read) return {true, false, {}};

  const auto Rules = State.Rules();
  // Open to anyone and no user could do it either: the method is not answered now.
  if (Mode == TAccessMode::Open && !Rules->AnyGives(*Needs)) {
    AnswerNotAllowed(State, AResponseInfo);
    return {};
  }
  // Comes after the exits for open access, so there a client is not asked for credentials that
  // could not help.
  const TUserTable::TCheck Check = CheckUser(State, ARequestInfo);
  if (Check.Result != TUserTable::TCheckResult::Admitted) {
    AnswerCheck(Check, AResponseInfo);
    return {};
  }

  const std::string User = TUserTable::StoredName(ARequestInfo.AuthUsername);
  const std::vector<TFolderRule>* UserRules = Rules->Of(User);
  // A user without rules is held to the switches like anyone else, and so gets 405 here, not 403.
  if (!UserRules) {
    if (Switches(TAsk::Plain)) return {true, Switches(TAsk::Replace), User};
    AnswerNotAllowed(State, AResponseInfo);
    return {};
  }
  // No rule takes reading away (none gives less), so a read needs no place looked up.
  if (*Needs == TRight::Read) return {true, false, User};
  // The places are looked up once: replacing differs only in the right it needs there.
  const TRight Held = RightOver(*UserRules, State.RootFolder(), Method, Document, State, ARequestInfo);
  if (Held < *Needs) {
    AnswerNoRight(AResponseInfo);
    return {};
  }
  // A PUT may be admitted with less than replacing needs; Replace is then false. It stays false
  // for the other methods.
  return {true, Method == "PUT" && Held >= *RightFor(Method, TAsk::Replace), User};
}
