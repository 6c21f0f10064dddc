// Share links through the real program: made, listed and revoked from the command line on
// the settings file of a running headless server, which serves the link without a password,
// stops at once when it is revoked, and never prints the token in its history; a browser
// sends files through an upload-only link's page, which shows none.
#include "E2ESupport.h"

#include <filesystem>
#include <sstream>

using namespace e2e;

namespace {

// Splits at newlines. A final newline adds no empty element and empty text gives an empty vector,
// so the size is the number of lines printed.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) Out.push_back(Line);
  return Out;
}

class ShareLinksEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    S.Root.Write("fotos/playa.jpg", "imagen");
    S.Root.Write("otra.txt", "no es del enlace");
    S.WriteSettings({{"rootpath", S.Root.Str()}, {"usarusers", "1"}});
  }
  // Stops only a server that still runs: one test stops it itself to read its whole output, and
  // another never starts it.
  void TearDown() override {
    if (S.Proc().Running()) { EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err(); }
  }
  // Runs one command to its end on the settings file that the server of `S` uses. It works with
  // that server stopped or running, which lets a test change links while they are being served.
  TRunResult Links(std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"--settings", S.Settings()});
    return RunTarvelo(Args);
  }
  THeadless S;
};

} // namespace

TEST_F(ShareLinksEndToEnd, MadeListedServedAndRevokedWhileServing) {
  TRunResult Made = Links({"--make-link", S.Root.Str() + "/fotos", "--max-downloads", "3", "--expires", "1d",
                           "-p", "8123"});
  ASSERT_TRUE(Made.Exited(0)) << Made.Describe();
  const std::vector<std::string> Out = Lines(Made.Out);
  ASSERT_GE(Out.size(), 2u) << Made.Out;
  const std::string Path = Out[0];
  // 8 characters of "/enlace/", 22 of token and the final slash: 31 in all. The substr(8, 22)
  // below relies on this check.
  ASSERT_TRUE(Path.starts_with("/enlace/") && Path.ends_with("/") && Path.size() == 8 + 22 + 1) << Path;
  const std::string Token = Path.substr(8, 22);
  // Nothing listens on 8123 yet: the port given with -p only shapes the printed address. The path
  // holds no port, so it is joined later to the address of the server really started.
  EXPECT_EQ(Out.back(), "http://127.0.0.1:8123" + Path);
  // The id is the 8 characters after "Enlace " on standard error. It names the link in the
  // listing, the revocation and the history, where the token must not appear.
  const std::string Id = Made.Err.substr(std::string("Enlace ").size(), 8);
  EXPECT_TRUE(Made.Err.starts_with("Enlace " + Id + ": solo lectura, caduca el ")) << Made.Err;
  EXPECT_NE(Made.Err.find("3 descargas como mucho"), std::string::npos) << Made.Err;
  EXPECT_EQ(ReadFile(S.Settings()).find(Token), std::string::npos);

  TRunResult Listed = Links({"--list-links"});
  ASSERT_TRUE(Listed.Exited(0)) << Listed.Describe();
  ASSERT_EQ(Lines(Listed.Out).size(), 1u) << Listed.Out;
  EXPECT_TRUE(Listed.Out.starts_with(Id + "  solo lectura  vigente  caduca ")) << Listed.Out;
  // The listing shows the resolved path, so the expected one is made canonical too; a temporary
  // folder reached through a symbolic link would not match otherwise.
  EXPECT_NE(Listed.Out.find("descargas 0 de 3  " + std::filesystem::canonical(S.Root.Path() / "fotos").string()),
            std::string::npos)
      << Listed.Out;
  EXPECT_EQ(Listed.Out.find(Token), std::string::npos);

  ASSERT_TRUE(S.Start({"--list"})) << S.Proc().Err();
  // Without the link the same file asks for a password, so the 200 that follows is owed to the
  // link alone.
  EXPECT_EQ(Curl(S, {S.Url("/fotos/playa.jpg")}).Status, 401);
  THttpAnswer Got = Curl(S, {S.Url(Path + "playa.jpg")});
  EXPECT_EQ(Got.Status, 200);
  EXPECT_EQ(Got.Body, "imagen");
  // --path-as-is keeps curl from folding the "../" away before sending. The file exists one level
  // above the linked folder, so the 404 means it was refused, not absent.
  EXPECT_EQ(Curl(S, {"--path-as-is", S.Url(Path + "../otra.txt")}).Status, 404);
  EXPECT_EQ(Curl(S, {S.Url(Path + "%2e%2e%2fotra.txt")}).Status, 404);
  // One file was delivered and two requests got 404: only the delivery counts against the 3.
  EXPECT_NE(Links({"--list-links"}).Out.find("descargas 1 de 3"), std::string::npos);

  TRunResult Revoked = Links({"--revoke-link", Id});
  ASSERT_TRUE(Revoked.Exited(0)) << Revoked.Describe();
  EXPECT_EQ(Revoked.Out, "Enlace " + Id + " retirado.\n");
  // The very next request after the command returned.
  EXPECT_EQ(Curl(S, {S.Url(Path + "playa.jpg")}).Status, 404);
  EXPECT_EQ(Links({"--list-links"}).Out, "");
  TRunResult Again = Links({"--revoke-link", Id});
  EXPECT_TRUE(Again.Exited(1)) << Again.Describe();
  EXPECT_EQ(Again.Err, "No hay ningún enlace " + Id + ".\n");

  // Stopped before its output is read, so the search for the token covers the whole run.
  ASSERT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
  const std::string Printed = S.Proc().Out() + S.Proc().Err();
  EXPECT_EQ(Printed.find(Token), std::string::npos) << Printed;
  EXPECT_NE(Printed.find("/enlace/[" + Id + "]/playa.jpg"), std::string::npos) << Printed;
}

