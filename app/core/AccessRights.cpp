/*
 * Keeps each user's folder rules, and works out which right a request needs and which right a user
 * has at a place. Folders are compared as plain text, so the lookups hold only for the normal form
 * that NormalRuleFolder produces. Changes to a user's list pass through one sorting step that
 * leaves a single rule per folder. Load and Save carry the set between the map and the settings
 * file, with names and folders percent-encoded. A null list means that the switches decide; a list
 * that is present falls back to Read where no rule holds.
 */
#include "AccessRights.h"

#include "HistoryModel.h"
#include "IdGlobal.h"
#include "SettingsFile.h"
#include "SettingsKeys.h"

#include <algorithm>
#include <array>

namespace keys = settingskeys;

namespace {

// Indexed by the number of TRight, so the order must match the enum. The settings file stores
// these words too: after renaming one, rules already stored with it would count as damaged.
constexpr std::array<std::string_view, 4> RightNames{"ninguno", "leer", "subir", "modificar"};

// Capitals are left out on purpose: "Ana" becomes "%41na", so names that differ only in letter
// case still have different keys when a key's case is ignored.
bool KeepsInKey(unsigned char C) {
  return (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '.' || C == '_' || C == '-';
}

// Comma, colon and percent sign must stay out of this set, because Encode and Decode use them as
// separators and as the escape mark.
bool KeepsInFolder(unsigned char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
         std::string_view("/._~-").find(char(C)) != std::string_view::npos;
}

// Works on bytes, so a letter of several UTF-8 bytes gives several escapes: "ñ" becomes "%c3%b1".
// The bytes are unsigned, which keeps the shifted index within 0 to 15. The digits are lower case
// because UserOfKey compares the result with a lower-cased key.
std::string PercentEncode(std::string_view Text, bool (*Keeps)(unsigned char)) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string Out;
  for (unsigned char C : Text) {
    if (Keeps(C)) {
      Out.push_back(char(C));
    } else {
      Out.push_back('%');
      Out.push_back(Hex[C >> 4]);
      Out.push_back(Hex[C & 15]);
    }
  }
  return Out;
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Gives nullopt when an escape is cut short or has a digit that is not hexadecimal, as in "%4" or
// "%zz". "%2c" gives 2 * 16 + 12 = 44, the comma.
std::optional<std::string> PercentDecode(std::string_view Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '%') {
      Out.push_back(Text[I]);
      continue;
    }
    const int High = I + 1 < Text.size() ? HexValue(Text[I + 1]) : -1;
    const int Low = I + 2 < Text.size() ? HexValue(Text[I + 2]) : -1;
    if (High < 0 || Low < 0) return std::nullopt;
    Out.push_back(char(High * 16 + Low));
    I += 2;
  }
  return Out;
}

/// Whether `Place` is `Folder` or lies below it; both as rules keep them.
bool Holds(std::string_view Folder, std::string_view Place) {
  // The slash after the prefix is what keeps "/a" from holding "/ab" while it does hold "/a/b".
  // The root is tested apart, since it already ends in the slash.
  return Folder == "/" || Place == Folder ||
         (Place.starts_with(Folder) && Place.size() > Folder.size() && Place[Folder.size()] == '/');
}

void SortRules(std::vector<TFolderRule>& Rules) {
  // The sort must be stable: equal folders keep the order they were given in, which is how the
  // loop below knows the later rule. SetFolder relies on this when it appends a rule to replace an
  // older one.
  std::stable_sort(Rules.begin(), Rules.end(),
                   [](const TFolderRule& A, const TFolderRule& B) { return A.Folder < B.Folder; });
  // One rule per folder: the last one given stands.
  std::vector<TFolderRule> Kept;
  for (auto& R : Rules) {
    if (!Kept.empty() && Kept.back().Folder == R.Folder)
      Kept.back() = std::move(R);
    else
      Kept.push_back(std::move(R));
  }
  Rules = std::move(Kept);
}

} // namespace

std::string_view RightName(TRight Right) { return RightNames[size_t(Right)]; }

std::optional<TRight> RightFromName(std::string_view Name) {
  const std::string Word = LowerCase(Trim(Name));
  // "ninguno" is never given: every user of the table reads, so no listing, .zip or
  // PROPFIND of a folder above can hand out what a rule would have shut.
  for (size_t I = 1; I < RightNames.size(); ++I)
    if (Word == RightNames[I]) return TRight(I);
  return std::nullopt;
}

