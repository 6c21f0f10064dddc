// Who may do what, against the real binary: users given their rights with --add-user
// --rights [--folder], the server open for reading with uploads and writes off, and a table
// of subjects × methods × places, each row giving the status and what the disk holds after
// (exactly what it held before on every refusal). Then the other access modes, the
// command line's list of users and litmus with a writer and with a reader. Loopback only.
#include "DavSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

using namespace dav;
using testsupport::ReadFile;
using namespace std::chrono_literals;

namespace {

// Drives the server binary over loopback as several users and compares each answer, and the
// share's tree afterwards, with what their rules allow. The fixture stores four users in the
// settings file before a server is started, and a test then picks its own switches. In the table
// tests Check rebuilds the share, sends one request through Ask and judges it. The server process
// stays up between rows, so files start afresh with each row while anything the server remembers
// carries over. The remaining tests use the same users through the listing page, a browser, the
// command line and litmus.
struct TSubject {
  const char* Name;      // "" for anyone, without credentials
  const char* Password;
  const char* Rights;    // --rights
  const char* Folder;    // --folder, or null
};

// The empty name makes Ask leave out the -u option altogether, which is not the same as sending
// empty credentials.
const TSubject Anyone{"", "", nullptr, nullptr};
const TSubject Reader{"lector", "clave-lector-1", "leer", nullptr};
const TSubject Uploader{"subidor", "clave-subidor-2", "subir", nullptr};
const TSubject Writer{"escritor", "clave-escrit-3", "modificar", nullptr};
// The one subject whose rule covers a single folder; elsewhere it can read but not write.
const TSubject WorkWriter{"trabajo", "clave-trabajo-4", "modificar", "/trabajo"};

/// The tree every row starts from.
void MakeShare(const fs::path& Root) {
  std::error_code Ec;
  // Empties the root but keeps the directory itself, because Check calls this while the server is
  // serving it.
  for (const auto& E : fs::directory_iterator(Root, Ec)) fs::remove_all(E.path(), Ec);
  WriteFile(Root / "a.txt", "raíz\n");
  WriteFile(Root / "trabajo/t.txt", "informe\n");
  WriteFile(Root / "casa/c.txt", "recetas\n");
  // An empty folder two levels down, so that rows can show a rule on /trabajo reaching what lies
  // below it.
  fs::create_directories(Root / "trabajo/sub");
}

// An exclusive write lock request. It goes through Ask's Body parameter, as the default body for
// PUT and POST would not be XML.
const char* const LockBody =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner>prueba</D:owner></D:lockinfo>";
// Sets one property in a namespace of the test's own, so it clashes with none that DAV: defines.
const char* const PatchBody =
    "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:prueba\"><D:set><D:prop>"
    "<Z:color>azul</Z:color></D:prop></D:set></D:propertyupdate>";

// Rows are filled by position, so the order of these fields matters and a new one belongs at the
// end with a default. For example {&Uploader, "PUT", "/casa/c.txt", 201, "casa/c (1).txt"} sets
// Made and leaves the rest null or false.
struct TRow {
  const TSubject* Who;
  const char* Method;
  const char* Target;
  // The exact status expected. From 400 up it also tells Check that the tree must not have
  // changed.
  int Status;
  /// After an answer below 400: a path that must now exist, and one that must be gone.
  const char* Made = nullptr;
  const char* Gone = nullptr;
  // A path on the server, such as "/b.txt"; Ask makes a full URL of it for the Destination header.
  const char* Destination = nullptr;
  // XML to send. When null, Ask chooses a body or a Depth header by the method.
  const char* Body = nullptr;
  /// The page's rename: MOVE that never replaces.
  bool NoOverwrite = false;
};

class Rights : public ::testing::Test {
protected:
  void SetUp() override {
    // The settings are written first because each --add-user run below works on this same file.
    S.WriteSettings({{"listardir", "1"}, {"historial", "0"}});
    // The order counts: the test of --list-users expects the users in the order they are added
    // here.
    for (const TSubject* U : {&Reader, &Uploader, &Writer, &WorkWriter}) {
      std::vector<std::string> Args{"--settings", S.Settings(), "--add-user", U->Name, "--rights", U->Rights};
      // Without --folder the rule is for the whole share, which --list-users shows as "/".
      if (U->Folder) Args.insert(Args.end(), {"--folder", U->Folder});
      // The password goes in as a line on standard input and so stays out of the arguments.
      const TRunResult Added = RunTarvelo(Args, std::string(U->Password) + "\n");
      ASSERT_TRUE(Added.Exited(0)) << Added.Describe();
    }
  }
  void TearDown() override {
    // A test may never have started a server, or may have stopped it already, so both the pointer
    // and the process are checked before stopping it.
    if (S.Child && S.Child->Running()) { EXPECT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err(); }
  }

