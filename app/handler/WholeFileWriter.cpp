/*
 * Writes a file out of sight in its target folder and gives it its name only at the end. Create or
 * Adopt supplies the file, Write fills it, and Publish or PublishOver links it into the folder.
 * HiddenName decides the way: empty means the file is reached through its descriptor, otherwise
 * through that name, which must be removed once the real one exists.
 */
#include "WholeFileWriter.h"

#include "IdGlobal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

TWholeFileWriter::TWholeFileWriter(TFd AFolder, std::string AShownName)
    : Folder(std::move(AFolder)), ShownName(std::move(AShownName)) {}

TWholeFileWriter::~TWholeFileWriter() { Discard(); }

bool TWholeFileWriter::Create() {
  Discard();
  File = TFd(::openat(Folder.Fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (File.Fd >= 0) return true;
  // A hidden name is never listed or served; it goes again unless the file is published.
  std::random_device Random;
  for (int Try = 0; Try < 16; ++Try) {
    char Temp[48];
    std::snprintf(Temp, sizeof Temp, ".tarvelo-subida-%08x%08x", Random(), Random());
    File = TFd(::openat(Folder.Fd, Temp, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (File.Fd >= 0) {
      HiddenName = Temp;
      return true;
    }
    // Only a name already taken is worth another try; any other error would come back with the
    // next name too.
    if (errno != EEXIST) break;
  }
  return false;
}

void TWholeFileWriter::Write(const void* Buffer, int64_t Count) {
  auto* P = static_cast<const char*>(Buffer);
  while (Count > 0) {
    ssize_t N = ::write(File.Fd, P, size_t(std::min<int64_t>(Count, INT_MAX)));
    if (N < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as a full disk instead of looping
    // forever.
    if (N <= 0) throw EFOpenError(ShownName, N < 0 ? errno : ENOSPC);
    P += N;
    Count -= N;
    Size += N;
  }
}

void TWholeFileWriter::Discard() {
  // Closing and unlinking may change errno, which a caller may still need to read for the failure
  // that led here.
  const int Saved = errno;
  if (File.Fd >= 0) ::close(File.Release());
  if (!HiddenName.empty()) ::unlinkat(Folder.Fd, HiddenName.c_str(), 0);
  HiddenName.clear();
  errno = Saved;
}

void TWholeFileWriter::Adopt(TFd AFile) {
  Discard();
  File = std::move(AFile);
  struct stat St {};
  // Written then includes the bytes the adopted file already had.
  Size = ::fstat(File.Fd, &St) == 0 ? int64_t(St.st_size) : 0;
}

int TWholeFileWriter::LinkAs(const std::string& Name) const {
  if (!HiddenName.empty()) return ::linkat(Folder.Fd, HiddenName.c_str(), Folder.Fd, Name.c_str(), 0);
  // An unnamed file can be linked only through its descriptor's entry in /proc; AT_SYMLINK_FOLLOW
  // makes the link go to the file behind that entry, not to the entry itself.
  const std::string Proc = "/proc/self/fd/" + std::to_string(File.Fd);
  return ::linkat(AT_FDCWD, Proc.c_str(), Folder.Fd, Name.c_str(), AT_SYMLINK_FOLLOW);
}

std::string TWholeFileWriter::HiddenLink() {
  if (!HiddenName.empty()) return HiddenName;
  std::random_device Random;
  for (int Try = 0; Try < 16; ++Try) {
    char Temp[48];
    std::snprintf(Temp, sizeof Temp, ".tarvelo-subida-%08x%08x", Random(), Random());
    if (LinkAs(Temp) == 0) {
      HiddenName = Temp;   // goes again with Discard unless the rename takes it
      return HiddenName;
    }
    if (errno != EEXIST) break;
  }
  return {};
}

// The plain link comes first, as it can never replace anything; only when it finds the name taken,
// and replacing is allowed, does the rename follow.
bool TWholeFileWriter::PublishOver(const std::string& Name, bool MayReplace, bool& Replaced) {
  Replaced = false;
  if (LinkAs(Name) == 0) {
    if (!HiddenName.empty()) ::unlinkat(Folder.Fd, HiddenName.c_str(), 0);
    HiddenName.clear();
    return true;
  }
  if (errno != EEXIST || !MayReplace) return false;
  // A rename over the old entry is the one step: a reader opens the old file or the new one.
  const std::string Temp = HiddenLink();
  if (Temp.empty()) return false;
  // On failure HiddenName stays set, so Discard still removes the hidden link.
  if (::renameat(Folder.Fd, Temp.c_str(), Folder.Fd, Name.c_str()) != 0) return false;
  HiddenName.clear();
  Replaced = true;
  return true;
}

std::string TWholeFileWriter::Publish(const std::function<std::string(int)>& Candidate,
                                      const std::function<bool(const std::string&)>& Skip) {
  const std::string Proc = "/proc/self/fd/" + std::to_string(File.Fd);
  // Linking fails on an existing name, so checking and taking a name are one step. Names refused
  // by Skip use up tries as well.
  for (int N = 0; N < 1000; ++N) {
    const std::string Name = Candidate(N);
    if (Skip && Skip(Name)) continue;
    const int Rc = HiddenName.empty()
                       ? ::linkat(AT_FDCWD, Proc.c_str(), Folder.Fd, Name.c_str(), AT_SYMLINK_FOLLOW)
                       : ::linkat(Folder.Fd, HiddenName.c_str(), Folder.Fd, Name.c_str(), 0);
    if (Rc == 0) {
      // Named now: the hidden name is no longer ours to remove with the file, only as a name.
      if (!HiddenName.empty()) ::unlinkat(Folder.Fd, HiddenName.c_str(), 0);
      HiddenName.clear();
      return Name;
    }
    if (errno != EEXIST) return {};
  }
  // Set by hand, since Skip may have refused the last names without any system call failing.
  errno = EEXIST;
  return {};
}
