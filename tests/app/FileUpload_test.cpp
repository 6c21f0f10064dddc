#include "FileRequestHandler.h"
#include "FileUpload.h"
#include "IdHTTPHeaderInfo.h"
#include "ServerState.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <unistd.h>

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

struct TOutcome {
  int Status = 0;
  std::string Body, Location, Realm;
};

class Uploads : public ::testing::Test {
protected:
  Uploads() {
    State.SetRootFolder(Root.Str());
    State.ChangeServing([&](TServingOptions& O) { O.AllowUploads = true; });
    State.HistoryOn = true;
    fs::create_directories(Root.Path() / "sub");
  }

  /// A PUT through both steps as the engine runs them: the body is written into the given
  /// stream piece by piece, then FinishUpload ends it as the session does.
  TOutcome Put(const std::string& Document, const std::string& Body, int64_t Declared = -2,
               const std::string& User = "", const std::string& Password = "") {
    TIdHTTPRequestInfo Rq;
    Rq.Command = "PUT";
    Rq.CommandType = CommandPut;
    Rq.Document = Document;
    Rq.RemoteIP = "127.0.0.1";
    Rq.AuthUsername = User;
    Rq.AuthPassword = Password;
    Rq.ContentLength = Declared == -2 ? int64_t(Body.size()) : Declared;
    Rq.ContentLengthKnown = Rq.ContentLength >= 0;
    TIdHTTPResponseInfo Rs(nullptr);
    bool Answered = false;
    std::unique_ptr<TStream> Stream = StartUpload(State, Rq, Rs, Answered);
    if (Stream) {
      EXPECT_FALSE(Answered);
      for (size_t At = 0; At < Body.size(); At += 7) {
        try {
          Stream->WriteBuffer(Body.data() + At, int64_t(std::min<size_t>(7, Body.size() - At)));
        } catch (const std::exception&) {
          break;   // the engine stops reading and still runs the handler
        }
      }
      Rq.PostStream = std::move(Stream);
    }
    if (!Answered) FinishUpload(State, Rq, Rs);
    return {Rs.ResponseNo, Rs.ContentText, Rs.CustomHeaders.HeaderValue("Location"), Rs.AuthRealm};
  }

  /// Every name in the folder, hidden ones included.
  std::vector<std::string> Names(const fs::path& Folder) {
    std::vector<std::string> Out;
    for (auto& E : fs::directory_iterator(Folder)) Out.push_back(E.path().filename().string());
    std::sort(Out.begin(), Out.end());
    return Out;
  }
  static std::string Read(const fs::path& P) {
    std::ifstream In(P, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
  }

  TempDir Root;
  TUserTable Users;
  THistoryModel History;
  TServerState State{Users, History};
};

} // namespace

TEST_F(Uploads, AFileArrivesUnderItsNameAndAClashGetsANumberNeverReplacing) {
  TOutcome A = Put("/sub/informe final.pdf", "first");
  EXPECT_EQ(A.Status, 201) << A.Body;
  EXPECT_EQ(A.Body, "informe final.pdf\n");
  EXPECT_EQ(A.Location, "/sub/informe%20final.pdf");
  EXPECT_EQ(Read(Root.Path() / "sub/informe final.pdf"), "first");

  EXPECT_EQ(Put("/sub/informe final.pdf", "second").Body, "informe final (1).pdf\n");
  EXPECT_EQ(Put("/sub/informe final.pdf", "third").Body, "informe final (2).pdf\n");
  EXPECT_EQ(Put("/sub/LEEME", "x").Body, "LEEME\n");
  EXPECT_EQ(Put("/sub/LEEME", "y").Body, "LEEME (1)\n");
  EXPECT_EQ(Read(Root.Path() / "sub/informe final.pdf"), "first");
  EXPECT_EQ(Read(Root.Path() / "sub/informe final (2).pdf"), "third");
  EXPECT_EQ(Put("/\xc3\x91" "and\xc3\xba.txt", "").Status, 201);   // an empty file at the root
  EXPECT_EQ(Names(Root.Path() / "sub"),
            (std::vector<std::string>{"LEEME", "LEEME (1)", "informe final (1).pdf", "informe final (2).pdf",
                                      "informe final.pdf"}));
  EXPECT_EQ(History.LineCount(), 6u * 3);   // three history lines per upload
}