  // Turns a subject and a request into one curl command line. Of the subject only Name and
  // Password are used, so the rights in force are those the server finds in its settings, not
  // those in the struct.
  THttpAnswer Ask(const TSubject& Who, const std::string& Method, const std::string& Target,
                  const char* Destination = nullptr, const char* Body = nullptr, bool NoOverwrite = false) {
    std::vector<std::string> Args;
    // With -X HEAD curl would still wait for the body that Content-Length announces; --head knows
    // that none comes.
    if (Method == "HEAD")
      Args = {"--head"};
    else
      Args = {"-X", Method};
    if (*Who.Name) Args.insert(Args.end(), {"-u", std::string(Who.Name) + ":" + Who.Password});
    if (Destination) Args.insert(Args.end(), {"-H", "Destination: " + S.Url(Destination)});
    // In WebDAV a missing Overwrite header means that replacing is allowed, so the refusal to
    // replace has to be spelled out.
    if (NoOverwrite) Args.insert(Args.end(), {"-H", "Overwrite: F"});
    // A body given by the row wins over the method's default. The content type is stated because
    // curl labels --data-binary as form data otherwise. A body must not begin with @, which curl
    // would read as a file name.
    if (Body)
      Args.insert(Args.end(), {"-H", "Content-Type: application/xml", "--data-binary", Body});
    else if (Method == "PUT" || Method == "POST")
      Args.insert(Args.end(), {"--data-binary", "nuevo contenido\n"});
    else if (Method == "PROPFIND")
      Args.insert(Args.end(), {"-H", "Depth: 1"});
    Args.push_back(S.Url(Target));
    return Curl(Args);
  }

  // Runs the rows in order against the server already started. Mismatches are reported without
  // stopping, so one run shows all the rows that fail.
  void Check(const std::vector<TRow>& Rows) {
    for (const TRow& R : Rows) {
      MakeShare(S.Root.Path());
      // Taken after the rebuild and before the request, so a difference later can only come from
      // this row.
      const std::vector<std::string> Before = Listing(S.Root.Path());
      const std::string Who = *R.Who->Name ? R.Who->Name : "cualquiera";
      // All rows fail on the same few lines below, so the trace names the row, for example
      // "subidor MOVE /a.txt -> /b.txt".
      SCOPED_TRACE(Who + " " + R.Method + " " + R.Target + (R.Destination ? std::string(" -> ") + R.Destination : ""));
      const THttpAnswer A = Ask(*R.Who, R.Method, R.Target, R.Destination, R.Body, R.NoOverwrite);
      EXPECT_EQ(A.Status, R.Status) << A.HeaderBlock << A.Body;
      // A 401 has to carry the Basic challenge, since without it a browser would not ask for a
      // password.
      if (R.Status == 401) { EXPECT_NE(A.Header("www-authenticate").find("Basic realm="), std::string::npos); }
      if (R.Status == 403) { EXPECT_NE(A.Body.find("No tiene permiso"), std::string::npos) << A.Body; }
      // Either status is enough. If 403 was expected and 204 came, the comparison shows what was
      // changed; if 201 was expected and 403 came, Made and Gone do not apply, but the refusal
      // must still have left the disk alone.
      if (A.Status >= 400 || R.Status >= 400) {
        EXPECT_EQ(Listing(S.Root.Path()), Before);
        continue;
      }
      // Made and Gone are written without a leading slash, because joining an absolute path with /
      // would discard the root and look at the real filesystem.
      if (R.Made) { EXPECT_TRUE(fs::exists(S.Root.Path() / R.Made)) << R.Made; }
      if (R.Gone) { EXPECT_FALSE(fs::exists(S.Root.Path() / R.Gone)) << R.Gone; }
    }
  }

