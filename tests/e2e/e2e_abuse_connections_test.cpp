// 20,000 connections one after another, most with a GET, some closed or reset before or
// in the middle of the request: every GET is answered, and the server's descriptors,
// threads and resident memory come back to where they were.
#include "AbuseSupport.h"

using namespace abuse;

namespace {

const std::string Page = "<p>page</p>\n";

TEST(ManyConnections, LevelsComeBackAfter20000InARow) {
  RaiseDescriptorLimit();
  THeadless S;
  S.Root.Write("index.html", Page);
  // 20,000 requests' worth of history lines is not what this test reads.
  S.WriteSettings({{"historial", "0"}});
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  const pid_t Pid = S.Proc().Pid();
  const TLevels Start = LevelsOf(Pid);
  Figure("levels at start", Start.Text());

  // The first connections bring the process's allocator and thread pool to their working
  // size; the level to come back to is measured after them.
  for (int I = 0; I < 200; ++I) ASSERT_EQ(Get(S.Port, "/").Status, 200);
  WaitForLevels(Pid, Start);
  const TLevels Base = LevelsOf(Pid);
  Figure("levels after 200 warm-up connections", Base.Text());

  enum TKind { kGet, kCloseAtOnce, kResetAtOnce, kHalfRequest, kResetAfterRequest, kKinds };
  const int Total = 20000;
  int Done = 0, Gets = 0, Answered = 0, Refused = 0;
  std::string FirstFailure;
  const auto Limit = TClock::now() + 300s;
  for (; Done < Total && TClock::now() < Limit; ++Done) {
    // One in ten does something else than a whole GET.
    TKind Kind = Done % 10 ? kGet : TKind(1 + (Done / 10) % (kKinds - 1));
    if (Kind == kGet) {
      ++Gets;
      THttpAnswer A = Get(S.Port, "/");
      if (A.Status == 200 && A.Body == Page)
        ++Answered;
      else if (FirstFailure.empty())
        FirstFailure = "connection " + std::to_string(Done) + ": status " + std::to_string(A.Status);
      continue;
    }
    int Fd = Connect(S.Port);
    if (Fd < 0) {
      ++Refused;
      continue;
    }
    const std::string Half = "GET / HTTP/1.1\r\nHost: 12";
    const std::string Whole = "GET / HTTP/1.1\r\n\r\n";
    switch (Kind) {
      case kCloseAtOnce:
        ::close(Fd);
        break;
      case kResetAtOnce:
        ResetClose(Fd);
        break;
      case kHalfRequest:
        (void)!::send(Fd, Half.data(), Half.size(), MSG_NOSIGNAL);
        ::close(Fd);
        break;
      default:
        (void)!::send(Fd, Whole.data(), Whole.size(), MSG_NOSIGNAL);
        ResetClose(Fd);
        break;
    }
  }
  Figure("connections made", std::to_string(Done) + " (" + std::to_string(Gets) + " GETs)");
  EXPECT_EQ(Answered, Gets) << FirstFailure;
  EXPECT_EQ(Refused, 0);

  TLevels After = WaitForLevels(Pid, Base);
  Figure("levels after 20000 connections", After.Text());
  EXPECT_LE(After.Fds, Base.Fds);
  EXPECT_LE(After.Threads, Base.Threads);
  if (!SanitizedBuild) {
    EXPECT_LE(After.RssKiB, Base.RssKiB + 2048) << "resident memory grew by " << After.RssKiB - Base.RssKiB << " KiB";
  }

  THttpAnswer Last = Get(S.Port, "/");
  EXPECT_EQ(Last.Status, 200);
  EXPECT_EQ(Last.Body, Page);
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}

} // namespace
