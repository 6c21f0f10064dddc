// The HTML page listing a folder below the root, when the listing choice is on: made for
// phones and desktops alike, and written in pieces so its memory never follows the folder.
// Plain functions; any thread.
#pragma once

#include "IdGlobal.h"
#include "WebText.h"
#include "OwnedFd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

inline const TResourceString SListingTitle{"SListingTitle", "Índice de %s"};

/// The order people expect of names: letters without regard to case or accents (an accent
/// only breaks a tie), runs of digits by their value ("file2" before "file10"). <0, 0, >0.
int NaturalCompare(std::string_view A, std::string_view B);

/// "512 B", "1,5 KB", "12 MB", "3,2 GB": decimal comma, one decimal below ten.
std::string HumanSize(int64_t Bytes);

/// The line above a listing: "3 carpetas, 41 archivos", "1 carpeta", "1 archivo"; a kind
/// the folder has none of is left out.
std::string ListingCounts(uint64_t Folders, uint64_t Files);

enum class TListingOrder { Name, Size, Date };
struct TListingSort {
  TListingOrder Order = TListingOrder::Name;
  /// Z to A, smallest first, oldest first.
  bool Reversed = false;
};
/// The order a listing query asks for: "orden=nombre|tamano|fecha" in their usual direction
/// (A to Z, largest first, newest first), the other way with "-asc" or "-desc" after the
/// word ("nombre-desc", "tamano-asc", "fecha-asc"); by name otherwise. The suffix says the
/// direction itself, so the address reads the same whatever the order's usual one is.
TListingSort ListingSortFrom(std::string_view Query);
TListingOrder ListingOrderFrom(std::string_view Query);

struct TListingOptions {
  TListingOrder Order = TListingOrder::Name;
  /// The order the other way; folders still come first.
  bool Reversed = false;
  /// The page carries the control that sends files with PUT to this folder.
  bool Uploads = false;
  /// The page carries the controls that make a folder, rename and delete (MKCOL, MOVE and
  /// DELETE to this server), and says why the server refused one.
  bool Writes = false;
  /// Entries kept and shown at most; the page says how many more there are.
  size_t MaxEntries = 10000;
  /// Names that begin with a dot are listed too (the serving option).
  bool ShowHidden = false;
  /// Files left out besides hidden ones (given the entry's status, links followed).
  std::function<bool(const struct stat&)> Leave;
  /// Where the breadcrumbs begin ("Inicio"): a prefix of the document ending with "/".
  std::string Top = "/";
  /// The folder's entries, their order and the .zip are shown; without, only the upload control.
  bool Entries = true;
};

/// `Folder` (a folder on disk) opened for its listing, so that a folder that cannot be read
/// is known before the answer is chosen. Raises EFOpenError naming `Shown` (the request's
/// path), made safe for a page: never where the folder lies on disk.
TFd OpenListedFolder(const std::string& Folder, const std::string& Shown);

/// Reads the folder opened by OpenListedFolder (closed at the end) and writes its page for
/// the request path `Document` through `Send`, in pieces of a few tens of KiB: breadcrumbs,
/// sort links, the link to the folder as a .zip (with Uploads the file control, with Writes
/// "Nueva carpeta" and a menu on each row), then sub-folders before files in the chosen
/// order. Names starting with "." are listed only with ShowHidden. Links are relative to
/// `Document`, which the page names as its base. The whole folder is read before anything
/// is sent; a failure to read it raises EFOpenError as OpenListedFolder does.
void WriteFolderListing(TFd Folder, const std::string& Document, const TListingOptions& Options,
                        const std::function<void(std::string_view)>& Send);
/// The same, opening `Folder` first.
void WriteFolderListing(const std::string& Folder, const std::string& Document, const TListingOptions& Options,
                        const std::function<void(std::string_view)>& Send);

/// The same page as one string.
std::string FolderListingPage(const std::string& Folder, const std::string& Document,
                              const TListingOptions& Options = {});

/// The listing's style sheet, its class of a file's row (the icon; 0 for the plain one) and
/// its date of a row, for pages that look like it.
std::string_view ListingStyle();
char ListingFileKind(std::string_view Name);
std::string ListingDate(int64_t Seconds);
