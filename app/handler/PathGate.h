// The one gate between a request's target and the file system: every method turns the
// request's `Document` (percent-decoded once by the engine) into a checked path below the
// root here and nowhere else, so a rule about paths has one home. Plain functions; any thread.
// The program's own files are the other half of the gate: TServerState::IsProtected on the
// status of the file once it is open.
#pragma once

#include "OwnedFd.h"

#include <string>
#include <string_view>

/// Whether `Path` is `Root` or lies below it; both absolute and normal, neither with a
/// trailing "/" (but the root "/" itself).
inline bool PathWithin(std::string_view Root, std::string_view Path) {
  return Root == "/" || Path == Root ||
         (Path.starts_with(Root) && Path.size() > Root.size() && Path[Root.size()] == '/');
}

/// What a method does with the path it names.
enum class TPathUse {
  /// Reads a file or a folder (GET, HEAD, the listing, the .zip, later PROPFIND).
  Read,
  /// Makes a new file under the last part's name (PUT).
  WriteFile,
  /// Makes a folder, or moves or removes an entry (later MKCOL, MOVE, DELETE); a trailing
  /// "/" is allowed.
  WriteEntry,
};

/// Why the gate refused: the caller answers 404 or 400.
enum class TPathRefusal { None, Missing, BadName };

struct TGatedPath {
  TPathRefusal Refusal = TPathRefusal::Missing;
  /// On disk: the root and the parts, lexically normal, with a trailing "/" when the request
  /// named a folder; below the root whatever the text said.
  std::string Path;
  /// The same below the root, beginning with "/" ("/" for the root itself), without a
  /// trailing "/".
  std::string Below;
  /// Writes only: the last part, the name to make or change, and its folder, opened by its
  /// real path after that path was found within the real root (links out of it refused).
  std::string Name;
  TFd Folder;
  std::string RealFolder;

  explicit operator bool() const { return Refusal == TPathRefusal::None; }
};

/// `Root` absolute and normal without a trailing "/" (NormalRootPath); empty serves nothing.
/// Reads: NUL, a ".." above the root and, unless `ServeHidden`, any part that begins with a
/// dot ("/.well-known/" excepted as the first part) are Missing; "." and ".." are resolved on
/// the text. Writes: any part that begins with a dot (".", ".." and ".well-known" included),
/// a NUL, a last part that is no acceptable name (UploadNameAllowed), or a folder whose real
/// path below the real root holds such a part (a link to .ssh) are BadName, whatever
/// `ServeHidden` says; a folder that is missing or reached by a link out of the real root is
/// Missing.
TGatedPath GatePath(std::string_view Root, std::string_view Document, TPathUse Use, bool ServeHidden);

/// The files a Mac leaves beside those it copies ("._NAME", ".DS_Store"): hidden, so never
/// stored, but answered so that Finder does not stop a copy.
bool IsFinderSideFile(std::string_view Name);

/// A name a client may give a new file or folder: not empty, at most NAME_MAX bytes, no dot
/// first, no "..", no "/", no control character (a line break breaks the owner's scripts and
/// listings) and no bidirectional control (U+202A..U+202E, U+2066..U+2069, U+200E, U+200F,
/// U+061C: "evil\u202Etxt.exe" shows as "evilexe.txt"). Bytes that are not UTF-8 are allowed.
bool UploadNameAllowed(std::string_view Name);

/// Whether a folder walk (listing, .zip) shows the entry `Name`: never "." and "..", names
/// that begin with a dot only with `ServeHidden`.
bool EntryShown(std::string_view Name, bool ServeHidden);
