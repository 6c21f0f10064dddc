// LOCK and UNLOCK, the lock table, and the If header every write is checked against.
// Locks live in memory (LockTable): they end with the program and when the root changes.
// Connection threads; the table has its own lock.
#pragma once

#include <string>
#include <vector>

struct TDavRequest;

/// Takes a write lock (exclusive or shared, Depth 0 or infinity), or refreshes one (no body
/// and an If header naming its token). A name that does not exist becomes an empty file
/// (201), but a Mac's side files ("._NAME", ".DS_Store"), locked without being made. A lock
/// that conflicts: 423 with no-conflicting-lock; too many locks: 503 with Retry-After.
void ServeLock(TDavRequest& Dav);
/// Removes the lock of the Lock-Token header: 204; a token that is no lock of the target:
/// 409 with lock-token-matches-request-uri.
void ServeUnlock(TDavRequest& Dav);

/// Whether the request may change the resources at `Paths` (request paths below the root, as
/// the path gate gives them in TGatedPath::Below; a folder stands for everything below it):
/// true when none is locked, or the request's If header names the lock of each that is and
/// its conditions hold. Otherwise the answer is set (423 Locked, or 412 when an If condition
/// fails) and false. Every write method asks before it changes anything.
bool MayWrite(TDavRequest& Dav, const std::vector<std::string>& Paths);

/// After a write: the locks of what was deleted or moved away go (a MOVE's destination is
/// not locked by the source's locks).
void ForgetLocks(const std::string& Path);

/// The <D:activelock> elements of the locks on `Path` (a request path below the root; those
/// of folders above it with depth infinity included), each declaring the DAV: namespace
/// itself, for PROPFIND's lockdiscovery; empty when nothing locks it.
std::string LockDiscoveryXml(const std::string& Path);
