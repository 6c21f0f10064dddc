#include "HostCheck.h"

#include "IdHTTPHeaderInfo.h"
#include "SettingsKeys.h"

#include <algorithm>

namespace {

std::string EscapeHtml(std::string_view Text) {
  std::string Out;
  for (char C : Text) {
    switch (C) {
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '&': Out += "&amp;"; break;
      case '"': Out += "&quot;"; break;
      case '\'': Out += "&#39;"; break;
      default: Out += C;
    }
  }
  return Out;
}


} // namespace

bool AdmitHost(const THostCheck& Check, const std::vector<std::string>& Allowed, const TIdHTTPRequestInfo& ARequestInfo,
               TIdHTTPResponseInfo& AResponseInfo) {
  if (Check.Answers(ARequestInfo.Host, Allowed)) return true;
  std::vector<std::string> Names = Check.OwnNames();
  for (const std::string& Name : Allowed) AddHostNameOnce(Names, Name);
  std::string List;
  for (const std::string& Name : Names) List += (List.empty() ? "" : ", ") + Name;
  AResponseInfo.AssignStatus(421);
  AResponseInfo.ContentType = "text/html; charset=utf-8";
  AResponseInfo.ContentText = FormatText(SMisdirectedPage, EscapeHtml(ARequestInfo.Host),
                                          EscapeHtml(List.empty() ? "ninguno" : List),
                                          settingskeys::AllowedHosts, settingskeys::OwnSection);
  AResponseInfo.AssignCloseConnection(true);
  return false;
}