  THeadless S;
};

TEST_F(Rights, OpenForReadingEachSubjectMayDoWhatItsRightsSayAndNothingMore) {
  ASSERT_TRUE(S.Start({"--open-read"})) << S.Proc().Err();
  EXPECT_NE(S.Proc().Out().find("Acceso: abierto para leer"), std::string::npos) << S.Proc().Out();
  // Three of the four: the uploader, the writer and the writer of /trabajo count, while the reader
  // does not.
  EXPECT_NE(S.Proc().Out().find("Usuarios que pueden escribir: 3 de 4"), std::string::npos) << S.Proc().Out();
  std::vector<TRow> Rows;
  // Reading: everyone, without credentials too.
  for (const TSubject* Who : {&Anyone, &Reader, &Uploader, &Writer, &WorkWriter}) {
    Rows.push_back({Who, "GET", "/a.txt", 200});
    Rows.push_back({Who, "HEAD", "/trabajo/t.txt", 200});
    // A folder without an index page, so the 200 depends on listardir=1 from SetUp.
    Rows.push_back({Who, "GET", "/casa/", 200});
    Rows.push_back({Who, "PROPFIND", "/trabajo/", 207});
    Rows.push_back({Who, "OPTIONS", "/", 200});
    // Refused as a method for all five subjects alike, whatever their rights.
    Rows.push_back({Who, "TRACE", "/a.txt", 405});
  }
  // Every writing method and the page's actions, without credentials: asked for them.
  // With credentials but without the right: refused with a page.
  for (const auto& [Who, Status] : {std::pair{&Anyone, 401}, std::pair{&Reader, 403}}) {
    // A new name here and an existing one in the next row: the refusal must not depend on whether
    // the target is there.
    Rows.push_back({Who, "PUT", "/nuevo.txt", Status});
    Rows.push_back({Who, "PUT", "/a.txt", Status});
    // Gives 401 or 403 here but 405 to the uploader below, so the missing right is answered before
    // the unsupported method.
    Rows.push_back({Who, "POST", "/", Status});
    Rows.push_back({Who, "MKCOL", "/nueva", Status});
    Rows.push_back({Who, "DELETE", "/a.txt", Status});
    Rows.push_back({Who, "DELETE", "/trabajo", Status});
    Rows.push_back({Who, "MOVE", "/a.txt", Status, nullptr, nullptr, "/b.txt", nullptr, true});  // page rename
    Rows.push_back({Who, "COPY", "/a.txt", Status, nullptr, nullptr, "/b.txt"});
    Rows.push_back({Who, "PROPPATCH", "/a.txt", Status, nullptr, nullptr, nullptr, PatchBody});
    Rows.push_back({Who, "LOCK", "/a.txt", Status, nullptr, nullptr, nullptr, LockBody});
    // Ask sends no Lock-Token header, so these statuses also show that the right is weighed before
    // the missing token.
    Rows.push_back({Who, "UNLOCK", "/a.txt", Status});
  }
  // Successful rows expect 201 for a new name, 204 for one replaced or deleted, 207 for a property
  // change. Refused ones need no path, as Check compares the whole tree.
  const std::vector<TRow> Writes{
      // An uploader adds, and never replaces: the same name gets a name of its own.
      {&Uploader, "PUT", "/nuevo.txt", 201, "nuevo.txt"},
      {&Uploader, "PUT", "/casa/c.txt", 201, "casa/c (1).txt"},
      {&Uploader, "MKCOL", "/nueva", 201, "nueva"},
      {&Uploader, "POST", "/", 405},
      {&Uploader, "DELETE", "/a.txt", 403},
      {&Uploader, "MOVE", "/a.txt", 403, nullptr, nullptr, "/b.txt", nullptr, true},
      {&Uploader, "COPY", "/a.txt", 403, nullptr, nullptr, "/b.txt"},
      {&Uploader, "PROPPATCH", "/a.txt", 403, nullptr, nullptr, nullptr, PatchBody},
      {&Uploader, "LOCK", "/a.txt", 403, nullptr, nullptr, nullptr, LockBody},
      {&Uploader, "UNLOCK", "/a.txt", 403},
      // A writer of the whole share.
      {&Writer, "PUT", "/a.txt", 204, "a.txt"},
      {&Writer, "PUT", "/trabajo/nuevo.txt", 201, "trabajo/nuevo.txt"},
      {&Writer, "DELETE", "/casa/c.txt", 204, nullptr, "casa/c.txt"},
      {&Writer, "DELETE", "/trabajo", 204, nullptr, "trabajo"},
      {&Writer, "MOVE", "/a.txt", 201, "b.txt", "a.txt", "/b.txt", nullptr, true},
      {&Writer, "MOVE", "/trabajo/t.txt", 201, "casa/t.txt", "trabajo/t.txt", "/casa/t.txt"},
      {&Writer, "COPY", "/casa/c.txt", 201, "trabajo/c.txt", nullptr, "/trabajo/c.txt"},
      {&Writer, "MKCOL", "/nueva", 201, "nueva"},
      {&Writer, "PROPPATCH", "/a.txt", 207, nullptr, nullptr, nullptr, PatchBody},
      // A writer of /trabajo only: there all of it, elsewhere reading alone.
      {&WorkWriter, "PUT", "/trabajo/t.txt", 204, "trabajo/t.txt"},
      {&WorkWriter, "PUT", "/trabajo/sub/n.txt", 201, "trabajo/sub/n.txt"},
      {&WorkWriter, "DELETE", "/trabajo/t.txt", 204, nullptr, "trabajo/t.txt"},
      {&WorkWriter, "MKCOL", "/trabajo/otra", 201, "trabajo/otra"},
      {&WorkWriter, "MOVE", "/trabajo/t.txt", 201, "trabajo/sub/t.txt", "trabajo/t.txt", "/trabajo/sub/t.txt"},
      {&WorkWriter, "PROPPATCH", "/trabajo/t.txt", 207, nullptr, nullptr, nullptr, PatchBody},
      {&WorkWriter, "PUT", "/a.txt", 403},
      {&WorkWriter, "PUT", "/casa/nuevo.txt", 403},
      {&WorkWriter, "MKCOL", "/casa/otra", 403},
      {&WorkWriter, "DELETE", "/casa/c.txt", 403},
      {&WorkWriter, "DELETE", "/trabajo", 403},   // its folder itself lives in the root
      {&WorkWriter, "MOVE", "/trabajo", 403, nullptr, nullptr, "/trabajo2"},
      {&WorkWriter, "PROPPATCH", "/a.txt", 403, nullptr, nullptr, nullptr, PatchBody},
      {&WorkWriter, "LOCK", "/casa/c.txt", 403, nullptr, nullptr, nullptr, LockBody},
      // Out of the ruled folder and into it: both ends must be allowed.
      {&WorkWriter, "MOVE", "/trabajo/t.txt", 403, nullptr, nullptr, "/casa/t.txt"},
      {&WorkWriter, "MOVE", "/casa/c.txt", 403, nullptr, nullptr, "/trabajo/c.txt"},
      {&WorkWriter, "COPY", "/trabajo/t.txt", 403, nullptr, nullptr, "/casa/t.txt"},
      // A copy only reads its source.
      {&WorkWriter, "COPY", "/casa/c.txt", 201, "trabajo/c.txt", nullptr, "/trabajo/c.txt"},
      // Locks last: a lock outlives the row that made it.
      {&Writer, "LOCK", "/casa/candado.txt", 201, "casa/candado.txt", nullptr, nullptr, LockBody},
      {&WorkWriter, "LOCK", "/trabajo/candado.txt", 201, "trabajo/candado.txt", nullptr, nullptr, LockBody},
  };
  // The reading and refused rows go first and the locks stay at the end, all on one server.
  Rows.insert(Rows.end(), Writes.begin(), Writes.end());
  Check(Rows);
}

TEST_F(Rights, RulesOutrankTheSwitchesAndTheSwitchesServeUsersWithoutRules) {
  // Writes on for everyone without rules; the users' rules hold whatever the switches say.
  S.WriteSettings({{"listardir", "1"}, {"historial", "0"}, {"usarusers", "1"}});
  std::string Settings = ReadFile(S.Settings());
  // Added without --rights, so this user has no rule and depends on the server's switches.
  ASSERT_TRUE(RunTarvelo({"--settings", S.Settings(), "--add-user", "libre"}, "clave-libre-5\n").Exited(0));
  // Added again because the settings file has just been written anew; only the subjects used below
  // are needed.
  for (const TSubject* U : {&Reader, &WorkWriter}) {
    std::vector<std::string> Args{"--settings", S.Settings(), "--add-user", U->Name, "--rights", U->Rights};
    if (U->Folder) Args.insert(Args.end(), {"--folder", U->Folder});
    ASSERT_TRUE(RunTarvelo(Args, std::string(U->Password) + "\n").Exited(0));
  }
  ASSERT_TRUE(S.Start({"--write"})) << S.Proc().Err();
  // Rights is null to match the user as added; Ask does not look at it.
  const TSubject Free{"libre", "clave-libre-5", nullptr, nullptr};
  // With usarusers=1 even reading needs credentials. The same DELETE of /a.txt then gives 401 to
  // anyone, 204 to the user served by --write, and 403 to the reader, whose rule wins over the
  // switch.
  Check({
      {&Anyone, "GET", "/a.txt", 401},
      {&Anyone, "DELETE", "/a.txt", 401},
      {&Free, "DELETE", "/a.txt", 204, nullptr, "a.txt"},
      {&Free, "PUT", "/a.txt", 204, "a.txt"},
      {&Reader, "GET", "/a.txt", 200},
      {&Reader, "DELETE", "/a.txt", 403},
      {&Reader, "PUT", "/nuevo.txt", 403},
      {&WorkWriter, "DELETE", "/a.txt", 403},
      {&WorkWriter, "DELETE", "/trabajo/t.txt", 204, nullptr, "trabajo/t.txt"},
  });
  // Stopped and checked here because the next start takes the place of this server, and TearDown
  // would only see the second one.
  ASSERT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();

  // Open with every switch off: what no rule gives is not answered at all (as before), and
  // what a rule gives asks for credentials.
  ASSERT_TRUE(S.Start({"--open"})) << S.Proc().Err();
  // One DELETE has three answers: 401 without credentials, since some user's rule could allow it;
  // 405 for a known user with no rule while the switch is off; 204 for the user whose rule covers
  // the folder.
  Check({
      {&Anyone, "GET", "/a.txt", 200},
      {&Anyone, "DELETE", "/trabajo/t.txt", 401},
      {&Free, "DELETE", "/trabajo/t.txt", 405},
      {&WorkWriter, "DELETE", "/trabajo/t.txt", 204, nullptr, "trabajo/t.txt"},
      {&WorkWriter, "PUT", "/trabajo/n.txt", 201, "trabajo/n.txt"},
      {&WorkWriter, "PUT", "/n.txt", 403},
  });
}

TEST_F(Rights, ThePageOffersEachUserWhatItsRulesGiveInThatFolder) {
  ASSERT_TRUE(S.Start({"--open-read"})) << S.Proc().Err();
  MakeShare(S.Root.Path());
  // Uploads stands for the file field on the page and Writes for the text "Nueva carpeta". The
  // uploader has the first without the second, although the table above lets it create folders by
  // MKCOL.
  struct TPage {
    const TSubject* Who;
    const char* Folder;
    bool Uploads, Writes;
  } Pages[] = {
      {&Anyone, "/", false, false},          {&Reader, "/trabajo/", false, false},
      {&Uploader, "/casa/", true, false},    {&Writer, "/", true, true},
      {&WorkWriter, "/trabajo/sub/", true, true}, {&WorkWriter, "/casa/", false, false},
  };
  for (const TPage& P : Pages) {
    SCOPED_TRACE(std::string(*P.Who->Name ? P.Who->Name : "cualquiera") + " " + P.Folder);
    const THttpAnswer A = Ask(*P.Who, "GET", P.Folder);
    ASSERT_EQ(A.Status, 200);
    // Comparing two booleans checks both directions: the control must be there when offered and
    // absent when not.
    EXPECT_EQ(A.Body.find("type=\"file\"") != std::string::npos, P.Uploads);
    EXPECT_EQ(A.Body.find("Nueva carpeta") != std::string::npos, P.Writes);
  }
  // A wrong password is shown the page of anyone, and told nothing more.
  const TSubject Wrong{"escritor", "no-es-la-clave", nullptr, nullptr};
  // Reading is open, so the answer is 200 and not 401. With the right password this same page
  // would offer "Nueva carpeta".
  const THttpAnswer A = Ask(Wrong, "GET", "/");
  EXPECT_EQ(A.Status, 200);
  EXPECT_EQ(A.Body.find("Nueva carpeta"), std::string::npos);
}

// The page in a browser, as a writer of /trabajo alone on a server restricted to its users
// with every switch off: in /trabajo the page offers the changes and they are made there;
// nothing outside changes.
TEST_F(Rights, AWriterOfOneFolderChangesItThroughThePageInABrowser) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  // The text is edited in place because this file already holds the users added by SetUp.
  std::string Text = ReadFile(S.Settings());
  // 11 is the length of "listardir=1". The new line follows it directly, with the CRLF ending the
  // file uses, so it lands in the same section.
  Text.replace(Text.find("listardir=1"), 11, "listardir=1\r\nusarusers=1");
  WriteFile(S.Settings(), Text);
  MakeShare(S.Root.Path());
  const fs::path Work = S.Root.Path() / "trabajo";
  // The usual contents of /trabajo give way to a set with files to rename, move and delete.
  fs::remove_all(Work);
  for (auto Name : {"a.txt", "b.txt", "borrar.txt"}) WriteFile(Work / Name, Name);
  WriteFile(Work / "nota.txt", "la nota");
  WriteFile(Work / "Fotos/x.jpg", "jpg");
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  // Taken before the browser starts, to be compared once it has finished.
  const std::vector<std::string> Outside = Listing(S.Root.Path() / "casa");
  // The credentials travel inside the URL, which works unescaped because this name and password
  // hold only letters, digits and hyphens.
  const std::string Url = "http://" + std::string(WorkWriter.Name) + ":" + WorkWriter.Password + "@127.0.0.1:" +
                          std::to_string(S.Port) + "/trabajo/";
  const TRunResult R =
      e2e::Run({"python3", std::string(TARVELO_SOURCE_DIR) + "/tests/e2e/cdp_page.py", "writes", Url}, {}, 300s);
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  // The listing puts the parent first, then folders with a trailing slash, then files. borrar.txt
  // is still in it because the deletion comes later.
  EXPECT_NE(R.Out.find("afterRename=../|Fotos/|Fotos nuevas/|a.txt|b.txt|borrar.txt|nota final.txt"), std::string::npos)
      << R.Out;
  EXPECT_TRUE(fs::is_directory(Work / "Fotos nuevas"));
  // The content is compared too: it must be that of nota.txt under its new name.
  EXPECT_EQ(ReadFile(Work / "nota final.txt"), "la nota");
  EXPECT_FALSE(fs::exists(Work / "borrar.txt"));
  EXPECT_EQ(Listing(S.Root.Path() / "casa"), Outside);
  EXPECT_EQ(ReadFile(S.Root.Path() / "a.txt"), "raíz\n");
}