// The comparison is exact, so a method in lower case finds no row and gives nullopt.
std::optional<TRight> RightFor(std::string_view Method, TAsk Ask) {
  for (const TMethodRight& Row : MethodRights) {
    if (Row.Method != Method) continue;
    if (Ask == TAsk::Replace && Row.Method == "PUT") return TRight::Change;
    return Row.Needs;
  }
  return std::nullopt;
}

bool SwitchesAllow(std::string_view Method, TAsk Ask, bool AllowUploads, bool AllowWrites) {
  const std::optional<TRight> Needs = RightFor(Method, Ask);
  // A method without a row is refused whatever the switches say.
  if (!Needs) return false;
  switch (*Needs) {
    case TRight::None:
    case TRight::Read:
      return true;
    case TRight::Upload:
      // Before rights, uploads alone opened PUT and nothing else.
      return Method == "PUT" ? AllowUploads || AllowWrites : AllowWrites;
    case TRight::Change:
      return AllowWrites;
  }
  return false;
}

// Resolves the path part by part: "/a/./b//../c/" gives "/a/c", and "/" or "/a/.." gives "/".
std::optional<std::string> NormalRuleFolder(std::string_view Typed) {
  const std::string Text = Trim(Typed);
  if (Text.empty() || Text.front() != '/') return std::nullopt;
  if (std::any_of(Text.begin(), Text.end(), [](unsigned char C) { return C < 0x20 || C == 0x7f; }))
    return std::nullopt;
  std::vector<std::string> Parts;
  size_t Begin = 1;
  // Begin may equal the size, as it does for "/" alone; that last part is empty and is skipped.
  while (Begin <= Text.size()) {
    size_t End = Text.find('/', Begin);
    if (End == std::string::npos) End = Text.size();
    const std::string Part = Text.substr(Begin, End - Begin);
    if (Part == "..") {
      // Climbing above the root is refused rather than stopped at the root, so "/a/../.." does not
      // turn into a rule for the whole share.
      if (Parts.empty()) return std::nullopt;
      Parts.pop_back();
    } else if (!Part.empty() && Part != ".") {
      Parts.push_back(Part);
    }
    Begin = End + 1;
  }
  std::string Folder;
  for (const auto& P : Parts) Folder.append("/").append(P);
  return Folder.empty() ? std::string("/") : Folder;
}

void TAccessRules::Set(const std::string& User, std::vector<TFolderRule> Rules) {
  // The entry is erased rather than kept empty, because an empty list would still count as having
  // rules and would give Read instead of the switches' rights.
  if (Rules.empty()) {
    ByUser.erase(User);
    return;
  }
  SortRules(Rules);
  ByUser[User] = std::move(Rules);
}

void TAccessRules::SetFolder(const std::string& User, TFolderRule Rule) {
  auto& Rules = ByUser[User];
  Rules.push_back(std::move(Rule));
  SortRules(Rules);
}

void TAccessRules::Remove(const std::string& User) { ByUser.erase(User); }

// Rules already kept under the new name are replaced. Nothing happens when the old name has no
// rules.
void TAccessRules::Rename(const std::string& From, const std::string& To) {
  auto It = ByUser.find(From);
  if (It == ByUser.end() || From == To) return;
  auto Rules = std::move(It->second);
  ByUser.erase(It);
  ByUser[To] = std::move(Rules);
}

// The pointer leads into the map, so it must not be used after this user's rules are removed.
const std::vector<TFolderRule>* TAccessRules::Of(std::string_view User) const {
  auto It = ByUser.find(User);
  return It == ByUser.end() ? nullptr : &It->second;
}

bool TAccessRules::AnyGives(TRight Right) const {
  // Reading needs no rule at all, and the comparison relies on the order of TRight.
  if (Right <= TRight::Read) return true;
  for (const auto& [User, Rules] : ByUser)
    for (const TFolderRule& R : Rules)
      if (R.Right >= Right) return true;
  return false;
}

// The folders that hold one place all lie on the same path, so the longest is the most specific.
// With Read on "/" and Change on "/a", "/a/x" gets Change; "/a" itself gets Change too, but only
// Read when Entry is set.
TRight TAccessRules::RightAt(const std::vector<TFolderRule>& Rules, std::string_view Place, bool Entry) {
  const TFolderRule* Best = nullptr;
  for (const TFolderRule& R : Rules) {
    // The folder itself is an entry of its parent: its own rule does not reach it.
    if (Entry && R.Folder == Place && R.Folder != "/") continue;
    if (Holds(R.Folder, Place) && (!Best || R.Folder.size() > Best->Folder.size())) Best = &R;
  }
  return Best ? Best->Right : TRight::Read;
}

