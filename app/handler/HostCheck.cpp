/*
 * Lets a request through when its Host is answered, and otherwise fills in a refusal listing the
 * names that are.
 */
#include "HostCheck.h"

#include "IdHTTPHeaderInfo.h"
#include "WebText.h"
#include "SettingsKeys.h"

#include <algorithm>

bool AdmitHost(const THostCheck& Check, const std::vector<std::string>& Allowed, const TIdHTTPRequestInfo& ARequestInfo,
               TIdHTTPResponseInfo& AResponseInfo) {
  if (Check.Answers(ARequestInfo.Host, Allowed)) return true;
  std::vector<std::string> Names = Check.OwnNames();
  // Added through AddHostNameOnce, so a name both own and allowed is not listed twice.
  for (const std::string& Name : Allowed) AddHostNameOnce(Names, Name);
  std::string List;
  for (const std::string& Name : Names) List += (List.empty() ? "" : ", ") + Name;
  AResponseInfo.AssignStatus(421);
  AResponseInfo.ContentType = "text/html; charset=utf-8";
  // The Host text comes from the client, so it is escaped before entering the HTML.
  AResponseInfo.ContentText = FormatText(SMisdirectedPage, HtmlEscape(ARequestInfo.Host),
                                          HtmlEscape(List.empty() ? "ninguno" : List),
                                          settingskeys::AllowedHosts, settingskeys::OwnSection);
  AResponseInfo.AssignCloseConnection(true);
  return false;
}
