#include "AppFolder.h"

#include "TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

// Points XDG_CONFIG_HOME at a temporary folder for one test.
class AppFolderTest : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", Config.Path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  testsupport::TempDir Config;
  testsupport::TempDir Exe;
  std::string PerUser() const { return Config.Path().string() + "/tarvelo/"; }
};

TEST_F(AppFolderTest, AWritableFolderOfOurOwnKeepsTheSettingsBesideTheProgram) {
  EXPECT_EQ(ChooseAppFolder(Exe.Path().string()), Exe.Path().string() + "/");
  EXPECT_FALSE(std::filesystem::exists(PerUser()));
}

// Run as root, /usr/bin is writable: the settings must still go to the user's folder.
TEST_F(AppFolderTest, SystemFoldersUseThePerUserFolderEvenWhenWritable) {
  for (const char* Folder : {"/usr/bin", "/usr/local/bin/", "/bin", "/opt/tarvelo/bin"}) {
    SCOPED_TRACE(Folder);
    EXPECT_EQ(ChooseAppFolder(Folder), PerUser());
  }
  EXPECT_TRUE(std::filesystem::is_directory(PerUser()));
}

TEST_F(AppFolderTest, AFolderThatCannotBeWrittenUsesThePerUserFolder) {
  // A missing folder: tests may run as root, who may write almost anywhere else.
  EXPECT_EQ(ChooseAppFolder(Exe.Str() + "/missing"), PerUser());
}

} // namespace
