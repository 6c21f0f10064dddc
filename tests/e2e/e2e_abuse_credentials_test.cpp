// A flood of wrong Basic credentials from several clients at once while access is restricted
// to a user added with --add-user: nobody wrong gets in, the server's memory stays bounded
// (it does not grow with the number of attempts), and the right user still gets in.
#include "AbuseSupport.h"

#include <mutex>

using namespace abuse;

namespace {

const std::string Page = "<p>members only</p>\n";

TEST(CredentialFlood, MemoryStaysBoundedAndTheRightUserGetsIn) {
  RaiseDescriptorLimit();
  THeadless S;
  S.Root.Write("index.html", Page);
  S.WriteSettings({{"usarusers", "1"}, {"historial", "0"}});
  e2e::TRunResult Added = e2e::RunTarvelo({"--settings", S.Settings(), "--add-user", "Ana"}, "clave-Correcta\n");
  ASSERT_TRUE(Added.Exited(0)) << Added.Describe();
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  const pid_t Pid = S.Proc().Pid();
  const TLevels Base = LevelsOf(Pid);
  Figure("levels at start", Base.Text());
  ASSERT_EQ(Get(S.Port, "/").Status, 401);

  // Every kind of wrong. Those that name the user cost a full hash check each, tens of
  // milliseconds of both cores, so they are one request in fifteen.
  const std::string Costly[] = {
    BasicAuth("ana", "clave-incorrecta"),
    BasicAuth("ANA", "clave-correcta"),
    BasicAuth("ana", std::string(4096, 'x')),
    BasicAuth("ana", "clave-Correcta "),
  };
  const std::string Cheap[] = {
    BasicAuth("nadie", "clave-Correcta"),
    "",
    "Authorization: Basic !!!!****\r\n",
    "Authorization: Basic " + Base64("ana") + "\r\n",
    BasicAuth(std::string(2000, 'n'), "p"),
    "Authorization: Digest username=\"ana\"\r\n",
    BasicAuth("", ""),
  };
  auto CredentialsOf = [&](int I) -> const std::string& {
    return I % 15 == 0 ? Costly[(I / 15) % std::size(Costly)] : Cheap[I % std::size(Cheap)];
  };
  const int Threads = 16, Total = 3000;
  std::atomic<int> Next{0}, LetIn{0}, Challenged{0}, Other{0};
  std::atomic<long> Peak{0};
  std::atomic<bool> Stop{false};
  long PeakAtHalf = -1;
  std::mutex HalfLock;
  const auto Limit = TClock::now() + 90s;

  std::vector<std::thread> Clients;
  for (int T = 0; T < Threads; ++T)
    Clients.emplace_back([&] {
      for (int I; (I = Next.fetch_add(1)) < Total && TClock::now() < Limit;) {
        THttpAnswer A = Get(S.Port, "/", CredentialsOf(I));
        if (A.Status == 200 || A.Body.find("members only") != std::string::npos)
          ++LetIn;
        else if (A.Status == 401 || A.Status == 429 || A.Status == 503)
          ++Challenged;   // refused, or told to come back later
        else
          ++Other;  // a request the server could not read ends without an answer
        if (I == Total / 2) {
          std::lock_guard Guard(HalfLock);
          PeakAtHalf = StatusKiB(Pid, "VmHWM");
        }
      }
    });
  std::thread Sampler([&] {
    while (!Stop) {
      Peak = std::max(Peak.load(), testsupport::ResidentKiB(Pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto& C : Clients) C.join();
  Stop = true;
  Sampler.join();

  const int Sent = std::min(Next.load(), Total);
  const long PeakEnd = StatusKiB(Pid, "VmHWM");
  Figure("wrong credentials sent", std::to_string(Sent) + " (" + std::to_string(Challenged) + " challenged, " +
                                       std::to_string(Other) + " ended without an answer)");
  Figure("resident memory at start / peak sampled / peak (VmHWM) at half / at end",
         std::to_string(Base.RssKiB) + " / " + std::to_string(Peak) + " / " + std::to_string(PeakAtHalf) + " / " +
             std::to_string(PeakEnd) + " KiB");

  EXPECT_EQ(LetIn, 0);
  EXPECT_GT(Challenged, Sent / 2);
  // Hash checks run a few at a time, each with its own working memory: the peak is that of
  // a few checks, reached early, never one that grows with the attempts.
  if (!SanitizedBuild) {
    EXPECT_LE(PeakEnd, Base.RssKiB + 256 * 1024);
    if (PeakAtHalf > 0) {
      EXPECT_LE(PeakEnd, PeakAtHalf + 16 * 1024);
    }
  }

  // The flooding address is throttled for a while, even with the right password; the right
  // user from another address, in any case of the name, still gets in.
  for (int I = 0; I < 5; ++I) Get(S.Port, "/", BasicAuth("ana", "clave-incorrecta"));   // in this window too
  THttpAnswer Flooder = Get(S.Port, "/", BasicAuth("ana", "clave-Correcta"));
  EXPECT_EQ(Flooder.Status, 429);
  for (const char* Name : {"ana", "ANA", "Ana"}) {
    SCOPED_TRACE(Name);
    THttpAnswer In = GetFrom(S.Port, "/", BasicAuth(Name, "clave-Correcta"));
    EXPECT_EQ(In.Status, 200);
    EXPECT_EQ(In.Body, Page);
  }
  TLevels After = WaitForLevels(Pid, Base);
  Figure("levels after", After.Text());
  EXPECT_LE(After.Fds, Base.Fds);
  EXPECT_LE(After.Threads, Base.Threads);
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}

} // namespace
