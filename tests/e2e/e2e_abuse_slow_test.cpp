// Slow clients (slowhttptest: headers and bodies sent a few bytes at a time) from one address
// hold what that address may hold while a client from another address keeps asking for a
// page: every one of its GETs is answered, and the slow connections leave nothing behind once
// they are gone.
#include "AbuseSupport.h"

#include <regex>

using namespace abuse;

namespace {

const std::string Page = "<p>answered</p>\n";

struct TSlowCase {
  const char* Name;
  const char* Mode;  // slowhttptest's switch
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TSlowCase& C, std::ostream* Out) { *Out << C.Name; }

/// slowhttptest's report without its colour codes.
std::string PlainText(const std::string& Output) {
  static const std::regex Escape("\x1b\\[[0-9;]*[A-Za-z]");
  return std::regex_replace(Output, Escape, "");
}

/// The largest value slowhttptest printed for a counter such as "connected".
int LargestCount(const std::string& Output, const std::string& Counter) {
  std::regex Pattern(Counter + ":\\s*(\\d+)");
  int Largest = -1;
  for (auto It = std::sregex_iterator(Output.begin(), Output.end(), Pattern); It != std::sregex_iterator(); ++It)
    Largest = std::max(Largest, std::stoi((*It)[1].str()));
  return Largest;
}

class SlowClients : public ::testing::TestWithParam<TSlowCase> {
protected:
  void SetUp() override {
    Tool = FindProgram("slowhttptest");
    if (Tool.empty()) GTEST_SKIP() << "slowhttptest is not installed (scripts/deps.sh slowhttptest)";
    RaiseDescriptorLimit();
    S.Root.Write("index.html", Page);
  }
  void TearDown() override {
    if (S.Child->Running()) {
      EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
    }
  }
  std::string Tool;
  THeadless S;
};

TEST_P(SlowClients, EveryGetIsAnsweredMeanwhile) {
  const TSlowCase& C = GetParam();
  // History lines of hundreds of requests are not what this test reads.
  S.WriteSettings({{"historial", "0"}});
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  const pid_t Pid = S.Proc().Pid();
  const TLevels Base = LevelsOf(Pid);

  const int Connections = 300, Rate = 100, Seconds = 20;
  e2e::TChild Attack;
  ASSERT_TRUE(Attack.Start({Tool, C.Mode, "-c", std::to_string(Connections), "-r", std::to_string(Rate), "-l",
                            std::to_string(Seconds), "-i", "2", "-x", "16", "-s", "65536", "-p", "5", "-u",
                            S.Url("/index.html")}));

  // The other client, from another address: one GET on a fresh connection every 100 ms while
  // the attack runs.
  int Asked = 0, Answered = 0, PeakFds = 0;
  double Slowest = 0;
  std::vector<std::string> Failures;
  const auto Limit = TClock::now() + std::chrono::seconds(Seconds + 40);
  while (Attack.Running() && TClock::now() < Limit && Asked < 1000) {
    PeakFds = std::max(PeakFds, testsupport::OpenFdCount(Pid));
    auto Start = TClock::now();
    THttpAnswer A = GetFrom("127.0.0.2", S.Port, "/index.html");
    Slowest = std::max(Slowest, SecondsSince(Start));
    ++Asked;
    if (A.Status == 200 && A.Body == Page)
      ++Answered;
    else if (Failures.size() < 5)
      Failures.push_back("GET " + std::to_string(Asked) + ": status " + std::to_string(A.Status));
    std::this_thread::sleep_for(100ms);
  }
  const bool AttackEnded = Attack.Wait(30s);
  if (!AttackEnded) Attack.Kill();
  const std::string Report = PlainText(Attack.Out() + Attack.Err());

  const int Connected = LargestCount(Report, "connected");
  const int ServerConnections = PeakFds - Base.Fds;
  Figure(std::string("slow ") + C.Name + ": connections reported connected (peak)", std::to_string(Connected));
  Figure(std::string("slow ") + C.Name + ": connections in error / closed early (largest counts)",
         std::to_string(LargestCount(Report, "error")) + " / " + std::to_string(LargestCount(Report, "closed")));
  Figure(std::string("slow ") + C.Name + ": connections held by the server (peak)", std::to_string(ServerConnections));
  Figure(std::string("slow ") + C.Name + ": GETs answered", std::to_string(Answered) + " of " + std::to_string(Asked));
  Figure(std::string("slow ") + C.Name + ": slowest GET", std::to_string(Slowest) + " s");

  EXPECT_TRUE(AttackEnded) << Report;
  EXPECT_GT(Asked, 10);
  EXPECT_EQ(Answered, Asked) << ::testing::PrintToString(Failures);
  // The attack really held the server's connections (else this test shows nothing), but no
  // more than one address may hold.
  EXPECT_GE(ServerConnections, Connections / 3) << Report;
  const int PerAddressCap = 128;   // the server's default cap per client address
  EXPECT_LE(ServerConnections, PerAddressCap + 8) << Report;
  EXPECT_GE(Connected, Connections / 3) << Report;

  // Its connections gone, the server keeps none of them.
  TLevels After = WaitForLevels(Pid, Base);
  Figure(std::string("slow ") + C.Name + ": levels before / after", Base.Text() + " / " + After.Text());
  EXPECT_LE(After.Fds, Base.Fds);
  EXPECT_LE(After.Threads, Base.Threads);
  THttpAnswer Last = Get(S.Port, "/index.html");
  EXPECT_EQ(Last.Status, 200);
  EXPECT_EQ(Last.Body, Page);
}

INSTANTIATE_TEST_SUITE_P(Modes, SlowClients,
                         ::testing::Values(TSlowCase{"headers", "-H"}, TSlowCase{"body", "-B"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
