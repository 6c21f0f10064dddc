// Readers of a large listing that take their answer slowly, all from one address: what they
// hold of the headless server stays bounded, those past the bound wait or are told to come
// back, and another address is answered meanwhile. Bounded in count and time; never timed.
#include "AbuseSupport.h"

#include <cstring>
#include <fcntl.h>

using namespace abuse;

namespace {

constexpr int Files = 20000;
constexpr int Readers = 64;

/// The header block of the answer on `Fd`, read a little at a time and no further, so the
/// body stays with the server; empty when none came within `Limit`.
std::string HeaderBlockOf(int Fd, std::chrono::milliseconds Limit) {
  const auto End = TClock::now() + Limit;
  std::string Got;
  char Buf[256];
  while (Got.find("\r\n\r\n") == std::string::npos) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - TClock::now()).count();
    pollfd P{Fd, POLLIN, 0};
    if (Left <= 0 || ::poll(&P, 1, int(Left)) <= 0) return {};
    const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
    if (N <= 0) break;
    Got.append(Buf, size_t(N));
  }
  return Got.substr(0, Got.find("\r\n\r\n") + 4);
}

} // namespace

struct TNamesCase {
  const char* Label;
  /// Bytes of each name; a long one makes a page that the socket buffers cannot take, so
  /// every page being sent stays with the server until its reader takes it.
  size_t NameSize;
  long BoundMiB;
};

void PrintTo(const TNamesCase& Case, std::ostream* Out) { *Out << Case.Label; }

class SlowListingNames : public ::testing::TestWithParam<TNamesCase> {};

INSTANTIATE_TEST_SUITE_P(Names, SlowListingNames,
                         ::testing::Values(TNamesCase{"Short", 26, 32}, TNamesCase{"Long", 200, 48}),
                         [](const auto& Info) { return std::string(Info.param.Label); });

TEST_P(SlowListingNames, ReadersOfALargeListingFromOneAddressHoldLittleAndAnotherAddressIsServed) {
  if (SanitizedBuild) GTEST_SKIP() << "tens of thousands of files only in the normal build";
  RaiseDescriptorLimit();
  THeadless S;
  for (int I = 0; I < Files; ++I) {
    char Number[64];
    std::snprintf(Number, sizeof Number, "informe semanal %06d.txt", I);
    const std::string Name = std::string(GetParam().NameSize - std::strlen(Number), 'x') + Number;
    const int Fd = ::open((S.Root.Str() + "/" + Name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(Fd, 0) << Name;
    ::close(Fd);
  }
  S.WriteSettings({{"historial", "0"}});
  ASSERT_TRUE(S.Start({"--list"})) << S.Proc().Err();
  const pid_t Pid = S.Proc().Pid();
  const std::string More = "10000 elementos más no se muestran";
  for (int I = 0; I < 3; ++I) {   // warm-up: the folder in the cache, the server's buffers made
    THttpAnswer A = Get(S.Port, "/");
    ASSERT_EQ(A.Status, 200);
    ASSERT_NE(A.Body.find(More), std::string::npos);
  }
  const TLevels Base = WaitForLevels(Pid, LevelsOf(Pid));
  Figure("levels at start", Base.Text());
  // The peak from here on: the start itself went higher than what is asked of the readers.
  std::ofstream("/proc/" + std::to_string(Pid) + "/clear_refs") << "5";
  ASSERT_LE(StatusKiB(Pid, "VmHWM"), Base.RssKiB + 1024) << "the peak of resident memory could not be reset";

  // Each reader's window is small and it never reads past the header block: every page
  // being sent stalls after its first pieces, as under a client that takes 1 KiB at a time.
  TConnections Slow;
  const std::string Request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int I = 0; I < Readers; ++I) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int Small = 4096;
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(S.Port);
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To), 0);
    Slow.Add(Fd);
    ASSERT_EQ(::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL), ssize_t(Request.size()));
  }
  int Pages = 0, ComeBack = 0;
  for (int Fd : Slow.All()) {
    THttpAnswer A = e2e::ParseAnswer(HeaderBlockOf(Fd, 60s));
    if (A.Status == 200) {
      ++Pages;
    } else {
      EXPECT_EQ(A.Status, 503) << A.HeaderBlock;
      EXPECT_FALSE(A.Header("retry-after").empty()) << A.HeaderBlock;
      ++ComeBack;
    }
  }
  Figure("pages being sent, told to come back", std::to_string(Pages) + ", " + std::to_string(ComeBack));
  EXPECT_GT(Pages, 0);

  // While they hold on, another address gets the whole page.
  THttpAnswer Other = GetFrom("127.0.0.2", S.Port, "/");
  EXPECT_EQ(Other.Status, 200);
  EXPECT_NE(Other.Body.find(More), std::string::npos);
  EXPECT_TRUE(Other.Body.ends_with("</html>\n"));

  // Every page being sent has made its answer by now: the peak covers all they hold.
  const long Peak = StatusKiB(Pid, "VmHWM");
  Figure("peak growth", std::to_string(Peak - Base.RssKiB) + " KiB");
  EXPECT_LE(Peak, Base.RssKiB + GetParam().BoundMiB * 1024) << "start " << Base.RssKiB << " KiB";

  Slow.CloseAll();
  const TLevels After = WaitForLevels(Pid, Base, 60s);
  Figure("levels after", After.Text());
  EXPECT_LE(After.Threads, Base.Threads + 2);
  EXPECT_LE(After.Fds, Base.Fds + 2);
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}

