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
  EXPECT_EQ(Settings.RootFolder(), Dir.Str() + "/www");
  EXPECT_FALSE(Settings.ListDirectories());
  EXPECT_FALSE(Settings.RestrictUsers());
  EXPECT_TRUE(Settings.History());
  EXPECT_FALSE(std::filesystem::exists(Settings.FileName()));  // reading writes nothing
}

TEST(ProgramSettings, WritesTheKeysOfTheSettingsFile) {
  TempDir Dir;
  TProgramSettings Settings(Dir.Str() + "/");
  Settings.SetRootFolder("/srv/web");
  Settings.SetListDirectories(true);
  Settings.SetRestrictUsers(false);
  Settings.SetHistory(false);
  EXPECT_EQ(testsupport::ReadFile(Dir.Path() / "Tarvelo.ini"),
            "[httpservercfg]\r\nrootpath=/srv/web\r\nlistardir=1\r\nusarusers=0\r\nhistorial=0\r\n");
  TProgramSettings Again(Dir.Str() + "/");
  EXPECT_EQ(Again.RootFolder(), "/srv/web");
  EXPECT_TRUE(Again.ListDirectories());
  EXPECT_FALSE(Again.History());
}

TEST(ProgramSettings, AnotherFileAndAStoredEmptyRootFolder) {
  TempDir Dir;
  Dir.Write("otro.ini", "[HTTPSERVERCFG]\r\nROOTPATH=\r\nhistorial=muchos\r\n");
  TProgramSettings Settings(Dir.Str() + "/", (Dir.Path() / "otro.ini").string());
  EXPECT_EQ(Settings.RootFolder(), "");  // present but empty stays empty
  EXPECT_TRUE(Settings.History());       // not a number: the default
}
