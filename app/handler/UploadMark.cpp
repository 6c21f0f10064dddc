#include "UploadMark.h"

#include <sys/xattr.h>

namespace {

/// An attribute of the file itself, not a record kept beside the share: it goes with the
/// file when the owner renames or moves it (an uploaded "notes.txt" renamed to "notes.html"
/// is still the uploader's page), a plain copy made by the owner is the owner's file, and no
/// inode number of a deleted file can ever mark a new one.
constexpr const char* UploadMark = "user.tarvelo.subida";

} // namespace

bool MarkAsUploaded(int Fd) { return ::fsetxattr(Fd, UploadMark, "1", 1, 0) == 0; }

bool ArrivedByUpload(int Fd) {
  // Its size only: whatever value it holds, the mark is there.
  return ::fgetxattr(Fd, UploadMark, nullptr, 0) >= 0;
}
