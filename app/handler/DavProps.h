// PROPFIND and PROPPATCH: the properties of the files and folders of the share as a file
// manager reads them (live ones from the file system) and sets them (dead ones, kept outside
// the share). Plain functions over TDavRequest; connection threads.
#pragma once

#include <string>

struct TDavRequest;

/// 207 with the properties asked for (allprop, propname or named ones) of the target and,
/// with Depth 1 and the listing on, its members.
void ServePropfind(TDavRequest& Dav);
/// Sets and removes dead properties; live ones are protected (403 in the propstat).
void ServeProppatch(TDavRequest& Dav);

/// The dead properties follow the resources they belong to: `From` and `To` are real paths
/// on disk (files or folders, everything below a folder included), called after the change.
void DeadPropertiesMoved(const std::string& From, const std::string& To);
void DeadPropertiesCopied(const std::string& From, const std::string& To);
void DeadPropertiesRemoved(const std::string& Path);
