// Share links in the settings file: what a link is made of (a random token kept only as its
// hash, an id unrelated to it), the paths a link may be made for, expiry texts, the download
// count shared by threads, the token check and its throttle, and the masked history form.
#include "ShareLinks.h"

#include "SettingsKeys.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using testsupport::TempDir;

namespace {

// Reads through the stream buffer, so a file that cannot be opened gives an empty text instead of
// an error. A test that looks for something absent would pass on that too, so pair it with a
// search that must succeed.
std::string FileText(const std::string& Path) {
  std::ifstream In(Path);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Each test gets its own folder with a root to share from (www), a plain file and a hidden one
// below that root, and a file beside the root that no link may reach.
class ShareLinksTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(Root());
    Dir.Write("www/fotos/a.jpg", "jpeg");
    Dir.Write("www/.ssh/id", "key");
    Dir.Write("fuera/b.txt", "out");
  }
  std::string Root() const { return Dir.Str() + "/www"; }
  std::string SettingsName() const { return Dir.Str() + "/Tarvelo.ini"; }
  // Below is appended to the root as it stands, so it has to begin with a slash: "/fotos" becomes
  // <folder>/www/fotos. A Max of 0 sets no limit on downloads.
  TNewLink Make(const std::string& Below, TLinkKind Kind = TLinkKind::ReadOnly, int Max = 0) {
    return MakeShareLink(Settings, Root(), Root() + Below, Kind, Now + 3600, Max);
  }

  // Dir has to stay declared before Settings: members are initialised in the order of their
  // declaration, and the name of the settings file is built from Dir.
  TempDir Dir;
  TSettingsFile Settings{Dir.Str() + "/Tarvelo.ini"};
  // Taken once per test, so an expiry can be compared exactly, as Now + 3600, even if the clock
  // moves on while the test runs.
  const int64_t Now = int64_t(std::time(nullptr));
};

} // namespace