TEST_F(Rights, TheCommandLineListsAndChangesEachUsersRights) {
  const TRunResult Listed = RunTarvelo({"--settings", S.Settings(), "--list-users"});
  ASSERT_TRUE(Listed.Exited(0)) << Listed.Describe();
  // No server runs in this test; the commands work on the settings file alone. The last line shows
  // that a rule for one folder leaves reading elsewhere.
  EXPECT_EQ(Listed.Out, "lector: leer en /\n"
                        "subidor: subir en /\n"
                        "escritor: modificar en /\n"
                        "trabajo: modificar en /trabajo, leer en el resto\n");
  // Three things at once: the name is matched whatever its case, "/casa/" loses its final slash,
  // and the new rule joins the one for "/" instead of replacing it.
  TRunResult Set = RunTarvelo({"--settings", S.Settings(), "--set-rights", "LECTOR", "--rights", "subir", "--folder",
                               "/casa/"});
  ASSERT_TRUE(Set.Exited(0)) << Set.Describe();
  EXPECT_EQ(Set.Out, "Permisos de lector: leer en /, subir en /casa\n");
  // "general" takes the user's rules away, and the answer names what the switches give in their
  // place.
  Set = RunTarvelo({"--settings", S.Settings(), "--set-rights", "subidor", "--rights", "general"});
  ASSERT_TRUE(Set.Exited(0)) << Set.Describe();
  EXPECT_EQ(Set.Out, "Permisos de subidor: general (según las opciones: leer)\n");
  // Deleting a user takes its rules along: a new user of that name starts without them.
  ASSERT_TRUE(RunTarvelo({"--settings", S.Settings(), "--del-user", "trabajo"}).Exited(0));
  ASSERT_TRUE(RunTarvelo({"--settings", S.Settings(), "--add-user", "trabajo"}, "otra-clave-7\n").Exited(0));
  EXPECT_EQ(ReadFile(S.Settings()).find("/trabajo"), std::string::npos) << ReadFile(S.Settings());

  // Arguments that must be refused, each with the start of the message expected on standard error.
  const std::pair<std::vector<std::string>, std::string> Refused[] = {
      {{"--set-rights", "nadie", "--rights", "leer"}, "Usuario no existe: nadie\n"},
      {{"--set-rights", "lector", "--rights", "escribir"},
       "Permiso no válido: escribir (debe ser leer, subir, modificar o general)\n"},
      {{"--set-rights", "lector", "--rights", "leer", "--folder", "../fuera"},
       "Carpeta no válida para --folder: ../fuera (debe empezar por / y no salir de la carpeta raíz)\n"},
      {{"--set-rights", "lector"}, "Falta --rights: leer, subir, modificar o general\n"},
      {{"--list-users", "--rights", "leer"}, "--rights solo vale con --add-user o --set-rights\n"},
  };
  // Read after the successful changes above, so the comparison at the end covers the refused
  // commands alone.
  const std::string Before = ReadFile(S.Settings());
  for (const auto& [Args, Message] : Refused) {
    std::vector<std::string> All{"--settings", S.Settings()};
    All.insert(All.end(), Args.begin(), Args.end());
    const TRunResult R = RunTarvelo(All);
    EXPECT_FALSE(R.Exited(0)) << Args[0];
    EXPECT_TRUE(R.Err.starts_with(Message)) << R.Err;
  }
  EXPECT_EQ(ReadFile(S.Settings()), Before);
}

