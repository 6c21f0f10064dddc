// The listing's write controls against the real binary run with --write, in headless
// Chromium on a phone-sized page: a folder made, a file renamed, one deleted after its
// confirmation, refusals told in Spanish; and the page with writes off has none of it.
#include "AbuseSupport.h"
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace e2e;
using testsupport::ReadFile;
namespace fs = std::filesystem;

namespace {

const std::string PageDriver = std::string(TARVELO_SOURCE_DIR) + "/tests/e2e/cdp_page.py";

class ListingWrites : public ::testing::Test {
protected:
  void SetUp() override {
    S.WriteSettings({{"listardir", "1"}});
    for (auto Name : {"a.txt", "b.txt", "borrar.txt"}) S.Root.Write(Name, Name);
    S.Root.Write("nota.txt", "la nota");
    S.Root.Write("Fotos/x.jpg", "jpg");
  }
  void TearDown() override {
    if (S.Child->Running()) {
      int Status = S.Stop();
      EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    }
  }
  THeadless S;
};

} // namespace

TEST_F(ListingWrites, APhoneMakesRenamesAndDeletesThroughThePageAndReadsWhyARefusalCame) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  if (!S.Start({"--write"})) GTEST_SKIP() << "this build has no --write option yet: " << S.Proc().Err();
  // The methods themselves come from their own unit; until they answer, there is nothing to drive.
  THttpAnswer Probe = abuse::Ask(S.Port, "MKCOL /sonda/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (Probe.Status == 501) GTEST_SKIP() << "MKCOL is not built yet (501): " << Probe.Body;
  ASSERT_EQ(Probe.Status, 201) << Probe.Body;
  fs::remove(S.Root.Path() / "sonda");
  // With locks built, a locked file's delete is refused with 423 and the page says so.
  S.Root.Write("bloqueado.txt", "bloqueado");
  const std::string LockBody = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\">"
                               "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
  THttpAnswer Lock = abuse::Ask(S.Port, "LOCK /bloqueado.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nTimeout: Second-600\r\n"
                                        "Content-Type: application/xml\r\nContent-Length: " +
                                            std::to_string(LockBody.size()) + "\r\n\r\n" + LockBody);
  const bool Locked = Lock.Status == 200;
  if (!Locked) fs::remove(S.Root.Path() / "bloqueado.txt");

  TRunResult R = e2e::Run({"python3", PageDriver, "writes", S.Url("/")}, {}, 300s);
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  std::map<std::string, std::string> Saw = e2e::DriverLines(R.Out);
  SCOPED_TRACE(R.Out);
  const std::string Others = Locked ? "bloqueado.txt|" : "";
  EXPECT_EQ(Saw["page.names"], "Fotos/|a.txt|b.txt|" + Others + "borrar.txt|nota.txt");
  EXPECT_GE(std::stod(Saw["page.minTarget"]), 44);
  EXPECT_EQ(Saw["afterNewFolder"], "Fotos/|Fotos nuevas/|a.txt|b.txt|" + Others + "borrar.txt|nota.txt");
  EXPECT_EQ(Saw["afterRename"], "Fotos/|Fotos nuevas/|a.txt|b.txt|" + Others + "borrar.txt|nota final.txt");
  EXPECT_EQ(Saw["afterCancel.open"], "false");
  EXPECT_EQ(Saw["afterDelete"], "Fotos/|Fotos nuevas/|a.txt|b.txt|" + Others + "nota final.txt");
  // The reason follows the status, whoever worded it; the names stay as they were.
  for (auto [Step, Said] : {std::pair{"renameRefused", "No se pudo cambiar el nombre de «a.txt» a «b.txt» (error 412): "},
                            {"folderRefused", "No se pudo crear la carpeta «Fotos nuevas» (error 405): "}}) {
    const std::string Text = Saw[std::string(Step) + ".said"];
    EXPECT_TRUE(Text.starts_with(Said) && Text.size() > std::string(Said).size() + 5) << Step << ": " << Text;
    EXPECT_EQ(Saw[std::string(Step) + ".names"], Saw["afterDelete"]) << Step;
  }
  if (Locked) {
    EXPECT_TRUE(Saw["deleteRefused.said"].starts_with("No se pudo eliminar «bloqueado.txt» (error 423): "));
  }

  EXPECT_TRUE(fs::is_directory(S.Root.Path() / "Fotos nuevas"));
  EXPECT_EQ(ReadFile(S.Root.Path() / "nota final.txt"), "la nota");
  EXPECT_FALSE(fs::exists(S.Root.Path() / "nota.txt"));
  EXPECT_FALSE(fs::exists(S.Root.Path() / "borrar.txt"));
  EXPECT_EQ(ReadFile(S.Root.Path() / "a.txt"), "a.txt");
  EXPECT_EQ(ReadFile(S.Root.Path() / "b.txt"), "b.txt");
  if (Locked) {
    EXPECT_EQ(ReadFile(S.Root.Path() / "bloqueado.txt"), "bloqueado");
  }
  // Each change is in the history as the method it was.
  for (auto Line : {"Cmd : MKCOL Doc : /Fotos nuevas/", "Cmd : MOVE Doc : /nota.txt", "Cmd : DELETE Doc : /borrar.txt"})
    EXPECT_NE(S.Proc().Out().find(Line), std::string::npos) << Line;
}

TEST_F(ListingWrites, WithoutWritesThePageHasNoWriteControls) {
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::string Page = Curl(S, {S.Url("/")}).Body;
  ASSERT_NE(Page.find("<span>nota.txt</span>"), std::string::npos) << Page;
  EXPECT_NE(Page.find("type=\"file\" multiple"), std::string::npos);
  for (auto Control : {"Nueva carpeta", "class=\"x\"", "<dialog", "MKCOL", "DELETE"})
    EXPECT_EQ(Page.find(Control), std::string::npos) << Control;
}
