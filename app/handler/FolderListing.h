// The HTML page listing a folder below the root, when the listing choice is on.
// Plain functions; any thread.
#pragma once

#include "IdGlobal.h"

#include <string>
#include <string_view>

inline const TResourceString SListingTitle{"SListingTitle", "Indice de %s"};

/// Text safe inside HTML text and attribute values: & < > " ' escaped.
std::string HtmlEscape(std::string_view Text);
/// Every byte but unreserved ones and "/" as %XX, for a link's path.
std::string PercentEncodePath(std::string_view Path);

/// The listing of `Folder` (a folder on disk) shown for the request path `Document`:
/// sub-folders first, then files, each sorted by name, with a link to the parent folder
/// unless `Document` is the root. Links are absolute paths below `Document`.
std::string FolderListingPage(const std::string& Folder, const std::string& Document);