TEST_F(Rights, ADamagedRuleIsToldOnceAtTheStartAndGivesNoRight) {
  // The folder without its leading slash, as a hand-edited file might have it.
  std::string Text = ReadFile(S.Settings());
  const size_t First = Text.find("subidor=");
  ASSERT_NE(First, std::string::npos);
  // The replaced stretch ends just before the line feed, so the new text brings its own carriage
  // return to keep the CRLF ending.
  Text.replace(First, Text.find('\n', First) - First, "subidor=subir:trabajo\r");
  WriteFile(S.Settings(), Text);
  // --upload would let a user without rules upload. The 403 below therefore shows that a damaged
  // rule does not fall back to the switches.
  ASSERT_TRUE(S.Start({"--open-read", "--upload"})) << S.Proc().Err();
  EXPECT_TRUE(S.Proc().WaitForErr("Permisos dañados de «subidor»")) << S.Proc().Err();
  Check({
      {&Uploader, "PUT", "/nuevo.txt", 403},
      {&Uploader, "GET", "/a.txt", 200},
  });
  // Read after the requests, so a message repeated for each of them would be caught.
  const std::string Err = S.Proc().Err();
  // The first and last occurrence are the same only if the name appears once; the wait above has
  // already shown that it appears.
  EXPECT_EQ(Err.find("subidor"), Err.rfind("subidor")) << Err;
}

