// Who may do what: the three rights, the one table of the right each method needs, and the
// rules that give a user a right on a folder of the share. Built by the front ends from the
// settings file on their own thread; the state hands connection threads a snapshot of it
// (TServerState::Rules), never changed after it was handed over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TSettingsFile;

/// Ordered: each right holds the ones before it (who may change may also add and read).
enum class TRight : uint8_t {
  /// Nothing at all: a place the request's path gate could not tell. No rule gives it.
  None,
  /// GET, HEAD, the listing and its .zip, OPTIONS, PROPFIND.
  Read,
  /// New files and folders that replace nothing: PUT under the upload rules, MKCOL.
  Upload,
  /// Everything else that writes: replace, delete, move, copy, properties, locks.
  Change,
};

/// How much a request without credentials ("cualquiera") may do.
enum class TAccessMode : uint8_t {
  /// What the switches give, without a password (as before there were rights).
  Open,
  /// Anyone reads; everything else needs a user of the table and that user's rights.
  OpenRead,
  /// Every request needs a user of the table.
  Restricted,
};

/// "ninguno", "leer", "subir", "modificar".
std::string_view RightName(TRight Right);
/// The right of one of the three words a rule may give ("leer", "subir", "modificar") (any case of A to Z, blanks around it); nullopt otherwise.
std::optional<TRight> RightFromName(std::string_view Name);

/// What a request asks beyond its method, where that changes the right it needs.
enum class TAsk : uint8_t {
  Plain,
  /// A PUT onto a name that may exist, taking its place rather than a name of its own.
  Replace,
};

/// One row of the table: a method and the right it needs. Every method the server answers
/// is a row; one missing here is refused to every subject.
struct TMethodRight {
  std::string_view Method;
  TRight Needs;
};

inline constexpr TMethodRight MethodRights[] = {
    {"GET", TRight::Read},        {"HEAD", TRight::Read},     {"OPTIONS", TRight::Read},
    {"PROPFIND", TRight::Read},   {"TRACE", TRight::Read},    // TRACE: always 405, never served
    {"PUT", TRight::Upload},      {"MKCOL", TRight::Upload},
    {"POST", TRight::Upload},     // a resumable upload begins with one; the page sends none
    {"PATCH", TRight::Upload},    // the pieces of a resumable upload
    {"DELETE", TRight::Change},   {"MOVE", TRight::Change},   {"COPY", TRight::Change},
    {"PROPPATCH", TRight::Change}, {"LOCK", TRight::Change},  {"UNLOCK", TRight::Change},
};

/// The right a request needs: its method's row, and for a PUT that replaces, Change.
/// Nullopt for a method of no row (its handler answers 501). Method in upper case.
std::optional<TRight> RightFor(std::string_view Method, TAsk Ask = TAsk::Plain);

/// A folder of the share a rule is about, and the right it gives there and below.
struct TFolderRule {
  /// "/" or "/a/b": normal, no "." or ".." parts, no trailing "/".
  std::string Folder;
  TRight Right = TRight::Read;
  bool operator==(const TFolderRule&) const = default;
};

/// A folder as rules keep it (see TFolderRule::Folder), from a typed path; nullopt for one
/// that is empty, not absolute, climbs above the root or holds a NUL or a control character.
std::optional<std::string> NormalRuleFolder(std::string_view Typed);

/// Every user's rules, keyed by the user's stored name. A user without rules has the rights
/// the switches give; a user with rules has, at a place, the right of the most specific rule
/// whose folder holds it, and Read where none does.
class TAccessRules {
public:
  /// Replaces the user's rules (one per folder; a later one for the same folder wins); an
  /// empty list leaves the user without rules.
  void Set(const std::string& User, std::vector<TFolderRule> Rules);
  /// Adds or replaces the rule of one folder.
  void SetFolder(const std::string& User, TFolderRule Rule);
  void Remove(const std::string& User);
  void Rename(const std::string& From, const std::string& To);

  /// The user's rules sorted by folder; null for a user without rules.
  const std::vector<TFolderRule>* Of(std::string_view User) const;
  bool Empty() const { return ByUser.empty(); }
  /// Whether some user's rule gives `Right` somewhere (so asking for credentials may help).
  bool AnyGives(TRight Right) const;
  const std::map<std::string, std::vector<TFolderRule>, std::less<>>& All() const { return ByUser; }

  /// A user's right at `Place` (a normal path below the root, "/" for the root). With
  /// `Entry` the request makes, removes or renames the entry `Place` itself, which lives in
  /// its parent folder: a rule never gives the right to remove or rename its own folder.
  static TRight RightAt(const std::vector<TFolderRule>& Rules, std::string_view Place, bool Entry);

  /// The user's right at the root as the window shows it; nullopt without rules.
  std::optional<TRight> RootRight(std::string_view User) const;

  /// One user's rules as stored: "RIGHT:FOLDER" joined by ",", the folder percent-encoded
  /// where it holds ",", ":", "%" or bytes outside printable ASCII.
  static std::string Encode(const std::vector<TFolderRule>& Rules);
  /// The stored form read back; each piece that is no rule counts in `Damaged` and is left out.
  static std::vector<TFolderRule> Decode(std::string_view Stored, int& Damaged);

  /// The whole set from its section of the settings file. A damaged rule gives no right and
  /// is named once in `Warnings` (a user whose every rule is damaged keeps the default of a
  /// user with rules, never the switches' rights).
  void Load(const TSettingsFile& Settings, std::vector<std::string>& Warnings);
  /// Writes the whole set, the section's keys of users without rules dropped, in one
  /// replacement of the file. Throws ESettingsWriteError, the file staying as it was.
  void Save(TSettingsFile& Settings) const;

  /// A user name as a key of the section (bytes outside [a-z0-9._-] percent-encoded, so "="
  /// or "[" in a name cannot break the file) and back.
  static std::string KeyOf(std::string_view User);
  static std::optional<std::string> UserOfKey(std::string_view Key);

private:
  std::map<std::string, std::vector<TFolderRule>, std::less<>> ByUser;
};

/// What the switches give a request that no rule speaks for, as the server answered before
/// rights existed: reading always; PUT with uploads or writes on; every other row that needs
/// more than Read only with writes on.
bool SwitchesAllow(std::string_view Method, TAsk Ask, bool AllowUploads, bool AllowWrites);
