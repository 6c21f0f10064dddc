#include "DavTree.h"

#include "DavMethods.h"

void ServeMkcol(TDavRequest& Dav) { AnswerDavText(Dav.Response, 501, "Todavía no."); }
void ServeDelete(TDavRequest& Dav) { AnswerDavText(Dav.Response, 501, "Todavía no."); }
void ServeCopy(TDavRequest& Dav) { AnswerDavText(Dav.Response, 501, "Todavía no."); }
void ServeMove(TDavRequest& Dav) { AnswerDavText(Dav.Response, 501, "Todavía no."); }