TEST_F(Uploads, TheProgramsOwnFilesCannotBePlantedBeforeTheyExist) {
  // The settings file and the certificate pair inside the root, none saved or made yet; the
  // key's folder named through a link from outside.
  TempDir Outside;
  fs::create_directory_symlink(Root.Path() / "sub", Outside.Path() / "enlace");
  const fs::path Own[] = {Root.Path() / "Tarvelo.ini", Root.Path() / "sub/tarvelo-cert.pem",
                          Outside.Path() / "enlace/tarvelo-key.pem"};
  State.SetProtectedFiles({Own[0].string(), Own[1].string(), Own[2].string()});
  const std::pair<const char*, const char*> Rows[] = {
      {"/Tarvelo.ini", "Tarvelo (1).ini"},
      {"/sub/tarvelo-cert.pem", "tarvelo-cert (1).pem"},
      {"/sub/tarvelo-key.pem", "tarvelo-key (1).pem"},
      {"/sub/Tarvelo.ini", "Tarvelo.ini"},   // not where the settings file would be
  };
  for (const auto& [Document, Final] : Rows) {
    TOutcome A = Put(Document, "planted");
    EXPECT_EQ(A.Status, 201) << Document << " " << A.Body;
    EXPECT_EQ(A.Body, std::string(Final) + "\n") << Document;
  }
  for (const fs::path& P : Own) EXPECT_FALSE(fs::exists(P)) << P;
}

struct RefusalCase {
  const char* Document;
  int64_t Declared;   // -1: no Content-Length
  int Status;
};