TEST_F(ShareLinksEndToEnd, BadLinkCommandsAreRefusedAndStoreNothing) {
  testsupport::TempDir Elsewhere;
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    // The expected start of standard error; when empty, the text is not checked.
    std::string Err;
  };
  // Status 1 is for a well-formed command whose target does not allow the link, 2 for options or
  // values that are not accepted, such as zero downloads or a past date.
  const TCase Cases[] = {
    {{"--make-link", Elsewhere.Str()}, 1, "«" + Elsewhere.Str() + "» no está dentro de la carpeta compartida.\n"},
    {{"--make-link", S.Root.Str() + "/otra.txt", "--upload-only"}, 1,
     "Un enlace solo para subir archivos tiene que ser de una carpeta.\n"},
    {{"--make-link", S.Root.Str() + "/nada"}, 1, "No existe «" + S.Root.Str() + "/nada».\n"},
    {{"--make-link", S.Root.Str(), "--expires", "2d"}, 2, ""},
    {{"--make-link", S.Root.Str(), "--expires", "2000-01-01"}, 2, ""},
    {{"--make-link", S.Root.Str(), "--max-downloads", "0"}, 2, ""},
    {{"--list-links", "--upload-only"}, 2, "--upload-only solo vale con --make-link.\n"},
    {{"--list-links", "--revoke-link", "x"}, 2, ""},
    {{"--make-link", S.Root.Str(), "--headless"}, 2, ""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Args.front() + " " + C.Args.back());
    TRunResult R = Links(C.Args);
    EXPECT_TRUE(R.Exited(C.Status)) << R.Describe();
    if (!C.Err.empty()) { EXPECT_TRUE(R.Err.starts_with(C.Err)) << R.Err; }
    EXPECT_TRUE(R.Out.empty()) << R.Out;
  }
  // Checked once after all the cases: a link left by any of them would show here.
  EXPECT_EQ(Links({"--list-links"}).Out, "");
  EXPECT_EQ(ReadFile(S.Settings()).find("enlace"), std::string::npos);
}

TEST_F(ShareLinksEndToEnd, APhoneSendsFilesThroughAnUploadOnlyLinkAndSeesNone) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  S.Root.Write("buzon/privado.txt", "de antes");
  TRunResult Made = Links({"--make-link", S.Root.Str() + "/buzon", "--upload-only"});
  ASSERT_TRUE(Made.Exited(0)) << Made.Describe();
  const std::string Path = Lines(Made.Out).at(0);
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();

  testsupport::TempDir Local;
  // One name that is accepted and one starting with a dot, sent together: the refusal of the
  // second must not stop the first.
  const std::filesystem::path Files[] = {Local.Write("foto.jpg", "jpeg"), Local.Write(".secreto", "s")};
  TRunResult R = e2e::Run({"python3", std::string(TARVELO_SOURCE_DIR) + "/tests/e2e/cdp_page.py", "upload",
                           S.Url(Path), Files[0].string(), Files[1].string()},
                          {}, 180s);
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  EXPECT_NE(R.Out.find("\"text\": \"Subido: foto.jpg\""), std::string::npos) << R.Out;
  // The driver prints JSON with non-ASCII letters escaped, so the "á" is looked for as a backslash
  // and "u00e1".
  EXPECT_NE(R.Out.find("\"reason\": \"Nombre de archivo no v\\u00e1lido.\""), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("\"names\": []"), std::string::npos) << R.Out;   // the folder is not shown
  EXPECT_EQ(R.Out.find("privado"), std::string::npos) << R.Out;
  EXPECT_EQ(ReadFile(S.Root.Path() / "buzon/foto.jpg"), "jpeg");
  EXPECT_FALSE(std::filesystem::exists(S.Root.Path() / "buzon/.secreto"));
  // The file was there before the link was made, so the 404 shows that knowing its name is not
  // enough to read it.
  EXPECT_EQ(Curl(S, {S.Url(Path + "privado.txt")}).Status, 404);
}
