// The methods that change the share's tree: MKCOL, DELETE, COPY and MOVE, each through the
// path gate, never reaching the program's own files or hidden paths, never through a link
// out of the root. Plain functions over TDavRequest; connection threads.
#pragma once

#include <cstddef>

struct TDavRequest;

/// The members one DELETE, COPY or MOVE walks, counted before anything changes: past it the
/// request is refused whole (403), so a request's work stays bounded.
inline constexpr size_t TreeWalkLimit = 100000;
/// The levels of folders below the named one that a walk enters (each holds a folder open).
inline constexpr int TreeDepthLimit = 64;

/// Folders that hold hidden files (.git, .ssh) or the program's own files are never deleted
/// or copied, and never replaced by a COPY or MOVE; a MOVE within one file system renames a
/// folder with its hidden files, never one that holds the program's own files.

/// 201, 405 when the name exists, 409 when its folder does not, 415 with a body.
void ServeMkcol(TDavRequest& Dav);
/// 204; 207 naming the members that could not go, the rest gone; the root never.
void ServeDelete(TDavRequest& Dav);
/// COPY and MOVE to a Destination of this server below the root: 201 new, 204 replaced
/// (Overwrite T), 412 with Overwrite F; a copy is staged under a hidden name and put in place
/// whole, a move within a file system is one rename.
void ServeCopy(TDavRequest& Dav);
void ServeMove(TDavRequest& Dav);
