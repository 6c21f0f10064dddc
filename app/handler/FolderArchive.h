// A folder below the root as a .zip archive, made while it is sent: memory stays the same
// whatever the folder holds. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

/// Writes `Folder` and everything below it as a zip archive (stored, names flagged UTF-8 where
/// they are and as their bytes on disk where not, ZIP64 where sizes or counts need it)
/// through `Send`, piece by piece. Names inside start below `Folder`.
/// Names starting with "." (unless `ShowHidden`) and files for which `Leave` says so are left
/// out; links are followed
/// only to what lies within `Root` (the real path), and a folder reached again through a link
/// is not entered twice. When `Send` throws, the work stops and the exception goes on.
void WriteFolderArchive(const std::string& Root, const std::string& Folder,
                        const std::function<bool(const struct stat&)>& Leave,
                        const std::function<void(const void* Bytes, size_t Count)>& Send,
                        bool ShowHidden = false);

/// The length in bytes WriteFolderArchive would write with these arguments, were nothing to
/// change meanwhile: the same walk, with no file read.
uint64_t FolderArchiveSize(const std::string& Root, const std::string& Folder,
                           const std::function<bool(const struct stat&)>& Leave, bool ShowHidden = false);

/// The same for only the members `Chosen` of `Folder` (names of entries directly in it, no
/// "/"), in their order: a chosen folder goes in with all below it, and a chosen name that
/// is hidden, protected, gone or a link out of `Root` is left out, as in the whole walk.
void WriteChosenArchive(const std::string& Root, const std::string& Folder, const std::vector<std::string>& Chosen,
                        const std::function<bool(const struct stat&)>& Leave,
                        const std::function<void(const void* Bytes, size_t Count)>& Send, bool ShowHidden = false);
uint64_t ChosenArchiveSize(const std::string& Root, const std::string& Folder, const std::vector<std::string>& Chosen,
                           const std::function<bool(const struct stat&)>& Leave, bool ShowHidden = false);

/// The Content-Disposition value for an archive of the folder named `Name`: a plain-ASCII
/// filename for old clients and the exact UTF-8 name as filename*.
std::string ArchiveDisposition(std::string_view Name);
