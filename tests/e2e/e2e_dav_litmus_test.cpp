// The WebDAV judge: each of litmus's five suites against the real binary with writing on,
// once with access open and once restricted to a user added with --add-user (litmus then
// sends the credentials on every request). A row passes only when every test of its suite
// ran and passed; otherwise it prints litmus's own failure lines.
#include "DavSupport.h"

#include <sstream>

using namespace dav;

namespace {

struct TSuite {
  const char* Name;
  int Tests;  // how many tests the suite runs when none aborts it
};

void PrintTo(const TSuite& S, std::ostream* Out) { *Out << S.Name; }

const TSuite Suites[] = {{"basic", 16}, {"copymove", 13}, {"props", 30}, {"locks", 41}, {"http", 4}};

/// litmus's lines that tell what went wrong or what it warns of.
std::string Findings(const std::string& Out) {
  std::istringstream In(Out);
  std::string Line, Found;
  for (bool Next = false; std::getline(In, Line);) {
    const bool Wanted = Line.find("FAIL") != std::string::npos || Line.find("WARNING") != std::string::npos ||
                        Line.find("SKIPPED") != std::string::npos || Line.find("skipped") != std::string::npos ||
                        Line.find("summary") != std::string::npos || Line.find("aborted") != std::string::npos;
    if (Wanted || Next) Found += Line + "\n";
    Next = Line.find("FAIL") != std::string::npos;  // the reason may follow on the next line
  }
  return Found;
}

class Litmus : public ::testing::TestWithParam<std::tuple<TSuite, TAccess>> {};

TEST_P(Litmus, EveryTestOfTheSuitePasses) {
  const auto [Suite, Access] = GetParam();
  THeadless S;
  const std::string Failed = StartWritable(S, Access);
  ASSERT_TRUE(Failed.empty()) << Failed;
  testsupport::TempDir Work;  // litmus writes its debug.log and child.log where it runs
  std::vector<std::string> Argv{"litmus", S.Url("/")};
  if (Access == TAccess::Restricted) Argv.insert(Argv.end(), {User, Password});
  std::string Command = "cd " + Quote(Work.Str()) + " && TESTS=" + Suite.Name + " exec";
  for (const auto& A : Argv) Command += " " + Quote(A);
  const TRunResult R = e2e::Run({"sh", "-c", Command}, {}, std::chrono::seconds(300));

  const std::string Summary = "of " + std::to_string(Suite.Tests) + " tests run: " + std::to_string(Suite.Tests) +
                              " passed, 0 failed.";
  EXPECT_TRUE(R.Exited(0) && R.Out.find(Summary) != std::string::npos &&
              R.Out.find("skipped") == std::string::npos && R.Out.find("SKIPPED") == std::string::npos)
      << "litmus " << Suite.Name << " (" << AccessName(Access) << "), " << (R.Ended ? "" : "cut at the limit, ")
      << "its findings:\n"
      << Findings(R.Out) << "--- stderr:\n"
      << R.Err << "--- tail of debug.log:\n"
      << [&] {
           const std::string Log = ReadFile(Work.Path() / "debug.log");
           return Log.substr(Log.size() > 2000 ? Log.size() - 2000 : 0);
         }();
  // Whatever litmus did, the server is still up and answers.
  EXPECT_TRUE(S.Proc().Running()) << S.Proc().Err();
  EXPECT_TRUE(PortAccepts(S.Port));
}

INSTANTIATE_TEST_SUITE_P(Suites, Litmus, ::testing::Combine(::testing::ValuesIn(Suites),
                                                             ::testing::Values(TAccess::Open, TAccess::Restricted)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param).Name) + "_" + AccessName(std::get<1>(Info.param));
                         });

} // namespace
