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
  /// `Declared` -3: in chunks (no Content-Length); `Headers` are further request lines.
  TOutcome Put(const std::string& Document, const std::string& Body, int64_t Declared = -2,
               const std::string& User = "", const std::string& Password = "",
               const std::vector<std::string>& Headers = {}) {
    TIdHTTPRequestInfo Rq;
    Rq.Command = "PUT";
    Rq.CommandType = CommandPut;
    Rq.Document = Document;
    Rq.RemoteIP = "127.0.0.1";
    Rq.AuthUsername = User;
    Rq.AuthPassword = Password;
    Rq.ContentLength = Declared == -2 ? int64_t(Body.size()) : Declared == -3 ? -1 : Declared;
    Rq.ContentLengthKnown = Rq.ContentLength >= 0;
    if (Declared == -3) Rq.TransferCoding = TIdTransferCoding::Chunked;
    for (const std::string& H : Headers) Rq.RawHeaders.Add(H);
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

namespace {

/// Writes on (--write): PUT names the file as sent and replaces an older one.
class Writes : public Uploads {
protected:
  Writes() {
    State.ChangeServing([&](TServingOptions& O) {
      O.AllowUploads = false;
      O.AllowWrites = true;
    });
  }
  TOutcome PutWith(const std::string& Document, const std::string& Body, const std::vector<std::string>& Headers) {
    return Put(Document, Body, -2, "", "", Headers);
  }
  static ino_t Inode(const fs::path& P) {
    struct stat St {};
    return ::stat(P.c_str(), &St) == 0 ? St.st_ino : 0;
  }
};

} // namespace

TEST_F(Writes, ANewFileIs201AndAReplacedOne204WithNothingOfTheOld) {
  TOutcome A = Put("/sub/notas.txt", "primera");
  EXPECT_EQ(A.Status, 201) << A.Body;
  EXPECT_EQ(A.Location, "/sub/notas.txt");
  const ino_t First = Inode(Root.Path() / "sub/notas.txt");
  TOutcome B = Put("/sub/notas.txt", "segunda, más larga");
  EXPECT_EQ(B.Status, 204) << B.Body;
  EXPECT_EQ(B.Body, "");
  EXPECT_EQ(Read(Root.Path() / "sub/notas.txt"), "segunda, más larga");
  EXPECT_NE(Inode(Root.Path() / "sub/notas.txt"), First) << "a new file, not the old one written over";
  EXPECT_EQ(Put("/sub/notas.txt", "").Status, 204);
  EXPECT_EQ(Read(Root.Path() / "sub/notas.txt"), "");
  EXPECT_EQ(Names(Root.Path() / "sub"), std::vector<std::string>{"notas.txt"}) << "no hidden name is left";
}

TEST_F(Writes, TheIndexAnd404PagesMayBeWrittenAndStayInert) {
  const std::string Script = "<script>document.title='tomada'</script>";
  std::ofstream(Root.Path() / "index.html") << "mía";
  EXPECT_EQ(Put("/index.html", Script).Status, 204);
  EXPECT_EQ(Put("/404.html", Script).Status, 201);
  EXPECT_EQ(Put("/sub/INDEX.HTM", Script).Status, 201);
  EXPECT_EQ(Read(Root.Path() / "index.html"), Script);
  TServed Index = Get(State, "/");
  EXPECT_EQ(Index.Body, Script);
  EXPECT_EQ(Index.Policy, "sandbox") << "a page written over the network runs no script here";
}

TEST_F(Writes, RefusalsLeaveTheDiskAsItWas) {
  TempDir Outside;
  fs::create_directory_symlink(Outside.Path(), Root.Path() / "fuera");
  std::ofstream(Root.Path() / "sub/viejo.txt") << "viejo";
  fs::create_directory(Root.Path() / "sub/carpeta");
  State.SetProtectedFiles({(Root.Path() / "Tarvelo.ini").string(), (Root.Path() / "sub/viejo.txt").string()});
  struct TRow {
    const char* Document;
    std::vector<std::string> Headers;
    int Status;
  } const Rows[] = {
      {"/nada/x.txt", {}, 409},
      {"/fuera/x.txt", {}, 409},
      {"/sub/carpeta", {}, 405},
      {"/sub/.env", {}, 400},
      {"/sub/", {}, 400},
      {"/Tarvelo.ini", {}, 403},       // the settings file, not made yet
      {"/sub/viejo.txt", {}, 403},     // one of the program's files by identity
      {"/sub/nuevo.txt", {"If-Match: *"}, 412},
      {"/sub/carpeta/nuevo.txt", {"If-Match: \"abc\""}, 412},
  };
  for (const TRow& R : Rows) {
    TOutcome A = PutWith(R.Document, "abc", R.Headers);
    EXPECT_EQ(A.Status, R.Status) << R.Document << " " << A.Body;
  }
  State.SetProtectedFiles({});
  EXPECT_EQ(PutWith("/sub/viejo.txt", "abc", {"If-None-Match: *"}).Status, 412);
  EXPECT_EQ(Put("/sub/x.txt", "abc", int64_t(1) << 60).Status, 507);
  EXPECT_EQ(Put("/sub/x.txt", "abc", -3, "", "", {"X-Expected-Entity-Length: 1152921504606846976"}).Status, 507);
  EXPECT_EQ(Names(Root.Path() / "sub"), (std::vector<std::string>{"carpeta", "viejo.txt"}));
  EXPECT_TRUE(fs::is_empty(Root.Path() / "sub/carpeta"));
  EXPECT_EQ(Read(Root.Path() / "sub/viejo.txt"), "viejo");
  EXPECT_TRUE(fs::is_empty(Outside.Path()));
  EXPECT_FALSE(fs::exists(Root.Path() / "Tarvelo.ini"));

  // The conditions that hold let the PUT through.
  EXPECT_EQ(PutWith("/sub/viejo.txt", "nuevo", {"If-Match: *"}).Status, 204);
  EXPECT_EQ(PutWith("/sub/otro.txt", "otro", {"If-None-Match: *"}).Status, 201);
  EXPECT_EQ(Read(Root.Path() / "sub/viejo.txt"), "nuevo");
}

TEST_F(Writes, ACutOrFailedPutLeavesTheOldFileWhole) {
  std::ofstream(Root.Path() / "sub/viejo.txt") << "viejo";
  {
    TIdHTTPRequestInfo Rq;
    Rq.Command = "PUT";
    Rq.CommandType = CommandPut;
    Rq.Document = "/sub/viejo.txt";
    Rq.ContentLength = 1000;
    Rq.ContentLengthKnown = true;
    TIdHTTPResponseInfo Rs(nullptr);
    bool Answered = false;
    auto Stream = StartUpload(State, Rq, Rs, Answered);
    ASSERT_TRUE(Stream);
    Stream->WriteBuffer("nuevo a medias", 14);
    EXPECT_EQ(Read(Root.Path() / "sub/viejo.txt"), "viejo");
  }
  EXPECT_EQ(Read(Root.Path() / "sub/viejo.txt"), "viejo");
  // Declared longer than what came: the engine runs the handler only for a whole body, but
  // a short one is still refused.
  EXPECT_EQ(Put("/sub/viejo.txt", "corto", 1000).Status, 507);
  EXPECT_EQ(Read(Root.Path() / "sub/viejo.txt"), "viejo");
  EXPECT_EQ(Names(Root.Path() / "sub"), std::vector<std::string>{"viejo.txt"});
}

TEST_F(Writes, FindersSequenceEmptyThenChunkedAndItsSideFilesDropped) {
  // An empty file first, then the real one in chunks, with the length it expects.
  EXPECT_EQ(Put("/sub/foto.jpg", "").Status, 201);
  EXPECT_EQ(Put("/sub/foto.jpg", "JFIF datos", -3, "", "", {"X-Expected-Entity-Length: 10"}).Status, 204);
  EXPECT_EQ(Read(Root.Path() / "sub/foto.jpg"), "JFIF datos");
  // Its side files are answered as stored and never kept: hidden names never enter the share.
  for (const char* Side : {"/sub/._foto.jpg", "/sub/.DS_Store", "/._raiz"}) {
    TOutcome A = Put(Side, "metadatos", -3);
    EXPECT_EQ(A.Status, 201) << Side << " " << A.Body;
  }
  EXPECT_EQ(Names(Root.Path() / "sub"), std::vector<std::string>{"foto.jpg"});
  // ... only where a PUT could write at all.
  EXPECT_EQ(Put("/nada/._x", "m").Status, 400);
  EXPECT_EQ(Put("/.git/._x", "m").Status, 400);
  // Chunks without an expected length: no free-space check before, the whole body after.
  EXPECT_EQ(Put("/sub/sin.txt", "sin longitud", -3).Status, 201);
  EXPECT_EQ(Read(Root.Path() / "sub/sin.txt"), "sin longitud");
}

TEST_F(Uploads, UploadsAloneTakeChunksAndStillNeverReplace) {
  std::ofstream(Root.Path() / "sub/a.txt") << "viejo";
  TOutcome A = Put("/sub/a.txt", "en trozos", -3);
  EXPECT_EQ(A.Status, 201) << A.Body;
  EXPECT_EQ(A.Body, "a (1).txt\n");
  EXPECT_EQ(Read(Root.Path() / "sub/a.txt"), "viejo");
  EXPECT_EQ(Read(Root.Path() / "sub/a (1).txt"), "en trozos");
  EXPECT_EQ(Put("/sub/._a.txt", "m").Status, 400) << "side files are a matter of writes alone";
}
