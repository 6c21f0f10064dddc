// The program's settings through their one set of keys: defaults when missing, and what a
// write leaves in the file, as the window and the command line both read it.
#include "ProgramSettings.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using testsupport::TempDir;

TEST(ProgramSettings, MissingKeysReadAsTheirDefaults) {
  TempDir Dir;
  TProgramSettings Settings(Dir.Str() + "/");
  EXPECT_EQ(Settings.FileName(), Dir.Str() + "/Tarvelo.ini");
  const TServerSettings Values = Settings.Load();
  EXPECT_EQ(Values.RootFolder, Dir.Str() + "/www");
  EXPECT_FALSE(Values.ListDirectories);
  EXPECT_FALSE(Values.RestrictUsers);
  EXPECT_TRUE(Values.History);
  EXPECT_FALSE(Values.Https);
  EXPECT_TRUE(Values.ChosenPair.Empty());
  EXPECT_FALSE(Values.AllowUploads);
  EXPECT_FALSE(Values.ServeHidden);
  EXPECT_FALSE(Values.AllowWrites);
  EXPECT_FALSE(std::filesystem::exists(Settings.FileName()));  // reading writes nothing
}

TEST(ProgramSettings, WritesTheKeysOfTheSettingsFile) {
  TempDir Dir;
  TProgramSettings Settings(Dir.Str() + "/");
  TServerSettings Values;
  Values.RootFolder = "/srv/web";
  Values.ListDirectories = true;
  Values.History = false;
  Values.Https = true;
  Values.AllowUploads = true;
  Values.ServeHidden = true;
  Values.AllowWrites = true;
  // Each save writes its one key, in the order of the saves.
  for (TSetting Which : {TSetting::RootFolder, TSetting::ListDirectories, TSetting::RestrictUsers, TSetting::History})
    Settings.Save(Values, Which);
  EXPECT_EQ(testsupport::ReadFile(Dir.Path() / "Tarvelo.ini"),
            "[httpservercfg]\r\nrootpath=/srv/web\r\nlistardir=1\r\nusarusers=0\r\nhistorial=0\r\n");
  Settings.Save(Values, TSetting::AllowUploads);
  Settings.Save(Values, TSetting::Https);
  Settings.Save(Values, TSetting::ServeHidden);
  Settings.Save(Values, TSetting::AllowWrites);
  EXPECT_EQ(testsupport::ReadFile(Dir.Path() / "Tarvelo.ini"),
            "[httpservercfg]\r\nrootpath=/srv/web\r\nlistardir=1\r\nusarusers=0\r\nhistorial=0\r\n"
            "[tarvelo]\r\nsubirarchivos=1\r\nhttps=1\r\narchivosocultos=1\r\nmodificararchivos=1\r\n");
  TProgramSettings Again(Dir.Str() + "/");
  const TServerSettings Read = Again.Load();
  EXPECT_EQ(Read.RootFolder, "/srv/web");
  EXPECT_TRUE(Read.ListDirectories);
  EXPECT_FALSE(Read.RestrictUsers);
  EXPECT_FALSE(Read.History);
  EXPECT_TRUE(Read.Https);
  EXPECT_TRUE(Read.AllowUploads);
  EXPECT_TRUE(Read.ServeHidden);
  EXPECT_TRUE(Read.AllowWrites);
}

TEST(ProgramSettings, WritingIsReadFromOurSectionOnly) {
  TempDir Dir;
  TProgramSettings Settings(Dir.Str() + "/");
  Dir.Write("Tarvelo.ini", "[httpservercfg]\r\nmodificararchivos=1\r\n");
  EXPECT_FALSE(Settings.Load().AllowWrites);
  Dir.Write("Tarvelo.ini", "[tarvelo]\r\nmodificararchivos=1\r\n");
  EXPECT_TRUE(Settings.Load().AllowWrites);
  Dir.Write("Tarvelo.ini", "[tarvelo]\r\nmodificararchivos=tal vez\r\n");
  EXPECT_FALSE(Settings.Load().AllowWrites);
}

TEST(ProgramSettings, AnotherFileAndAStoredEmptyRootFolder) {
  TempDir Dir;
  Dir.Write("otro.ini", "[HTTPSERVERCFG]\r\nROOTPATH=\r\nhistorial=muchos\r\n");
  TProgramSettings Settings(Dir.Str() + "/", (Dir.Path() / "otro.ini").string());
  EXPECT_EQ(Settings.Load().RootFolder, "");  // present but empty stays empty
  EXPECT_TRUE(Settings.Load().History);       // not a number: the default
}

TEST(ProgramSettings, ReadsTheAllowedHostNamesOfOurSection) {
  TempDir Dir;
  TProgramSettings Settings(Dir.Str() + "/");
  EXPECT_TRUE(Settings.Load().AllowedHosts.empty());
  // The key of the program's first section is not ours; a text that is no name is left out.
  Dir.Write("Tarvelo.ini", "[httpservercfg]\r\nhostspermitidos=otra.seccion\r\n"
                           "[tarvelo]\r\nhostspermitidos=NAS.Casa., fotos.lan,mal:80,,tele.lan\r\n");
  EXPECT_EQ(Settings.Load().AllowedHosts, (std::vector<std::string>{"nas.casa", "fotos.lan", "tele.lan"}));
}
