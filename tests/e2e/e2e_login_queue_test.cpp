// The login queue under a flood spread over many addresses, against the real binary: wrong
// passwords from hundreds of loopback addresses (127.1.x.y), none of them failing often
// enough to be throttled early, keep the hash queue full; a real user's first login from an
// address that never asked is admitted all the same.
#include "AbuseSupport.h"

using namespace abuse;

namespace {

const std::string Page = "<p>members only</p>\n";

std::string FloodAddress(int I) { return "127.1." + std::to_string(I / 250) + "." + std::to_string(1 + I % 250); }

TEST(SpreadLoginFlood, AFirstLoginGetsInWhileManyAddressesKeepTheQueueFull) {
  THeadless S;
  S.Root.Write("index.html", Page);
  S.WriteSettings({{"usarusers", "1"}, {"historial", "0"}});
  e2e::TRunResult Added = e2e::RunTarvelo({"--settings", S.Settings(), "--add-user", "ana"}, "clave-Buena\n");
  ASSERT_TRUE(Added.Exited(0)) << Added.Describe();
  ASSERT_TRUE(S.Start()) << S.Proc().Err();

  // Each address asks again at once after a busy answer (no failure), so the queue stays full
  // until the throttle has stopped them all: 5 hashes an address.
  const int Addresses = SanitizedBuild ? 120 : 250, Tries = 400;
  std::atomic<int> Heard{0}, Busy{0}, LetIn{0}, Other{0};
  std::atomic<bool> Stop{false};
  const auto Limit = TClock::now() + 120s;
  std::vector<std::thread> Flood;
  for (int T = 0; T < Addresses; ++T)
    Flood.emplace_back([&, T] {
      bool First = true;
      for (int I = 0; I < Tries && !Stop && TClock::now() < Limit; ++I) {
        THttpAnswer A = GetFrom(FloodAddress(T), S.Port, "/", BasicAuth("ana", "mala" + std::to_string(T * Tries + I)));
        if (std::exchange(First, false)) ++Heard;
        if (A.Status == 200) ++LetIn;
        else if (A.Status == 503) ++Busy;
        else if (A.Status != 401 && A.Status != 429) ++Other;
        if (A.Status == 429) break;
      }
    });
  // Every flooding address has asked, so none of its checks is a first try any more, and the
  // queue has turned checks away.
  const bool Flooding = testsupport::WaitUntil([&] { return Heard == Addresses && Busy > 0; }, 120s);
  const int BusyBefore = Busy;
  THttpAnswer In = GetFrom("127.3.0.1", S.Port, "/", BasicAuth("ana", "clave-Buena"));
  const int BusyDuring = Busy - BusyBefore;
  Stop = true;
  for (auto& T : Flood) T.join();
  Figure("spread flood", std::to_string(Addresses) + " addresses, " + std::to_string(Busy) + " busy answers, " +
                             std::to_string(BusyDuring) + " while the real user logged in");
  ASSERT_TRUE(Flooding) << Heard << " of " << Addresses << " addresses answered, " << Busy << " busy";
  EXPECT_EQ(In.Status, 200) << In.Body;
  EXPECT_EQ(In.Body, Page);
  EXPECT_EQ(LetIn, 0);
  EXPECT_EQ(Other, 0);
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}

} // namespace
