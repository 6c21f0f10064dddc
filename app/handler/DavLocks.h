// LOCK and UNLOCK, the lock table, and the If header every write is checked against.
// Connection threads; the table has its own lock.
#pragma once

#include <string>
#include <vector>

struct TDavRequest;

void ServeLock(TDavRequest& Dav);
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

/// The active locks on the resource at `Path` (a request path below the root, as in
/// MayWrite) as the content of its lockdiscovery property: zero or more <D:activelock>
/// elements, the "D" prefix bound to "DAV:"; empty when none is locked.
std::string LockDiscoveryXml(const std::string& Path);