/// litmus's five suites with a user whose one rule is "modificar", on a server open for
/// reading with every switch off; with a reader every write is refused and nothing is made.
struct TLitmusSuite {
  const char* Name;
  int Tests;
};
// Lets GoogleTest print the suite's name in its messages instead of the raw bytes of the struct.
void PrintTo(const TLitmusSuite& S, std::ostream* Out) { *Out << S.Name; }

// Takes WithParamInterface and not TestWithParam, because Rights already derives from Test and a
// second Test base would be ambiguous.
class RightsLitmus : public Rights, public ::testing::WithParamInterface<TLitmusSuite> {};

TEST_P(RightsLitmus, PassesWithAWriter) {
  ASSERT_TRUE(S.Start({"--open-read"})) << S.Proc().Err();
  MakeShare(S.Root.Path());
  // litmus leaves its log files in the current directory, hence a temporary one.
  testsupport::TempDir Work;
  // TESTS limits litmus to one suite, and exec replaces the shell so that the exit status is
  // litmus's own.
  const std::string Command = "cd " + Quote(Work.Str()) + " && TESTS=" + GetParam().Name + " exec litmus " +
                              Quote(S.Url("/")) + " " + Writer.Name + " " + Writer.Password;
  const TRunResult R = e2e::Run({"sh", "-c", Command}, {}, std::chrono::seconds(300));
  // For basic this is "of 16 tests run: 16 passed, 0 failed.". The fixed count also catches a
  // suite that stops early or skips tests.
  const std::string Summary = "of " + std::to_string(GetParam().Tests) + " tests run: " +
                              std::to_string(GetParam().Tests) + " passed, 0 failed.";
  EXPECT_TRUE(R.Exited(0) && R.Out.find(Summary) != std::string::npos) << R.Out << R.Err;
}

