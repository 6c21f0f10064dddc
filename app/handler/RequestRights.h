// The one check of who may do what with a request: the subject (a user of the table or
// anyone), the right its method needs (the table in AccessRights.h), and the places it
// touches as the path gate finds them (its target, and a MOVE's or COPY's Destination).
// Every door (GET and HEAD, the file-manager methods, the upload door) asks here. Plain
// functions; connection threads, several at once.
#pragma once

#include "AccessRights.h"
#include "IdGlobal.h"

#include <optional>
#include <string>
#include <string_view>

class TServerState;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

inline const TResourceString SNoRightPage{"SNoRightPage",
  "<html><body><b>Error 403</b><br>No tiene permiso para hacer esto en esta carpeta.</body></html>"};

/// What the check let through.
struct TAdmission {
  bool Admitted = false;
  /// A PUT may take the place of a file of its name; otherwise it gets a name of its own.
  bool Replace = false;
  /// The user whose credentials were checked, as the table stores the name; empty for anyone.
  std::string User;
};

/// The request's right decided and, when it lacks it, the answer set: 401 with the realm
/// (no credentials or wrong ones where a user could have it; 429 or 503 from a busy or
/// throttled check), 405 naming what is answered when no rule speaks for the subject and
/// the switches do not give it (as before there were rights), 403 with a short page when
/// the user's rules do not give it here. While the server stops it throws EIdClosedSocket.
TAdmission AdmitByRights(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo,
                         TIdHTTPResponseInfo& AResponseInfo);
/// The same check for a request that does what `Method` does to `Document`: each piece of a
/// resumable upload is a PUT into the folder it was made for, whatever its own method and
/// address. A method of no row is refused with 501.
TAdmission AdmitByRightsAs(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo,
                           TIdHTTPResponseInfo& AResponseInfo, std::string_view Method, std::string_view Document);

/// A share link as a subject: below its path it has the right its kind gives (a read-only link
/// reads, an upload-only one adds files; its page lists nothing), decided by the same table,
/// and only for the methods a link's door answers (GET and HEAD, and PUT for an upload-only
/// one). Otherwise 405 naming those, and false.
bool AdmitLinkRequest(bool UploadOnly, const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo);

/// What the folder page offers the request's subject in `Document`'s folder: the switches'
/// choice for anyone and for users without rules (as before there were rights), the user's
/// rules for a user with them (credentials checked as the page is made; a failed check
/// shows the switches' choice). Never more than the check then lets through.
struct TPageRights {
  bool Uploads = false;
  bool Writes = false;
};
TPageRights PageRights(TServerState& State, const TIdHTTPRequestInfo& ARequestInfo, std::string_view Document);

/// Where a document lies below the root as rules see it ("/" for the root): the path gate's
/// reading, its links followed (for `Entry`, those of its folder only: the entry itself is
/// what changes). Nullopt when the gate refuses it or a link leads out of the root.
std::optional<std::string> RulePlace(const std::string& Root, std::string_view Document, bool Entry);