TEST_F(Uploads, RefusalsLeaveNothingBehind) {
  TempDir Outside;
  fs::create_directory_symlink(Outside.Path(), Root.Path() / "fuera");
  const RefusalCase Rows[] = {
      {"/sub/", 3, 400},           {"/sub/..", 3, 400},        {"/sub/a..b", 3, 400},
      {"/sub/.env", 3, 400},       {"/../x.txt", 3, 400},      {"/sub/../../x.txt", 3, 400},
      {"/nada/x.txt", 3, 404},     {"/fuera/x.txt", 3, 404},   {"/sub/x.txt", -1, 411},
      {"/sub/x.txt", int64_t(1) << 60, 413},
      {"/sub/a\nb.txt", 3, 400},   {"/sub/a\rb.txt", 3, 400}, {"/sub/a\x1b[31m.txt", 3, 400},
      {"/sub/a\x7f.txt", 3, 400},
  };
  for (const auto& R : Rows) {
    TOutcome A = Put(R.Document, "abc", R.Declared);
    EXPECT_EQ(A.Status, R.Status) << R.Document << " " << A.Body;
  }
  EXPECT_EQ(Put(std::string("/sub/a\0b", 8), "abc").Status, 400);
  EXPECT_EQ(Names(Root.Path() / "sub"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(Outside.Path()));
}

TEST_F(Uploads, ABodyCutShortLeavesNothingAndOffMeans405) {
  {
    TIdHTTPRequestInfo Rq;
    Rq.Command = "PUT";
    Rq.CommandType = CommandPut;
    Rq.Document = "/sub/partial.bin";
    Rq.ContentLength = 1000;
    Rq.ContentLengthKnown = true;
    TIdHTTPResponseInfo Rs(nullptr);
    bool Answered = false;
    auto Stream = StartUpload(State, Rq, Rs, Answered);
    ASSERT_TRUE(Stream);
    Stream->WriteBuffer("half", 4);
    // The client leaves: the engine destroys the stream without running a handler.
  }
  EXPECT_EQ(Names(Root.Path() / "sub"), std::vector<std::string>{});

  State.ChangeServing([&](TServingOptions& O) { O.AllowUploads = false; });
  TOutcome Off = Put("/sub/x.txt", "abc");
  EXPECT_EQ(Off.Status, 405);
  EXPECT_FALSE(fs::exists(Root.Path() / "sub/x.txt"));
}

TEST_F(Uploads, RestrictedAccessNeedsCredentials) {
  State.RestrictUsers = true;
  ASSERT_EQ(Users.Add("ana", "clave"), TUserTable::TAddResult::Added);
  TOutcome Refused = Put("/sub/x.txt", "abc", -2, "ana", "otra");
  EXPECT_FALSE(Refused.Realm.empty());
  EXPECT_FALSE(fs::exists(Root.Path() / "sub/x.txt"));
  EXPECT_EQ(Put("/sub/x.txt", "abc", -2, "ana", "clave").Status, 201);
}

TEST_F(Uploads, AFullDiskMidwayAnswers507AndLeavesNothing) {
  fs::path Small = Root.Path() / "pequeno";
  fs::create_directories(Small);
  if (::mount("tarvelo-test", Small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (not root?): full disk not tried";
  struct Unmount {
    fs::path P;
    ~Unmount() { ::umount2(P.c_str(), MNT_DETACH); }
  } Guard{Small};
  // Declared small enough to pass the free-space check, sent larger than the disk.
  TOutcome A = Put("/pequeno/grande.bin", std::string(200 * 1024, 'g'), 1000);
  EXPECT_EQ(A.Status, 507) << A.Body;
  EXPECT_EQ(Names(Small), std::vector<std::string>{});
  EXPECT_EQ(Put("/pequeno/grande.bin", std::string(100 * 1024, 'g')).Status, 413);
}

TEST_F(Uploads, ThePagesTheServerShowsByNameAreNeverTakenInAnyFolderWhateverTheirCase) {
  const std::pair<const char*, const char*> Rows[] = {
      {"/index.html", "index (1).html"},     {"/index.htm", "index (1).htm"},
      {"/404.html", "404 (1).html"},         {"/sub/index.html", "index (1).html"},
      {"/sub/INDEX.HTML", "INDEX (1).HTML"}, {"/sub/Index.Htm", "Index (1).Htm"},
      {"/sub/404.HTML", "404 (1).HTML"},
      // FAT drops trailing dots and blanks of a name: these would be the page itself there.
      {"/index.html.", "index.html (1)."},  {"/404.html .", "404.html  (1)."},
      // Only those three names: their neighbours arrive as sent.
      {"/index.html.txt", "index.html.txt"}, {"/mi-index.html", "mi-index.html"},
      {"/404.htm", "404.htm"},               {"/index", "index"},
  };
  for (const auto& [Document, Final] : Rows) {
    TOutcome A = Put(Document, "<script>document.title='tomada'</script>");
    EXPECT_EQ(A.Status, 201) << Document << " " << A.Body;
    EXPECT_EQ(A.Body, std::string(Final) + "\n") << Document;
  }
  for (const char* Taken : {"index.html", "index.htm", "404.html", "sub/index.html", "sub/INDEX.HTML",
                            "sub/Index.Htm", "sub/404.HTML"})
    EXPECT_FALSE(fs::exists(Root.Path() / Taken)) << Taken;
  // A second upload of a page name goes on counting.
  EXPECT_EQ(Put("/index.html", "x").Body, "index (2).html\n");
}

namespace {

struct TServed {
  int Status = 0;
  std::string ContentType, Policy, Body;
};

TServed Get(TServerState& State, const std::string& Document) {
  TIdHTTPRequestInfo Rq;
  Rq.Command = "GET";
  Rq.CommandType = CommandGet;
  Rq.Document = Document;
  Rq.RemoteIP = "127.0.0.1";
  TIdHTTPResponseInfo Rs(nullptr);
  ServeFileRequest(State, nullptr, Rq, Rs);
  TServed Out{Rs.ResponseNo, Rs.ContentType, Rs.CustomHeaders.HeaderValue("Content-Security-Policy"), Rs.ContentText};
  if (Rs.ContentStream) {
    Out.Body.resize(size_t(Rs.ContentStream->Size()));
    Rs.ContentStream->SetPosition(0);
    Rs.ContentStream->ReadBuffer(Out.Body.data(), int64_t(Out.Body.size()));
  }
  return Out;
}

} // namespace

TEST_F(Uploads, AnUploadedTypeThatRunsScriptIsSandboxedTheOwnersOwnPagesAreNot) {
  const std::string Script = "<script>document.title='tomada'</script>";
  struct TRow {
    const char* Name;
    bool Sandboxed;
  } const Rows[] = {
      {"p.html", true}, {"p.HTM", true}, {"p.xhtml", true}, {"i.svg", true}, {"d.xml", true},
      {"t.txt", false}, {"s.css", false}, {"m.js", false}, {"i.png", false}, {"noext", false},
  };
  for (const TRow& R : Rows) {
    ASSERT_EQ(Put(std::string("/sub/") + R.Name, Script).Status, 201) << R.Name;
    TServed Served = Get(State, std::string("/sub/") + R.Name);
    EXPECT_EQ(Served.Status, 200) << R.Name;
    EXPECT_EQ(Served.Body, Script) << R.Name;
    EXPECT_EQ(Served.Policy, R.Sandboxed ? "sandbox" : "") << R.Name;
  }
  // The owner's own page beside them, and the owner's copy of an uploaded one: as before.
  std::ofstream(Root.Path() / "sub/mia.html") << Script;
  fs::copy_file(Root.Path() / "sub/p.html", Root.Path() / "sub/copia.html");
  for (const char* Own : {"/sub/mia.html", "/sub/copia.html"}) {
    TServed Served = Get(State, Own);
    EXPECT_EQ(Served.Status, 200) << Own;
    EXPECT_EQ(Served.Policy, "") << Own;
  }
  // The mark goes with the file: renamed to a page by the owner, even to the root's index
  // page or its 404 page, an uploaded file is still sandboxed.
  fs::rename(Root.Path() / "sub/t.txt", Root.Path() / "sub/t.html");
  EXPECT_EQ(Get(State, "/sub/t.html").Policy, "sandbox");
  fs::rename(Root.Path() / "sub/p.html", Root.Path() / "index.html");
  TServed Index = Get(State, "/");
  EXPECT_EQ(Index.Body, Script);
  EXPECT_EQ(Index.Policy, "sandbox");
  fs::remove(Root.Path() / "index.html");
  fs::rename(Root.Path() / "sub/p.HTM", Root.Path() / "404.html");
  TServed Missing = Get(State, "/");
  EXPECT_EQ(Missing.Status, 404);
  EXPECT_EQ(Missing.Body, Script);
  EXPECT_EQ(Missing.Policy, "sandbox");
}

TEST_F(Uploads, WhereTheFileSystemCannotMarkAFileNoPageIsTakenAndOtherFilesAre) {
  fs::path Plain = Root.Path() / "sinmarcas";
  fs::create_directories(Plain);
  // ramfs keeps no user attributes (nor unnamed files), like FAT or many network mounts.
  if (::mount("tarvelo-test", Plain.c_str(), "ramfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount a ramfs here (not root?): a file system without marks not tried";
  struct Unmount {
    fs::path P;
    ~Unmount() { ::umount2(P.c_str(), MNT_DETACH); }
  } Guard{Plain};
  // Empty bodies: ramfs tells no free space, and anything larger would be refused as too big.
  for (const char* Page : {"p.html", "p.htm", "p.xhtml", "i.svg", "d.xml"}) {
    TOutcome A = Put(std::string("/sinmarcas/") + Page, "");
    EXPECT_EQ(A.Status, 403) << Page;
    EXPECT_NE(A.Body.find("no guarda"), std::string::npos) << Page << ": " << A.Body;
  }
  EXPECT_EQ(Names(Plain), std::vector<std::string>{});
  TOutcome Text = Put("/sinmarcas/notas.txt", "");
  EXPECT_EQ(Text.Status, 201) << Text.Body;
  EXPECT_EQ(Names(Plain), std::vector<std::string>{"notas.txt"});
}