TEST(SlowListing, ArchivesBeyondTheShareOfOneAddressAreToldToComeBackAndAnotherAddressGetsOne) {
  RaiseDescriptorLimit();
  THeadless S;
  // Far more than the socket buffers take: a reader that never reads holds its archive.
  MakeSparseFile(S.Root.Path() / "disco.img", int64_t(64) << 20, "fin");
  S.WriteSettings({{"historial", "0"}});
  ASSERT_TRUE(S.Start({"--list"})) << S.Proc().Err();

  constexpr int Downloads = 8;
  TConnections Slow;
  const std::string Request = "GET /?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int I = 0; I < Downloads; ++I) {
    const int Fd = Connect(S.Port);
    ASSERT_GE(Fd, 0);
    Slow.Add(Fd);
    ASSERT_EQ(::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL), ssize_t(Request.size()));
  }
  int Archives = 0, ComeBack = 0;
  for (int Fd : Slow.All()) {
    THttpAnswer A = e2e::ParseAnswer(HeaderBlockOf(Fd, 60s));
    if (A.Status == 200) {
      EXPECT_EQ(A.Header("content-type"), "application/zip");
      ++Archives;
    } else {
      EXPECT_EQ(A.Status, 503) << A.HeaderBlock;
      EXPECT_FALSE(A.Header("retry-after").empty()) << A.HeaderBlock;
      ++ComeBack;
    }
  }
  Figure("archives being sent, told to come back", std::to_string(Archives) + ", " + std::to_string(ComeBack));
  EXPECT_GT(Archives, 0);
  EXPECT_GT(ComeBack, 0) << "every one of " << Downloads << " archives from one address was being made at once";

  // Another address downloads one whole meanwhile, and browses.
  testsupport::TempDir Got;
  const std::string Zip = Got.Str() + "/r.zip";
  {
    std::ofstream Out(Zip, std::ios::binary);
    Out << GetFrom("127.0.0.2", S.Port, "/?zip").Body;
  }
  EXPECT_NE(e2e::Shell("unzip -t " + e2e::Quote(Zip)).Out.find("No errors detected"), std::string::npos);
  EXPECT_EQ(GetFrom("127.0.0.2", S.Port, "/").Status, 200);
  // And the same address too still browses: listings are counted apart from downloads.
  EXPECT_EQ(Get(S.Port, "/").Status, 200);
  Slow.CloseAll();
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}
