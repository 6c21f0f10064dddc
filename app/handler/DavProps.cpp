#include "DavProps.h"

#include "DavMethods.h"

void ServePropfind(TDavRequest& Dav) { AnswerDavText(Dav.Response, 501, "Todavía no."); }
void ServeProppatch(TDavRequest& Dav) { AnswerDavText(Dav.Response, 501, "Todavía no."); }

void DeadPropertiesMoved(const std::string&, const std::string&) {}
void DeadPropertiesCopied(const std::string&, const std::string&) {}
void DeadPropertiesRemoved(const std::string&) {}
