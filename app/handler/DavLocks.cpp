#include "DavLocks.h"

#include "DavMethods.h"

void ServeLock(TDavRequest& Dav) { AnswerDavText(Dav.Response, 501, "Todavía no."); }
void ServeUnlock(TDavRequest& Dav) { AnswerDavText(Dav.Response, 501, "Todavía no."); }

bool MayWrite(TDavRequest&, const std::vector<std::string>&) { return true; }
void ForgetLocks(const std::string&) {}
std::string LockDiscoveryXml(const std::string&) { return {}; }
