// Logins and the program's own files under attack, against the real binary: a flood of wrong
// passwords from one address leaves another address's login working, a settings file with an
// absurd user count starts at once, and a root above the settings folder never gives away the
// settings file, the made certificate or its key.
#include "AbuseSupport.h"

using namespace abuse;

namespace {

const std::string Page = "<p>members only</p>\n";

TEST(LoginFlood, AnotherAddressLogsInWhileOneAddressIsThrottled) {
  THeadless S;
  S.Root.Write("index.html", Page);
  S.WriteSettings({{"usarusers", "1"}, {"historial", "0"}});
  e2e::TRunResult Added = e2e::RunTarvelo({"--settings", S.Settings(), "--add-user", "ana"}, "clave-Buena\n");
  ASSERT_TRUE(Added.Exited(0)) << Added.Describe();
  ASSERT_TRUE(S.Start()) << S.Proc().Err();

  const int Threads = SanitizedBuild ? 4 : 12, PerThread = SanitizedBuild ? 20 : 60;
  std::atomic<int> LetIn{0}, Challenged{0}, Throttled{0}, Other{0};
  std::atomic<bool> Stop{false};
  const auto Limit = TClock::now() + 60s;
  std::vector<std::thread> Flood;
  for (int T = 0; T < Threads; ++T)
    Flood.emplace_back([&, T] {
      for (int I = 0; I < PerThread && !Stop && TClock::now() < Limit; ++I) {
        THttpAnswer A = Get(S.Port, "/", BasicAuth(I % 2 ? "ana" : "nadie", "mala" + std::to_string(T * 1000 + I)));
        if (A.Status == 200) ++LetIn;
        else if (A.Status == 401) ++Challenged;
        else if (A.Status == 429 && !A.Header("retry-after").empty()) ++Throttled;
        else ++Other;
      }
    });
  // The real user logs in from another address while the flood is throttled.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Throttled > 0; }, 60s));
  THttpAnswer In = GetFrom("127.0.0.2", S.Port, "/", BasicAuth("ana", "clave-Buena"));
  Stop = true;
  for (auto& T : Flood) T.join();
  Figure("flood answers", std::to_string(Challenged) + " challenged, " + std::to_string(Throttled) + " throttled, " +
                              std::to_string(Other) + " other");
  EXPECT_EQ(In.Status, 200);
  EXPECT_EQ(In.Body, Page);
  EXPECT_EQ(LetIn, 0);
  EXPECT_GT(Throttled, 0);
  // Only a few failures a minute are ever hashed for the flooding address.
  EXPECT_LE(Challenged, 5);
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}

TEST(DamagedSettings, AHugeUserCountStartsAndServes) {
  THeadless S;
  S.Root.Write("index.html", Page);
  e2e::WriteFile(S.Settings(), "[httpservercfg]\r\nusarusers=0\r\nnrousers=2147483647\r\nuser1=ana\r\npass1=x\r\n");
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  THttpAnswer A = Get(S.Port, "/");
  EXPECT_EQ(A.Status, 200);
  EXPECT_EQ(A.Body, Page);
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}

TEST(ProgramFiles, ARootAboveTheSettingsFolderNeverServesThem) {
  THeadless S;
  S.WriteSettings({{"historial", "0"}});
  // A start over HTTPS makes the certificate and its key beside the settings file.
  S.Https = true;
  ASSERT_TRUE(S.Start({"--https"})) << S.Proc().Err();
  ASSERT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
  S.Https = false;
  ASSERT_TRUE(std::filesystem::exists(S.MadeKey()));
  ASSERT_TRUE(std::filesystem::exists(S.MadeCert()));
  e2e::WriteFile(S.Config.Path() / "notes.log", "<script>x()</script>");
  ASSERT_EQ(::symlink(S.MadeKey().c_str(), (S.Config.Path() / "key.txt").c_str()), 0);

  S.GiveRoot = false;
  const std::filesystem::path Above = S.Config.Path().parent_path();
  ASSERT_TRUE(S.Start({"--root", Above.string()})) << S.Proc().Err();
  const std::string Folder = "/" + S.Config.Path().filename().string();
  for (const std::string Name : {"/Tarvelo.ini", "/tarvelo-key.pem", "/tarvelo-cert.pem", "/key.txt"}) {
    SCOPED_TRACE(Name);
    THttpAnswer A = Get(S.Port, Folder + Name);
    EXPECT_EQ(A.Status, 404);
    EXPECT_EQ(A.Body, "<html><body><b>Error 404</b><br>El archivo. No fue encontrado.</body></html>");
  }
  // Other files of that folder are served, as what they are.
  THttpAnswer Notes = Get(S.Port, Folder + "/notes.log");
  EXPECT_EQ(Notes.Status, 200);
  EXPECT_EQ(Notes.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(Notes.Header("x-content-type-options"), "nosniff");
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}

} // namespace
