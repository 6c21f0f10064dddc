// Who may do what, without a network: the right each method needs, what the switches give,
// the most specific rule at a place, and the rules as the settings file keeps them (in their
// own section, leaving the user table's section exactly as it was).
#include "AccessRights.h"
#include "ResumableUpload.h"
#include "DavMethods.h"
#include "IdHTTPHeaderInfo.h"
#include "ProgramSettings.h"
#include "SettingsKeys.h"
#include "TestSupport.h"
#include "UserTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using testsupport::TempDir;

namespace {

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

/// The lines of one section as the file holds them.
std::string SectionText(const std::string& File, const std::string& Section) {
  std::istringstream In(ReadAll(File));
  std::string Line, Text;
  bool Inside = false;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line[0] == '[') Inside = Line.starts_with("[" + Section + "]");
    if (Inside) Text += Line + "\n";
  }
  return Text;
}

TEST(AccessRights, EveryMethodTheServerAnswersHasARight) {
  // The engine's own methods and the file-manager door's: a method joins one of these lists
  // to be answered at all, and must then have its row.
  std::vector<std::string_view> Answered = HTTPCommandNames();
  const std::vector<std::string_view> Dav = DavMethodNames();
  Answered.insert(Answered.end(), Dav.begin(), Dav.end());
  const std::vector<std::string_view> Resumable = ResumableMethodNames();
  Answered.insert(Answered.end(), Resumable.begin(), Resumable.end());
  ASSERT_GE(Answered.size(), 14u);
  for (std::string_view Method : Answered) EXPECT_TRUE(RightFor(Method).has_value()) << Method << " has no right";
  EXPECT_FALSE(RightFor("BREW").has_value());
}

TEST(AccessRights, TheTableOfRights) {
  struct TRow {
    const char* Method;
    TAsk Ask;
    TRight Needs;
  } Rows[] = {
      {"GET", TAsk::Plain, TRight::Read},        {"HEAD", TAsk::Plain, TRight::Read},
      {"PROPFIND", TAsk::Plain, TRight::Read},   {"OPTIONS", TAsk::Plain, TRight::Read},
      {"PUT", TAsk::Plain, TRight::Upload},      {"PUT", TAsk::Replace, TRight::Change},
      {"MKCOL", TAsk::Plain, TRight::Upload},    {"DELETE", TAsk::Plain, TRight::Change},
      {"MOVE", TAsk::Plain, TRight::Change},     {"COPY", TAsk::Plain, TRight::Change},
      {"PROPPATCH", TAsk::Plain, TRight::Change}, {"LOCK", TAsk::Plain, TRight::Change},
      {"UNLOCK", TAsk::Plain, TRight::Change},   {"GET", TAsk::Replace, TRight::Read},
      {"PATCH", TAsk::Plain, TRight::Upload},
  };
  for (const TRow& R : Rows) EXPECT_EQ(RightFor(R.Method, R.Ask), R.Needs) << R.Method;
}

TEST(AccessRights, SwitchesGiveWhatTheServerAnsweredBefore) {
  // What Allow names is exactly what the switches let through (TRACE is never served; POST
  // and PATCH only make and fill resumable uploads, which answer with their own headers).
  for (bool Uploads : {false, true})
    for (bool Writes : {false, true}) {
      TServingOptions Serving;
      Serving.AllowUploads = Uploads;
      Serving.AllowWrites = Writes;
      const std::string Allow = ", " + AllowedMethods(Serving) + ",";
      for (const TMethodRight& Row : MethodRights) {
        if (Row.Method == "POST" || Row.Method == "PATCH" || Row.Method == "TRACE") continue;
        EXPECT_EQ(SwitchesAllow(Row.Method, TAsk::Plain, Uploads, Writes),
                  Allow.find(", " + std::string(Row.Method) + ",") != std::string::npos)
            << Row.Method << " uploads " << Uploads << " writes " << Writes;
      }
      EXPECT_EQ(SwitchesAllow("PUT", TAsk::Replace, Uploads, Writes), Writes);
    }
}