std::optional<TRight> TAccessRules::RootRight(std::string_view User) const {
  const auto* Rules = Of(User);
  if (!Rules) return std::nullopt;
  return RightAt(*Rules, "/", false);
}

// Read on "/a,b" and Change on "/trabajo" are stored as "leer:/a%2cb,modificar:/trabajo".
std::string TAccessRules::Encode(const std::vector<TFolderRule>& Rules) {
  std::string Stored;
  for (const TFolderRule& R : Rules) {
    if (!Stored.empty()) Stored.push_back(',');
    Stored.append(RightName(R.Right)).append(":").append(PercentEncode(R.Folder, KeepsInFolder));
  }
  return Stored;
}

// Splits at commas before decoding, so an encoded comma in a folder never cuts a rule in two.
// Blank pieces are skipped without being counted. Damaged is added to, not reset, so the caller
// starts it at zero.
std::vector<TFolderRule> TAccessRules::Decode(std::string_view Stored, int& Damaged) {
  std::vector<TFolderRule> Rules;
  size_t Begin = 0;
  while (Begin <= Stored.size()) {
    size_t End = Stored.find(',', Begin);
    if (End == std::string_view::npos) End = Stored.size();
    const std::string Piece = Trim(Stored.substr(Begin, End - Begin));
    Begin = End + 1;
    if (Piece.empty()) continue;
    const size_t Colon = Piece.find(':');
    std::optional<TRight> Right = Colon == std::string::npos ? std::nullopt : RightFromName(Piece.substr(0, Colon));
    std::optional<std::string> Folder =
        Colon == std::string::npos ? std::nullopt : PercentDecode(std::string_view(Piece).substr(Colon + 1));
    std::optional<std::string> Normal = Folder ? NormalRuleFolder(*Folder) : std::nullopt;
    // Only a folder written as we write it: a damaged one might name a place other than meant.
    if (!Right || !Normal || *Normal != *Folder) {
      ++Damaged;
      continue;
    }
    Rules.push_back({*Normal, *Right});
  }
  SortRules(Rules);
  return Rules;
}

std::string TAccessRules::KeyOf(std::string_view User) { return PercentEncode(User, KeepsInKey); }

std::optional<std::string> TAccessRules::UserOfKey(std::string_view Key) {
  std::optional<std::string> User = PercentDecode(Key);
  // Encoding the name again makes sure that a user has one key, apart from letter case: "a%62"
  // decodes to "ab", whose key is "ab", so it is refused.
  if (!User || User->empty() || KeyOf(*User) != LowerCase(Key)) return std::nullopt;
  return User;
}

void TAccessRules::Load(const TSettingsFile& Settings, std::vector<std::string>& Warnings) {
  ByUser.clear();
  const TSettingsSection Section = Settings.ReadSection(keys::RightsSection);
  std::vector<std::string> Idents = Section.Idents();
  // Sorted so that the warnings come in the same order wherever the keys stand in the file.
  std::sort(Idents.begin(), Idents.end());
  for (const std::string& Key : Idents) {
    const std::string Stored = Section.ReadString(Key, "");
    std::optional<std::string> User = UserOfKey(Key);
    if (!User) {
      Warnings.push_back(Format("Permisos no válidos en el archivo de configuración: «%s» no es un nombre de "
                                "usuario; no dan ningún permiso.",
                                EscapeControls(Key).c_str()));
      continue;
    }
    int Damaged = 0;
    std::vector<TFolderRule> Rules = Decode(Stored, Damaged);
    if (Damaged > 0)
      Warnings.push_back(Format("Permisos dañados de «%s» en el archivo de configuración: %d regla(s) no "
                                "válida(s), que no dan ningún permiso.",
                                EscapeControls(*User).c_str(), Damaged));
    // Even with every rule damaged the user keeps having rules: a rule meant to shut a
    // folder must not turn into what the switches give.
    if (!Stored.empty() || Damaged > 0) ByUser[*User] = std::move(Rules);
  }
}

void TAccessRules::Save(TSettingsFile& Settings) const {
  std::vector<std::pair<std::string, std::string>> Values;
  for (const auto& [User, Rules] : ByUser)
    if (!Rules.empty()) Values.emplace_back(KeyOf(User), Encode(Rules));
  Settings.WriteStrings(keys::RightsSection, Values, [](std::string_view) { return true; });
}
