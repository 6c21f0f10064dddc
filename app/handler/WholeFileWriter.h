// A new file in the share, written whole before anybody can see it: made without a name in
// its folder, or under a hidden name that goes again, and named only once it is complete,
// never over a file that exists, or over it in one step (PublishOver). Every write into the share makes its file through it, so a
// cut or refused write leaves nothing and replaces nothing. One connection thread at a time.
#pragma once

#include "OwnedFd.h"

#include <cstdint>
#include <functional>
#include <string>

class TWholeFileWriter {
public:
  /// `AFolder` is the open folder the file goes into (from the path gate); `AShownName` names
  /// the file in the errors a write raises.
  TWholeFileWriter(TFd AFolder, std::string AShownName);
  /// A file never named is gone with its writer.
  ~TWholeFileWriter();
  TWholeFileWriter(const TWholeFileWriter&) = delete;
  TWholeFileWriter& operator=(const TWholeFileWriter&) = delete;

  /// Makes the file: unnamed (O_TMPFILE), or where the file system has no unnamed files
  /// under a hidden name of its own. False with errno set when it cannot.
  bool Create();
  /// Takes `AFile`, a whole file written elsewhere on the folder's file system, as the file to
  /// name, in place of making one; its own name elsewhere stays until its owner removes it.
  void Adopt(TFd AFile);
  /// The new file's descriptor while it is open, else -1 (to mark it, say).
  int Handle() const { return File.Fd; }
  /// Appends all of `Count` bytes; raises EFOpenError with the write's reason (ENOSPC for a
  /// write that makes no progress).
  void Write(const void* Buffer, int64_t Count);
  int64_t Written() const { return Size; }
  /// Forgets the file at once: closed, and its hidden name, if any, removed.
  void Discard();

  /// Names the file: the first of Candidate(0), Candidate(1), ... (up to 1,000) for which
  /// `Skip` says no and that no entry of the folder has, even one made meanwhile (links are
  /// made, never renamed over). The name given, or empty with errno set when none was free
  /// or the folder refused.
  std::string Publish(const std::function<std::string(int)>& Candidate,
                      const std::function<bool(const std::string&)>& Skip);

  /// Names the file `Name`, and where an entry has that name already (a file or a link,
  /// never a folder) puts it in that entry's place in one step, only with `MayReplace`: until
  /// then the name shows the old file whole, and a writer that never gets here changes
  /// nothing. `Replaced` says whether an entry was there. False with errno set (EEXIST
  /// without `MayReplace`, EISDIR over a folder) and nothing changed otherwise.
  bool PublishOver(const std::string& Name, bool MayReplace, bool& Replaced);

  int FolderHandle() const { return Folder.Fd; }

private:
  /// A second name for the file, in its folder: -1 with errno set when the folder refused.
  int LinkAs(const std::string& Name) const;
  /// A hidden name made for the file (the one it has already where it was made so), or empty.
  std::string HiddenLink();

  TFd Folder;
  TFd File;
  std::string ShownName;
  std::string HiddenName;  // only where no unnamed file could be made
  int64_t Size = 0;
};
