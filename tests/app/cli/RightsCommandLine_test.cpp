// The command line's rights options without a process: --open-read as an access mode beside
// --open and --restricted, and --rights/--folder read with --add-user and --set-rights only.
#include "CommandLine.h"
#include "CommandLineRefusals.h"

#include <gtest/gtest.h>

namespace {

TEST(RightsCommandLine, OpenForReadingIsOneOfTheAccessModes) {
  // Opening for reading sets two fields: RestrictUsers is false, as for an open server, and
  // OpenRead is true.
  TCommandLine Line = ParseCommandLine({"--headless", "--open-read"});
  EXPECT_EQ(Line.RestrictUsers, false);
  EXPECT_EQ(Line.OpenRead, true);
  Line = ParseCommandLine({"--headless", "--open"});
  // The plain --open option says false outright, while --restricted leaves OpenRead without a
  // value. Code that reads the field must tell these two cases apart.
  EXPECT_EQ(Line.OpenRead, false);
  Line = ParseCommandLine({"--headless", "--restricted"});
  EXPECT_FALSE(Line.OpenRead.has_value());
  EXPECT_EQ(Refusal({"--headless", "--open", "--open-read"}), "Use solo una de --open y --open-read");
  EXPECT_EQ(Refusal({"--headless", "--open-read", "--restricted"}), "Use solo una de --open-read y --restricted");
  EXPECT_EQ(Refusal({"--open-read"}), "--open-read solo vale con --headless");
}

TEST(RightsCommandLine, RightsAndFoldersAreReadWithTheUserCommands) {
  // The name of the right is matched without regard to case, and the folder is normalised:
  // "/trabajo/./informes/" loses its dot step and its final slash.
  TCommandLine Line = ParseCommandLine({"--add-user", "ana", "--rights", "Modificar", "--folder", "/trabajo/./informes/"});
  ASSERT_EQ(Line.Mode, TCommandLine::AddUser);
  ASSERT_TRUE(Line.Rights);
  EXPECT_EQ(Line.Rights->Right, TRight::Change);
  EXPECT_EQ(Line.Rights->Folder, "/trabajo/informes");
  EXPECT_TRUE(Line.Rights->FolderGiven);

  Line = ParseCommandLine({"--set-rights", "ana", "--rights", "general"});
  ASSERT_EQ(Line.Mode, TCommandLine::SetRights);
  EXPECT_EQ(Line.UserName, "ana");
  // The word "general" gives a Rights value whose Right is empty, which is not the same as having
  // no Rights because the option was left out. Without --folder the folder is the root.
  EXPECT_FALSE(Line.Rights->Right.has_value());
  EXPECT_EQ(Line.Rights->Folder, "/");

  EXPECT_EQ(ParseCommandLine({"--list-users"}).Mode, TCommandLine::ListUsers);
  EXPECT_FALSE(ParseCommandLine({"--add-user", "ana"}).Rights.has_value());

  // A folder without a right is reported as the missing --rights, not as a stray --folder.
  // "/../etc" is refused because its first step climbs above the root; it is not shortened to
  // "/etc".
  const std::pair<std::vector<std::string>, std::string> Refused[] = {
      {{"--set-rights", "ana"}, "Falta --rights: leer, subir, modificar o general"},
      {{"--add-user", "ana", "--folder", "/x"}, "Falta --rights: leer, subir, modificar o general"},
      {{"--del-user", "ana", "--rights", "leer"}, "--rights solo vale con --add-user o --set-rights"},
      {{"--headless", "--rights", "leer"}, "--rights solo vale con --add-user o --set-rights"},
      {{"--add-user", "ana", "--rights", "ninguno"}, "Permiso no válido: ninguno (debe ser leer, subir, modificar o general)"},
      {{"--add-user", "ana", "--rights", "leer", "--folder", "/../etc"},
       "Carpeta no válida para --folder: /../etc (debe empezar por / y no salir de la carpeta raíz)"},
      {{"--list-users", "--set-rights", "ana"}, "Use solo una de --headless, --add-user y --del-user"},
      {{"--list-users=si"}, "--list-users no lleva valor"},
  };
  for (const auto& [Args, Message] : Refused) EXPECT_EQ(Refusal(Args), Message) << Args[0];
}

} // namespace
