// What a share must never give away or take, against the real binary: a home folder's hidden
// files and folders (no write below them ever, reads only with --hidden), the program's own
// files when the root is the executable's folder, and a TLS pair given on the command line
// inside the root. Upload names that a display would show reordered are refused.
#include "E2ESupport.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

std::string Put(const THeadless& S, const std::string& Target, const std::string& Body) {
  return S.Raw("PUT " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(Body.size()) +
               "\r\n\r\n" + Body);
}

THttpAnswer Ask(const THeadless& S, const std::string& Method, const std::string& Target) {
  return ParseAnswer(S.Raw(Method + " " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
}

/// The names inside a .zip, as Python's zipfile reads them, one per line; "<unreadable>" when
/// it cannot open the archive.
std::string ZipNames(const std::string& Archive) {
  testsupport::TempDir Work;
  const std::string File = Work.Str() + "/a.zip";
  WriteFile(File, Archive);
  TShell S = Shell("python3 -c 'import sys, zipfile; print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
                   Quote(File));
  return S.Ok ? S.Out : "<unreadable>";
}

// --- A home folder shared -----------------------------------------------------------------

class HomeShared : public ::testing::Test {
protected:
  void SetUp() override {
    S.Root.Write(".ssh/authorized_keys", "ssh-ed25519 AAAA owner\n");
    S.Root.Write(".config/autostart/keep.desktop", "[Desktop Entry]\n");
    S.Root.Write(".git/config", "[core]\n");
    S.Root.Write(".bashrc", "alias ll='ls -l'\n");
    S.Root.Write(".well-known/x", "well known\n");
    S.Root.Write("fotos/playa.jpg", "jpeg");
    S.Root.Write("notas.txt", "visible\n");
  }
  void TearDown() override {
    if (S.Child->Running()) {
      EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
    }
  }
  /// Every file below the root with its content, hidden ones included.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> Out;
    for (const auto& E : fs::recursive_directory_iterator(S.Root.Path()))
      if (E.is_regular_file()) Out[fs::relative(E.path(), S.Root.Path()).string()] = ReadFile(E.path());
    return Out;
  }
  THeadless S;
};

TEST_F(HomeShared, NothingIsWrittenAtOrBelowAHiddenPartEvenWithHiddenServed) {
  for (bool Hidden : {false, true}) {
    SCOPED_TRACE(Hidden ? "--hidden" : "default");
    std::vector<std::string> Extra{"--upload", "--list"};
    if (Hidden) Extra.push_back("--hidden");
    ASSERT_TRUE(S.Start(Extra)) << S.Proc().Err();
    const auto Before = Tree();
    for (const char* Target :
         {"/.ssh/authorized_keys", "/.ssh/authorized_keys2", "/.config/autostart/x.desktop", "/.git/hooks-planted",
          "/.nueva/x.txt", "/.well-known/y", "/fotos/.oculto", "/fotos/./x.txt", "/fotos/../.bashrc2",
          "/%2essh/authorized_keys2", "/fotos%2f..%2f.ssh%2fx", "/.%2e/x.txt"}) {
      SCOPED_TRACE(Target);
      EXPECT_EQ(ParseAnswer(Put(S, Target, "planted\n")).Status, 400);
    }
    EXPECT_EQ(Tree(), Before);
    // An ordinary upload still arrives.
    EXPECT_EQ(ParseAnswer(Put(S, "/fotos/nueva.jpg", "new")).Status, 201);
    fs::remove(S.Root.Path() / "fotos/nueva.jpg");
    ASSERT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
  }
}

TEST_F(HomeShared, HiddenPathsAreMissingByDefaultButWellKnown) {
  ASSERT_TRUE(S.Start({"--list"})) << S.Proc().Err();
  for (const char* Target : {"/.bashrc", "/.ssh/authorized_keys", "/.ssh/", "/.ssh", "/.git/config",
                             "/.config/autostart/", "/fotos/../.bashrc", "/%2ebashrc", "/.ssh/?zip",
                             "/.well-known/../.bashrc", "/.well-known/.x"}) {
    SCOPED_TRACE(Target);
    for (const char* Method : {"GET", "HEAD"}) {
      THttpAnswer A = Ask(S, Method, Target);
      EXPECT_EQ(A.Status, 404) << Method << "\n" << A.HeaderBlock;
    }
  }
  THttpAnswer Known = Ask(S, "GET", "/.well-known/x");
  EXPECT_EQ(Known.Status, 200);
  EXPECT_EQ(Known.Body, "well known\n");

  THttpAnswer Listing = Ask(S, "GET", "/");
  ASSERT_EQ(Listing.Status, 200);
  EXPECT_NE(Listing.Body.find("notas.txt"), std::string::npos);
  for (const char* Name : {".bashrc", ".ssh", ".git", ".config", ".well-known"})
    EXPECT_EQ(Listing.Body.find(Name), std::string::npos) << Name;
  EXPECT_EQ(ZipNames(Ask(S, "GET", "/?zip").Body), "fotos/\nfotos/playa.jpg\nnotas.txt\n");
}

TEST_F(HomeShared, HiddenServedListsAndArchivesThemForOneRun) {
  ASSERT_TRUE(S.Start({"--list", "--hidden"})) << S.Proc().Err();
  EXPECT_TRUE(S.Proc().WaitForOut("Archivos ocultos: sí\n")) << S.Proc().Out();
  EXPECT_EQ(Ask(S, "GET", "/.bashrc").Body, "alias ll='ls -l'\n");
  EXPECT_EQ(Ask(S, "GET", "/.ssh/authorized_keys").Status, 200);
  THttpAnswer Listing = Ask(S, "GET", "/.config/");
  EXPECT_EQ(Listing.Status, 200);
  EXPECT_NE(Listing.Body.find("autostart"), std::string::npos);
  EXPECT_NE(Ask(S, "GET", "/").Body.find(".bashrc"), std::string::npos);
  const std::string Names = ZipNames(Ask(S, "GET", "/?zip").Body);
  for (const char* Name : {".bashrc\n", ".ssh/authorized_keys\n", ".git/config\n", "notas.txt\n"})
    EXPECT_NE(Names.find(Name), std::string::npos) << Name << " in\n" << Names;
  ASSERT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();

  // Nothing was stored: the next run hides them again.
  ASSERT_TRUE(S.Start({"--list"})) << S.Proc().Err();
  EXPECT_EQ(Ask(S, "GET", "/.bashrc").Status, 404);
}

TEST_F(HomeShared, UploadNamesWithBidiControlsAreRefused) {
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  // U+202A..U+202E, U+2066..U+2069, U+200E, U+200F and U+061C, as UTF-8 percent-encoded.
  for (const char* Control : {"%E2%80%AA", "%E2%80%AB", "%E2%80%AC", "%E2%80%AD", "%E2%80%AE", "%E2%81%A6",
                              "%E2%81%A7", "%E2%81%A8", "%E2%81%A9", "%E2%80%8E", "%E2%80%8F", "%D8%9C"}) {
    SCOPED_TRACE(Control);
    EXPECT_EQ(ParseAnswer(Put(S, std::string("/fotos/evil") + Control + "txt.exe", "MZ")).Status, 400);
  }
  // Neighbours of those characters, accents and bytes that are not UTF-8 are names as any.
  for (const auto& [Target, Name] : std::vector<std::pair<std::string, std::string>>{
           {"/fotos/azafr%C3%A1n.txt", "azafrán.txt"},
           {"/fotos/guion%E2%80%90largo.txt", "guion\u2010largo.txt"},
           {"/fotos/a%E2%81%A5b.txt", "a\u2065b.txt"},
           {"/fotos/latin1-%E1.txt", "latin1-\xE1.txt"}}) {
    SCOPED_TRACE(Target);
    EXPECT_EQ(ParseAnswer(Put(S, Target, "ok")).Status, 201);
    EXPECT_TRUE(fs::exists(S.Root.Path() / "fotos" / Name));
  }
  size_t Count = 0;
  for (const auto& E : fs::directory_iterator(S.Root.Path() / "fotos")) Count += E.is_regular_file();
  EXPECT_EQ(Count, 5u);   // playa.jpg and the four above
}

// --- The executable's folder shared ---------------------------------------------------------

TEST(ProgramFolderShared, TheStringsFileAndTheSettingsFileAreNeverServedNorTaken) {
  testsupport::TempDir Folder;
  const fs::path Exe = Folder.Path() / "tarvelo";
  fs::copy_file(TarveloExe(), Exe);
  const std::string Strings = "# textos propios\nSServeHint=Sirva una carpeta.\n";
  const fs::path StringsFile = Folder.Write("tarvelo.strings", Strings);
  Folder.Write("leeme.txt", "hola\n");
  // The settings file of a run beside the program, as a window left it.
  Folder.Write("Tarvelo.ini", "[httpservercfg]\r\nnrousers=1\r\nuser1=ana\r\npass1=$argon2id$v=19$m=65536\r\n");
  const uint16_t Port = FreePort();
  TChild C;
  ASSERT_TRUE(C.Start({Exe.string(), "--headless", "--root", Folder.Str(), "--port", std::to_string(Port), "--list",
                       "--upload"}));
  ASSERT_TRUE(C.WaitForOut("127.0.0.1:" + std::to_string(Port) + "/\n")) << C.Err();
  auto Request = [&](const std::string& Text) { return ParseAnswer(testsupport::RawRequest(Port, Text)); };
  for (const char* Target : {"/tarvelo.strings", "/Tarvelo.ini", "/./tarvelo.strings"}) {
    SCOPED_TRACE(Target);
    EXPECT_EQ(Request(std::string("GET ") + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").Status, 404);
  }
  THttpAnswer Listing = Request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(Listing.Body.find("leeme.txt"), std::string::npos);
  EXPECT_EQ(Listing.Body.find("tarvelo.strings"), std::string::npos);
  EXPECT_EQ(Listing.Body.find("Tarvelo.ini"), std::string::npos);
  const std::string Names = ZipNames(Request("GET /?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").Body);
  EXPECT_NE(Names.find("leeme.txt"), std::string::npos) << Names;
  EXPECT_EQ(Names.find("tarvelo.strings"), std::string::npos) << Names;
  EXPECT_EQ(Names.find("Tarvelo.ini"), std::string::npos) << Names;

  // An upload of that name goes to the next free one; the strings file stays as it was.
  THttpAnswer Planted = Request("PUT /tarvelo.strings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 24\r\n\r\n"
                                "SFileNotFoundPage=owned\n");
  EXPECT_EQ(Planted.Status, 201);
  EXPECT_EQ(Planted.Body, "tarvelo (1).strings\n");
  EXPECT_EQ(ReadFile(StringsFile), Strings);
  C.Signal(SIGTERM);
  ASSERT_TRUE(C.Wait());
}

TEST(SettingsFolderShared, ASettingsFileReplacedByAnotherProcessWhileServingIsNeverServed) {
  THeadless S;
  S.GiveRoot = false;
  S.WriteSettings({{"rootpath", S.Config.Str()}, {"listardir", "1"}, {"usarusers", "0"}});
  S.Config.Write("leeme.txt", "hola\n");
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  EXPECT_EQ(Ask(S, "GET", "/Tarvelo.ini").Status, 404);
  // What the start lines advise when nobody may enter: a user added from a terminal meanwhile
  // puts a new settings file in place of the old one.
  TRunResult Added = RunTarvelo({"--settings", S.Settings(), "--add-user", "ana"}, "clave-larga\n");
  ASSERT_TRUE(Added.Exited(0)) << Added.Describe();
  ASSERT_NE(ReadFile(S.Settings()).find("user1=ana"), std::string::npos);
  // Taken again as soon as the server sees the new file: wait for it within a generous bound.
  int Status = 0;
  testsupport::WaitUntil([&] { return (Status = Ask(S, "GET", "/Tarvelo.ini").Status) == 404; }, 10s);
  EXPECT_EQ(Status, 404);
  THttpAnswer Listing = Ask(S, "GET", "/");
  EXPECT_NE(Listing.Body.find("leeme.txt"), std::string::npos);
  EXPECT_EQ(Listing.Body.find("Tarvelo.ini"), std::string::npos);
  EXPECT_EQ(ZipNames(Ask(S, "GET", "/?zip").Body), "leeme.txt\n");
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}

// --- A TLS pair given on the command line, inside the root -------------------------------------

TEST(OneRunPairInTheRoot, IsNeverServedListedArchivedOrTaken) {
  THeadless S;
  const std::string Cert = S.Root.Str() + "/site.crt", Key = S.Root.Str() + "/site.key";
  ASSERT_TRUE(OpensslPair(Cert, Key));
  const std::string KeyText = ReadFile(Key);
  S.Root.Write("leeme.txt", "hola\n");
  S.Https = true;
  S.CaFile = Cert;
  ASSERT_TRUE(S.Start({"--tls-cert", Cert, "--tls-key", Key, "--list", "--upload"})) << S.Proc().Err();
  for (const char* Target : {"/site.key", "/site.crt", "//site.key"}) {
    SCOPED_TRACE(Target);
    THttpAnswer A = Ask(S, "GET", Target);
    EXPECT_EQ(A.Status, 404);
    EXPECT_EQ(A.Body.find("PRIVATE KEY"), std::string::npos);
  }
  THttpAnswer Listing = Ask(S, "GET", "/");
  EXPECT_NE(Listing.Body.find("leeme.txt"), std::string::npos);
  EXPECT_EQ(Listing.Body.find("site.key"), std::string::npos);
  EXPECT_EQ(Listing.Body.find("site.crt"), std::string::npos);
  EXPECT_EQ(ZipNames(Ask(S, "GET", "/?zip").Body), "leeme.txt\n");
  THttpAnswer Planted = ParseAnswer(Put(S, "/site.key", "mine"));
  EXPECT_EQ(Planted.Status, 201);
  EXPECT_EQ(Planted.Body, "site (1).key\n");
  EXPECT_EQ(ReadFile(Key), KeyText);
  EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
}

} // namespace
