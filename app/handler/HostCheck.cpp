#include "HostCheck.h"

#include "IdHTTPHeaderInfo.h"
#include "WebText.h"
#include "SettingsKeys.h"
#include "TlsContext.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <unistd.h>

namespace {

bool IsLocalhost(std::string_view Name) { return Name == "localhost" || Name.ends_with(".localhost"); }

/// Whether `Name` is the certificate's `Pattern`: equal, or "*.rest" and Name one label
/// before "rest".
bool MatchesName(std::string_view Pattern, std::string_view Name) {
  if (Pattern == Name) return true;
  if (!Pattern.starts_with("*.")) return false;
  const size_t Dot = Name.find('.');
  return Dot != std::string_view::npos && Dot > 0 && Name.substr(Dot + 1) == Pattern.substr(2);
}

} // namespace

THostCheck::THostCheck(std::vector<std::string> OwnNames) {
  for (const std::string& Text : OwnNames) {
    // The certificate's wildcard is taken as it stands: "*" is no label of a Host.
    if (Text.starts_with("*.")) {
      if (auto Rest = HostNameOf(Text.substr(2)); Rest && !Rest->empty()) AddHostNameOnce(Own, "*." + *Rest);
    } else if (auto Name = HostNameOf(Text); Name) {
      AddHostNameOnce(Own, *Name);
    }
  }
}

THostCheck THostCheck::ForThisMachine(const TTlsContext* Tls) {
  std::vector<std::string> Names;
  char Buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(Buffer, sizeof Buffer - 1) == 0 && Buffer[0]) {
    const std::string Full = Buffer;
    const std::string First = Full.substr(0, Full.find('.'));
    // mDNS answers the first label under .local, whatever the full name is.
    for (const std::string& Name : {Full, First, First + ".local"}) Names.push_back(Name);
  }
  if (Tls)
    for (const std::string& Name : Tls->HostNames()) Names.push_back(Name);
  return THostCheck(std::move(Names));
}

bool THostCheck::Answers(std::string_view Value, const std::vector<std::string>& Allowed) const {
  const std::optional<std::string> Name = HostNameOf(Value);
  if (!Name) return false;
  if (Name->empty() || Name->front() == '[' || IsIpLiteral(*Name) || IsLocalhost(*Name)) return true;
  for (const std::string& Pattern : Own)
    if (MatchesName(Pattern, *Name)) return true;
  return std::find(Allowed.begin(), Allowed.end(), *Name) != Allowed.end();
}

bool AdmitHost(const THostCheck& Check, const std::vector<std::string>& Allowed, const TIdHTTPRequestInfo& ARequestInfo,
               TIdHTTPResponseInfo& AResponseInfo) {
  if (Check.Answers(ARequestInfo.Host, Allowed)) return true;
  std::vector<std::string> Names = Check.OwnNames();
  for (const std::string& Name : Allowed) AddHostNameOnce(Names, Name);
  std::string List;
  for (const std::string& Name : Names) List += (List.empty() ? "" : ", ") + Name;
  AResponseInfo.AssignStatus(421);
  AResponseInfo.ContentType = "text/html; charset=utf-8";
  AResponseInfo.ContentText = FormatText(SMisdirectedPage, HtmlEscape(ARequestInfo.Host),
                                          HtmlEscape(List.empty() ? "ninguno" : List),
                                          settingskeys::AllowedHosts, settingskeys::OwnSection);
  AResponseInfo.AssignCloseConnection(true);
  return false;
}
