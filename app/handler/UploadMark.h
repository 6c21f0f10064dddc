// The mark a file gets when it arrives by upload, read again when it is served: pages from
// an upload never run script on the share's origin. Plain functions; any thread.
#pragma once

/// Marks the open file as uploaded; false with errno set (ENOTSUP and the like where the
/// file system keeps no user attributes).
bool MarkAsUploaded(int Fd);

/// Whether the open file arrived by upload: it carries the mark an upload gets before it
/// has a name, wherever the owner moved or renamed it since.
bool ArrivedByUpload(int Fd);