TEST(AccessRights, TheMostSpecificRuleWinsAndNeverReachesOutsideItsFolder) {
  const std::vector<TFolderRule> Rules{
      {"/", TRight::Read}, {"/trabajo", TRight::Change}, {"/trabajo/archivo", TRight::Upload}};
  struct TRow {
    const char* Place;
    bool Entry;
    TRight Right;
  } Rows[] = {
      {"/", false, TRight::Read},
      {"/a.txt", true, TRight::Read},
      {"/trabajo", false, TRight::Change},
      {"/trabajo", true, TRight::Read},  // the folder itself lives in its parent
      {"/trabajo/x.txt", true, TRight::Change},
      {"/trabajo/archivo/viejo.txt", true, TRight::Upload},
      {"/trabajo/archivo", true, TRight::Change},
      {"/trabajos/x.txt", true, TRight::Read},  // a name that only begins like the folder
      {"/casa/trabajo/x.txt", true, TRight::Read},
  };
  for (const TRow& R : Rows) EXPECT_EQ(TAccessRules::RightAt(Rules, R.Place, R.Entry), R.Right) << R.Place;
  // Where no rule speaks, a user with rules reads.
  EXPECT_EQ(TAccessRules::RightAt({{"/trabajo", TRight::Change}}, "/casa/x", true), TRight::Read);
  EXPECT_EQ(TAccessRules::RightAt({{"/", TRight::Change}}, "/", true), TRight::Change);
}

TEST(AccessRights, RuleFoldersAreNormalOrRefused) {
  const std::pair<const char*, std::optional<std::string>> Rows[] = {
      {"/", "/"},
      {"/trabajo/", "/trabajo"},
      {" /trabajo//informes/./2026 ", "/trabajo/informes/2026"},
      {"/a/../b", "/b"},
      {"/fotos de mamá", "/fotos de mamá"},
      {"trabajo", std::nullopt},
      {"", std::nullopt},
      {"/..", std::nullopt},
      {"/a/../../etc", std::nullopt},
      {"/a\nb", std::nullopt},
  };
  for (const auto& [Typed, Normal] : Rows) EXPECT_EQ(NormalRuleFolder(Typed), Normal) << Typed;
}

TEST(AccessRights, WordsOfTheRights) {
  EXPECT_EQ(RightFromName("leer"), TRight::Read);
  EXPECT_EQ(RightFromName(" Subir "), TRight::Upload);
  EXPECT_EQ(RightFromName("MODIFICAR"), TRight::Change);
  // No rule shuts a folder to a user of the table: a listing or .zip above would show it.
  EXPECT_EQ(RightFromName("ninguno"), std::nullopt);
  EXPECT_EQ(RightFromName("escribir"), std::nullopt);
  for (TRight R : {TRight::Read, TRight::Upload, TRight::Change}) EXPECT_EQ(RightFromName(RightName(R)), R);
}

TEST(AccessRights, StoredFormReadsBackAndDamageGivesNoRight) {
  const std::vector<TFolderRule> Rules{
      {"/", TRight::Read}, {"/fotos, 100% mías: verano", TRight::Upload}, {"/trabajo", TRight::Change}};
  const std::string Stored = TAccessRules::Encode(Rules);
  EXPECT_EQ(Stored.find(' '), std::string::npos) << Stored;
  int Damaged = 0;
  EXPECT_EQ(TAccessRules::Decode(Stored, Damaged), Rules);
  EXPECT_EQ(Damaged, 0);

  const std::pair<const char*, int> Bad[] = {
      {"escribir:/trabajo", 1}, {"modificar", 1}, {"modificar:trabajo", 1}, {"modificar:/a/../..", 1},
      {"modificar:/a/%zz", 1},  {"modificar:/a%2f..%2f..", 1}, {"leer:/,ninguno:/privado", 1},
      {"modificar:/trabajo/", 1},   // not as we write it: it might mean another place
  };
  for (const auto& [Text, Count] : Bad) {
    int D = 0;
    const auto Read = TAccessRules::Decode(Text, D);
    EXPECT_EQ(D, Count) << Text;
    for (const TFolderRule& R : Read) EXPECT_EQ(R.Right, TRight::Read) << Text;
  }
}