INSTANTIATE_TEST_SUITE_P(Suites, RightsLitmus,
                         ::testing::Values(TLitmusSuite{"basic", 16}, TLitmusSuite{"copymove", 13},
                                           TLitmusSuite{"props", 30}, TLitmusSuite{"locks", 41},
                                           TLitmusSuite{"http", 4}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Rights, LitmusIsRefusedThroughoutWithAReader) {
  ASSERT_TRUE(S.Start({"--open-read"})) << S.Proc().Err();
  MakeShare(S.Root.Path());
  const std::vector<std::string> Before = Listing(S.Root.Path());
  testsupport::TempDir Work;
  for (const char* Suite : {"basic", "copymove", "props", "locks", "http"}) {
    const std::string Command = "cd " + Quote(Work.Str()) + " && TESTS=" + Suite + " exec litmus " +
                                Quote(S.Url("/")) + " " + Reader.Name + " " + Reader.Password;
    const TRunResult R = e2e::Run({"sh", "-c", Command}, {}, std::chrono::seconds(300));
    EXPECT_FALSE(R.Exited(0)) << Suite << "\n" << R.Out;
    // The leading space matters: without it "10 failed" would match as well.
    EXPECT_EQ(R.Out.find(" 0 failed"), std::string::npos) << Suite << "\n" << R.Out;
    // Compared after each suite, so a change is blamed on the suite that made it.
    EXPECT_EQ(Listing(S.Root.Path()), Before) << Suite;
  }
  // The refusals must not have brought the server down.
  EXPECT_TRUE(S.Proc().Running());
}

} // namespace