// Two links are made so that the tokens and ids can be compared with each other, and the file is
// then searched as plain text: a token written under whatever key or section would be found.
TEST_F(ShareLinksTest, ALinkKeepsOnlyTheHashOfItsRandomToken) {
  const TNewLink A = Make("/fotos"), B = Make("/fotos/a.jpg");
  for (const TNewLink* L : {&A, &B}) {
    EXPECT_EQ(L->Token.size(), LinkTokenLength);
    EXPECT_EQ(L->Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << L->Token;
    EXPECT_EQ(L->Link.Id.size(), 8u);
    // An id is shown and stored in clear, so it must not be a piece cut out of the token, which
    // would give part of the secret away.
    EXPECT_EQ(L->Token.find(L->Link.Id), std::string::npos);
  }
  EXPECT_NE(A.Token, B.Token);
  EXPECT_NE(A.Link.Id, B.Link.Id);
  const std::string Stored = FileText(SettingsName());
  EXPECT_EQ(Stored.find(A.Token), std::string::npos) << Stored;
  EXPECT_EQ(Stored.find(B.Token), std::string::npos) << Stored;
  EXPECT_NE(Stored.find("[" + std::string(settingskeys::OwnSection) + "]"), std::string::npos) << Stored;
  // The bracket on each side makes this a search for the section's header line, so the same word
  // inside a key or a path does not count.
  EXPECT_EQ(Stored.find(std::string("[") + settingskeys::Section + "]"), std::string::npos) << Stored;

  const std::vector<TShareLink> Read = ReadShareLinks(Settings);
  ASSERT_EQ(Read.size(), 2u);
  EXPECT_EQ(Read[0].Id, A.Link.Id);
  // The stored path is the resolved one. Comparing with canonical() keeps the test right where the
  // temporary folder is itself reached through a symbolic link.
  EXPECT_EQ(Read[0].Path, std::filesystem::canonical(Root() + "/fotos").string());
  EXPECT_EQ(Read[0].TokenHash, A.Link.TokenHash);
  EXPECT_EQ(Read[1].Expires, Now + 3600);
  // A folder's address ends in a slash after the token, while a file's address carries the file's
  // own name after it.
  EXPECT_EQ(LinkAddress(A.Token, A.Link), "/enlace/" + A.Token + "/");
  EXPECT_EQ(LinkAddress(B.Token, B.Link), "/enlace/" + B.Token + "/a.jpg");
}

TEST_F(ShareLinksTest, PathsOutsideTheRootHiddenOrWrongAreRefusedAndNothingIsStored) {
  // By its text this path lies inside the root and only its target is outside, so a comparison of
  // prefixes without resolving links would accept it.
  std::filesystem::create_symlink(Dir.Str() + "/fuera", Root() + "/atajo");
  struct TCase {
    std::string Path;
    TLinkKind Kind;
  };
  for (const TCase& C : {TCase{Dir.Str() + "/fuera", TLinkKind::ReadOnly}, TCase{Root() + "/../fuera/b.txt", TLinkKind::ReadOnly},
                         TCase{Root() + "/atajo", TLinkKind::ReadOnly}, TCase{Root() + "/.ssh/id", TLinkKind::ReadOnly},
                         TCase{Root() + "/.ssh", TLinkKind::UploadOnly}, TCase{Root() + "/nada", TLinkKind::ReadOnly},
                         TCase{Root() + "/fotos/a.jpg", TLinkKind::UploadOnly}}) {
    SCOPED_TRACE(C.Path);
    EXPECT_THROW(MakeShareLink(Settings, Root(), C.Path, C.Kind, Now + 60, 0), ELinkError);
  }
  EXPECT_THROW(MakeShareLink(Settings, Root(), Root(), TLinkKind::ReadOnly, Now - 1, 0), ELinkError);
  EXPECT_THROW(MakeShareLink(Settings, Root(), Root(), TLinkKind::ReadOnly, Now + 60, -1), ELinkError);
  // Must come before the valid link below, which does store a record; here it proves that none of
  // the refused attempts left one behind.
  EXPECT_TRUE(ReadShareLinks(Settings).empty());
  // The root itself may be shared.
  EXPECT_NO_THROW(MakeShareLink(Settings, Root(), Root(), TLinkKind::UploadOnly, Now + 60, 0));
}

TEST_F(ShareLinksTest, RevokeRemovesTheLinkAndItsCountOnly) {
  const TNewLink A = Make("/fotos"), B = Make("/fotos/a.jpg");
  const std::string Counts = LinkCountsFile(SettingsName());
  ASSERT_TRUE(CountDownload(Counts, A.Link.Id, 0));
  ASSERT_TRUE(CountDownload(Counts, B.Link.Id, 0));
  // Eight zeros have the length of an id but belong to no link, and an empty id must not match
  // either: both answer false and leave the two links alone.
  EXPECT_FALSE(RevokeShareLink(Settings, "00000000"));
  EXPECT_FALSE(RevokeShareLink(Settings, ""));
  EXPECT_TRUE(RevokeShareLink(Settings, A.Link.Id));
  EXPECT_FALSE(RevokeShareLink(Settings, A.Link.Id));
  const std::vector<TShareLink> Left = ReadShareLinks(Settings);
  ASSERT_EQ(Left.size(), 1u);
  EXPECT_EQ(Left[0].Id, B.Link.Id);
  EXPECT_EQ(DownloadsOf(Counts, A.Link.Id), 0);
  EXPECT_EQ(DownloadsOf(Counts, B.Link.Id), 1);
  // The link's own record has to go as well as its place in the list; a record left behind would
  // keep the path and the hash in the file.
  EXPECT_EQ(FileText(SettingsName()).find("enlace." + A.Link.Id), std::string::npos);
}

TEST_F(ShareLinksTest, DamagedRecordsArePassedOver) {
  const TNewLink A = Make("/fotos");
  // Replaces the list of ids but not the record that Make stored for A. The valid id stands
  // between two damaged ones, one without a proper hash and one with an unknown kind, so reading
  // must go on after a bad record and not stop there.
  Settings.WriteStrings(settingskeys::OwnSection, {{"enlaces", "zz000001," + A.Link.Id + ",zz000002"},
                                                   {"enlace.zz000001", "nohash;lectura;1;2;0;/x"},
                                                   {"enlace.zz000002", std::string(64, 'a') + ";otra;1;2;0;/x"}});
  const std::vector<TShareLink> Read = ReadShareLinks(Settings);
  ASSERT_EQ(Read.size(), 1u);
  EXPECT_EQ(Read[0].Id, A.Link.Id);
}

TEST(ShareLinkExpiry, ReadsTheFourSpansAndADay) {
  // A fixed moment in January 2027, so the dates of 2030 are in the future and 1999-01-01 is in
  // the past whatever the machine's clock says.
  const int64_t Now = 1800000000;
  EXPECT_EQ(ParseLinkExpiry("1h", Now), Now + 3600);
  EXPECT_EQ(ParseLinkExpiry("1d", Now), Now + 86400);
  EXPECT_EQ(ParseLinkExpiry("7d", Now), Now + 7 * 86400);
  EXPECT_EQ(ParseLinkExpiry("30d", Now), Now + 30 * 86400);
  for (const char* Bad : {"", "2h", "1w", "2030-02-30", "2030-13-01", "2030-1-01", "30-01-2030", "1999-01-01", "mañana"})
    EXPECT_FALSE(ParseLinkExpiry(Bad, Now)) << Bad;
  // A date lasts through its whole day in local time.
  const std::optional<int64_t> Day = ParseLinkExpiry("2030-06-15", Now);
  ASSERT_TRUE(Day);
  // The expiry is the first second after the day. For 2030-06-15 one second earlier is still the
  // 15th, and the value itself is 00:00 on the 16th.
  std::time_t Before = std::time_t(*Day - 1), At = std::time_t(*Day);
  std::tm Last{}, Next{};
  localtime_r(&Before, &Last);
  localtime_r(&At, &Next);
  EXPECT_EQ(Last.tm_mday, 15);
  EXPECT_EQ(Next.tm_mday, 16);
  EXPECT_EQ(Next.tm_hour, 0);
}

TEST_F(ShareLinksTest, TheLimitHoldsForThreadsCountingAtOnce) {
  const std::string Counts = LinkCountsFile(SettingsName());
  std::atomic<int> Given{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 8; ++T)
    Threads.emplace_back([&] {
      // Eight threads with ten tries each make 80 tries for 25 places. If reading the count and
      // writing it back were not one step, two threads could take the same place and more than 25
      // would succeed.
      for (int I = 0; I < 10; ++I)
        if (CountDownload(Counts, "abcd0123", 25)) ++Given;
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Given.load(), 25);
  EXPECT_EQ(DownloadsOf(Counts, "abcd0123"), 25);
  EXPECT_EQ(DownloadsOf(Counts, "other000"), 0);
  TShareLink L;
  L.Expires = 100;
  L.MaxDownloads = 25;
  // Both bounds are exclusive: with Expires 100 the link still serves at 99 and has expired at
  // 100, and with a limit of 25 it serves after 24 downloads but not after 25.
  EXPECT_EQ(LinkStateOf(L, 24, 99), TLinkState::Serving);
  EXPECT_EQ(LinkStateOf(L, 25, 99), TLinkState::Exhausted);
  EXPECT_EQ(LinkStateOf(L, 0, 100), TLinkState::Expired);
  L.MaxDownloads = 0;
  EXPECT_EQ(LinkStateOf(L, 1000, 99), TLinkState::Serving);
}

TEST_F(ShareLinksTest, ACheckFindsTheLinkOfItsTokenAndCountsWrongOnesAgainstTheAddress) {
  const TNewLink A = Make("/fotos"), B = Make("/fotos/a.jpg");
  TShareLinks Links;
  TLoginQueue Throttle;
  // The second link is asked for first, so a check that simply returned the first record would
  // fail.
  EXPECT_EQ(Links.Check(SettingsName(), B.Token, "127.0.0.2", Throttle).Link.Id, B.Link.Id);
  EXPECT_EQ(Links.Check(SettingsName(), A.Token, "127.0.0.2", Throttle).Link.Id, A.Link.Id);
  std::string Near = A.Token;
  // Picks a letter that surely differs from the present one, so Near has the right length and is
  // wrong in its last character only.
  Near.back() = Near.back() == 'A' ? 'B' : 'A';
  for (const std::string& Wrong : {Near, A.Token.substr(1), A.Token + "x", A.Link.Id, A.Link.TokenHash})
    EXPECT_EQ(Links.Check(SettingsName(), Wrong, "127.0.0.2", Throttle).Result, TShareLinks::TCheck::Unknown) << Wrong;
  // Five failures from one address: now even the right token waits, elsewhere it opens.
  static_assert(TLoginQueue::MaxFailuresPerWindow == 5);
  const TShareLinks::TCheck Held = Links.Check(SettingsName(), A.Token, "127.0.0.2", Throttle);
  EXPECT_EQ(Held.Result, TShareLinks::TCheck::Throttled);
  EXPECT_GT(Held.RetryAfter, 0);
  EXPECT_EQ(Links.Check(SettingsName(), A.Token, "127.0.0.3", Throttle).Result, TShareLinks::TCheck::Found);

  // A revoke through another handle of the file holds at the next check.
  TSettingsFile Other(SettingsName());
  ASSERT_TRUE(RevokeShareLink(Other, A.Link.Id));
  EXPECT_EQ(Links.Check(SettingsName(), A.Token, "127.0.0.3", Throttle).Result, TShareLinks::TCheck::Unknown);
  EXPECT_EQ(Links.Check(SettingsName(), B.Token, "127.0.0.3", Throttle).Result, TShareLinks::TCheck::Found);
}

TEST(ShareLinkMask, TheTokenNeverShows) {
  const std::string Token = "AbCdEfGhIjKlMnOpQrStUv";
  EXPECT_EQ(MaskLinkDocument("/enlace/" + Token + "/a/b.txt", "1a2b3c4d"), "/enlace/[1a2b3c4d]/a/b.txt");
  // Without a known id a question mark takes its place, so the token is hidden even when it
  // matches no link.
  EXPECT_EQ(MaskLinkDocument("/enlace/" + Token, ""), "/enlace/[?]");
  EXPECT_EQ(MaskLinkDocument("/enlace/" + Token + "/", ""), "/enlace/[?]/");
  EXPECT_EQ(MaskLinkDocument("/otra/" + Token), "/otra/" + Token);
  std::string_view T, Rest;
  // A named string and not a temporary, because T and Rest are views and the text they point into
  // has to outlive the call.
  const std::string Document = "/enlace/" + Token + "/x/";
  ASSERT_TRUE(SplitLinkDocument(Document, T, Rest));
  EXPECT_EQ(T, Token);
  EXPECT_EQ(Rest, "/x/");
  // The prefix must end at its slash: "/enlaces" only begins like "/enlace".
  EXPECT_FALSE(SplitLinkDocument("/enlaces/x", T, Rest));
}