TEST(AccessRights, RulesLiveInTheirOwnSectionAndTheUserTableReadsAsBefore) {
  TempDir Dir;
  TProgramSettings Settings(Dir.Str() + "/");
  TUserTable Users;
  Users.Append("ana", "clave");
  Users.Append("a=b [x]", "otra");
  Settings.SaveUsers(Users);
  const std::string SpecBefore = SectionText(Settings.FileName(), settingskeys::Section);

  TAccessRules Rules;
  Rules.Set("ana", {{"/trabajo", TRight::Change}, {"/", TRight::Read}});
  Rules.Set("a=b [x]", {{"/", TRight::Upload}});
  Settings.SaveRules(Rules);
  EXPECT_EQ(SectionText(Settings.FileName(), settingskeys::Section), SpecBefore);

  // Today's reader of the table: the same users, the same stored values.
  TUserTable Again;
  TSettingsFile Plain(Settings.FileName());
  Again.LoadUsers(Plain);
  EXPECT_EQ(Again.UserNames(), (std::vector<std::string>{"ana", "a=b [x]"}));
  EXPECT_EQ(Again.UserPasswords(), Users.UserPasswords());

  std::vector<std::string> Warnings;
  const TAccessRules Loaded = Settings.LoadRules(Warnings);
  EXPECT_TRUE(Warnings.empty());
  EXPECT_EQ(Loaded.All(), Rules.All());

  // A rename moves the rules; saving a set without a user drops its key.
  Rules.Rename("ana", "beatriz");
  Rules.Remove("a=b [x]");
  Settings.SaveRules(Rules);
  const TAccessRules Renamed = Settings.LoadRules(Warnings);
  ASSERT_NE(Renamed.Of("beatriz"), nullptr);
  EXPECT_EQ(Renamed.Of("ana"), nullptr);
  EXPECT_EQ(Renamed.Of("a=b [x]"), nullptr);
  EXPECT_EQ(SectionText(Settings.FileName(), settingskeys::Section), SpecBefore);
}

TEST(AccessRights, ADamagedRuleIsNamedOnceAndGivesNoRight) {
  TempDir Dir;
  TProgramSettings Settings(Dir.Str() + "/");
  TServerSettings Values;
  Settings.Save(Values, TSetting::RestrictUsers);
  std::ofstream(Settings.FileName(), std::ios::app)
      << "[tarvelo-permisos]\r\nana=modificar:/trabajo,escribir:/casa\r\nluis=todo\r\n%zz=leer:/\r\n";
  std::vector<std::string> Warnings;
  const TAccessRules Rules = Settings.LoadRules(Warnings);
  ASSERT_EQ(Warnings.size(), 3u);
  for (const char* Named : {"«ana»", "«luis»", "«%zz»"})
    EXPECT_EQ(std::count_if(Warnings.begin(), Warnings.end(),
                            [&](const std::string& W) { return W.find(Named) != std::string::npos; }), 1)
        << Named;
  ASSERT_NE(Rules.Of("ana"), nullptr);
  EXPECT_EQ(*Rules.Of("ana"), (std::vector<TFolderRule>{{"/trabajo", TRight::Change}}));
  EXPECT_EQ(TAccessRules::RightAt(*Rules.Of("ana"), "/casa/x", true), TRight::Read);
  // Every rule of luis is damaged: he keeps having rules, so the switches give him nothing.
  ASSERT_NE(Rules.Of("luis"), nullptr);
  EXPECT_TRUE(Rules.Of("luis")->empty());
  EXPECT_EQ(TAccessRules::RightAt(*Rules.Of("luis"), "/", true), TRight::Read);
}

} // namespace
