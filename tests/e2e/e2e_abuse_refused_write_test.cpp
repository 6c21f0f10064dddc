// A settings file whose write the system refuses, through the binary's --add-user and
// --del-user: the message names the file, the exit status says it failed, and the earlier
// file stays byte for byte. The refusal is real for root too: a file-size limit of 0, or a
// path whose folder is a plain file.
#include "AbuseSupport.h"

using namespace abuse;

namespace {

/// Runs tarvelo with no file of any size writable (SIGXFSZ ignored, so a write fails with
/// EFBIG instead of ending the program), as root or not.
e2e::TRunResult RunWithoutWrites(const std::vector<std::string>& Args, const std::string& Input) {
  std::vector<std::string> Argv{"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0 && exec \"$0\" \"$@\"", e2e::TarveloExe()};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  return e2e::Run(Argv, Input);
}

std::vector<std::string> FolderEntries(const std::filesystem::path& Dir) {
  std::vector<std::string> Names;
  for (const auto& E : std::filesystem::directory_iterator(Dir)) Names.push_back(E.path().filename().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

struct TRefusedCase {
  const char* Name;
  std::vector<std::string> Args;  // after --settings FILE
  std::string Input;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TRefusedCase& C, std::ostream* Out) { *Out << C.Name; }

class RefusedSettingsWrite : public ::testing::TestWithParam<TRefusedCase> {};

TEST_P(RefusedSettingsWrite, FailsWithTheMessageAndKeepsTheEarlierFile) {
  const TRefusedCase& C = GetParam();
  testsupport::TempDir Dir;
  const std::string Settings = (Dir.Path() / "Tarvelo.ini").string();
  e2e::TRunResult First = e2e::RunTarvelo({"--settings", Settings, "--add-user", "ana"}, "uno-dos\n");
  ASSERT_TRUE(First.Exited(0)) << First.Describe();
  const std::string Earlier = e2e::ReadFile(Settings);
  ASSERT_NE(Earlier.find("user1=ana"), std::string::npos) << Earlier;
  const auto EntriesBefore = FolderEntries(Dir.Path());

  std::vector<std::string> Args{"--settings", Settings};
  Args.insert(Args.end(), C.Args.begin(), C.Args.end());
  e2e::TRunResult R = RunWithoutWrites(Args, C.Input);
  EXPECT_TRUE(R.Exited(1)) << R.Describe();
  EXPECT_EQ(R.Err, "Unable to write to " + Settings + ".\n") << R.Describe();
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(e2e::ReadFile(Settings), Earlier);
  EXPECT_EQ(FolderEntries(Dir.Path()), EntriesBefore);  // no half-written file left beside it

  // The file still works: the user it held is still there, and writes go through again.
  e2e::TRunResult Again = e2e::RunTarvelo({"--settings", Settings, "--add-user", "ana"}, "otra\n");
  EXPECT_TRUE(Again.Exited(1)) << Again.Describe();  // ana exists
  e2e::TRunResult Del = e2e::RunTarvelo({"--settings", Settings, "--del-user", "ana"});
  EXPECT_TRUE(Del.Exited(0)) << Del.Describe();
}

INSTANTIATE_TEST_SUITE_P(Commands, RefusedSettingsWrite,
                         ::testing::Values(TRefusedCase{"AddUser", {"--add-user", "bruno"}, "tres-cuatro\n"},
                                           TRefusedCase{"DelUser", {"--del-user", "ana"}, ""}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(RefusedSettingsWrite, AFolderThatIsAFileRefusesEveryWrite) {
  testsupport::TempDir Dir;
  const auto Plain = Dir.Write("plain", "not a folder\n");
  const std::string Settings = (Plain / "Tarvelo.ini").string();
  e2e::TRunResult R = e2e::RunTarvelo({"--settings", Settings, "--add-user", "ana"}, "uno-dos\n");
  EXPECT_TRUE(R.Exited(1)) << R.Describe();
  EXPECT_EQ(R.Err, "Unable to write to " + Settings + ".\n") << R.Describe();
  EXPECT_EQ(e2e::ReadFile(Plain), "not a folder\n");
  EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{"plain"});
}

TEST(RefusedSettingsWrite, TheServerStillStartsFromTheKeptFile) {
  // After a refused --add-user the earlier table is the one in force.
  THeadless S;
  S.Root.Write("index.html", "<p>x</p>\n");
  S.WriteSettings({{"usarusers", "1"}, {"historial", "0"}});
  ASSERT_TRUE(e2e::RunTarvelo({"--settings", S.Settings(), "--add-user", "ana"}, "uno-dos\n").Exited(0));
  e2e::TRunResult Refused = RunWithoutWrites({"--settings", S.Settings(), "--add-user", "bruno"}, "tres\n");
  ASSERT_TRUE(Refused.Exited(1)) << Refused.Describe();

  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  EXPECT_EQ(Get(S.Port, "/", BasicAuth("ana", "uno-dos")).Status, 200);
  EXPECT_EQ(Get(S.Port, "/", BasicAuth("bruno", "tres")).Status, 401);
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}

} // namespace
