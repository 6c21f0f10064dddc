// Searching a share and downloading chosen members as one .zip against the real binary:
// with curl for what goes over the wire, and by taps on a phone's page in headless Chromium.
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Checks a search by words and a .zip of chosen members on a share holding matching names in
// plain, hidden and linked places. The fixture lays out the files, and each test starts its own
// server on them. The first two tests read the raw answers through curl, and the last hands the
// page to a Python driver and reads back its key=value lines. The hidden and linked files are
// bait: their names match the search, so a leak would show up as an extra result.
const std::string Driver = std::string(TARVELO_SOURCE_DIR) + "/tests/e2e/cdp_search.py";

class SearchAndChoose : public ::testing::Test {
protected:
  void SetUp() override {
    S.WriteSettings({{"listardir", "1"}});
    // The two escapes are the UTF-8 bytes of ñ. The o after them is no hexadecimal digit, so the
    // second escape ends where it should.
    S.Root.Write("Documentos/2024/Informe A\xc3\xb1o Final.txt", "final");
    // Matches "informe" but not "ano", which tells a search for both words from a search for one.
    S.Root.Write("Documentos/Informe anual borrador.txt", "borrador");
    S.Root.Write("Documentos/.privado/informe ano secreto.txt", "hidden");
    S.Root.Write("Documentos/notas.txt", "notas");
    S.Root.Write("Documentos/Fotos/playa.jpg", std::string(5000, 'p'));
    S.Root.Write("Documentos/Fotos/viaje/tren.jpg", std::string(3000, 't'));
    S.Root.Write("Documentos/.env", "secret");
    Outside.Write("informe ano fuera.txt", "outside");
    // A link inside the share to a folder beyond it, with a file in it that matches the search.
    fs::create_directory_symlink(Outside.Path(), S.Root.Path() / "Documentos/fuera");
  }
  // A test that skips itself before starting the server still comes through here.
  void TearDown() override {
    if (S.Child->Running()) {
      int Status = S.Stop();
      EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    }
  }
  THeadless S;
  testsupport::TempDir Outside;
};

TEST_F(SearchAndChoose, SearchFindsFoldedWordsBelowAndNothingHiddenOrOutside) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  // The plus is a space. ANO has to find "Año", so both case and the tilde are ignored, and both
  // words are required: one result.
  THttpAnswer A = Curl(S, {S.Url("/?buscar=informe+ANO")});
  EXPECT_EQ(A.Status, 200);
  EXPECT_EQ(A.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(A.Header("content-security-policy").find("form-action 'self'"), std::string::npos);
  EXPECT_NE(A.Body.find("href=\"Documentos/2024/Informe%20A%C3%B1o%20Final.txt\""), std::string::npos) << A.Body;
  EXPECT_NE(A.Body.find("<a class=\"f\" href=\"Documentos/2024/\">en Documentos/2024/</a>"), std::string::npos);
  EXPECT_NE(A.Body.find("1 resultado para"), std::string::npos);
  // Each word belongs to a file that must stay out: the hidden one, the linked one, and the one
  // matching a single word.
  for (auto Never : {"secreto", "fuera", "borrador"}) EXPECT_EQ(A.Body.find(Never), std::string::npos) << Never;

  // Below a folder the links stay relative to it; a search for nothing is the listing.
  THttpAnswer Below = Curl(S, {S.Url("/Documentos/?buscar=informe")});
  EXPECT_NE(Below.Body.find("<base href=\"/Documentos/\">"), std::string::npos);
  EXPECT_NE(Below.Body.find("href=\"Informe%20anual%20borrador.txt\""), std::string::npos) << Below.Body;
  // The two are the file in 2024 and the draft; the hidden and linked ones are not counted.
  EXPECT_NE(Below.Body.find("2 resultados"), std::string::npos);
  EXPECT_NE(Curl(S, {S.Url("/Documentos/?buscar=")}).Body.find("id=\"el\""), std::string::npos);
  // A root with its own index page keeps it, and still answers a search and a choice.
  S.Root.Write("index.html", "<p>portada</p>");
  EXPECT_NE(Curl(S, {S.Url("/")}).Body.find("portada"), std::string::npos);
  EXPECT_NE(Curl(S, {S.Url("/?buscar=final")}).Body.find("1 resultado para"), std::string::npos);
  // The path gate still decides: no search from a hidden folder or from above the root.
  EXPECT_EQ(Curl(S, {S.Url("/Documentos/.privado/?buscar=informe")}).Status, 404);
  // curl would drop the /../ by itself, so --path-as-is is needed for the server to see it.
  EXPECT_EQ(Curl(S, {"--path-as-is", S.Url("/../?buscar=informe")}).Status, 404);
}

TEST_F(SearchAndChoose, ChosenMembersComeAsOneZipOfTheAnnouncedLength) {
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  // The chosen link "fuera" does not make the request fail; it is simply absent from the entries
  // checked below.
  const std::string Url = S.Url("/Documentos/?zip&sel=Fotos&sel=notas.txt&sel=fuera");
  testsupport::TempDir Got;
  const std::string Zip = Got.Str() + "/e.zip";
  // The body is thrown away, and curl prints the number of bytes received after the headers, so
  // A.Body holds that number.
  THttpAnswer A = Curl(S, {"--output", "/dev/null", "--dump-header", "-", "--write-out", "%{size_download}", Url});
  EXPECT_EQ(A.Status, 200);
  EXPECT_EQ(A.Header("content-type"), "application/zip");
  EXPECT_EQ(A.Header("content-disposition"), "attachment; filename=\"Documentos.zip\"; filename*=UTF-8''Documentos.zip");
  ASSERT_TRUE(A.Has("content-length"));
  EXPECT_EQ(A.Header("content-length"), A.Body) << "announced, and the bytes received";
  // A HEAD must announce the same length as the real download.
  EXPECT_EQ(Curl(S, {"--head", Url}).Header("content-length"), A.Header("content-length"));
  ASSERT_TRUE(Shell("curl -s --globoff --noproxy '*' -o " + Quote(Zip) + " " + Quote(Url)).Ok);
  // testzip reads each entry and checks its CRC, returning None when all are sound, so this proves
  // the contents as well as the names.
  TShell List = Shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                      "print('|'.join(sorted(i.filename for i in z.infolist())))\" " + Quote(Zip));
  EXPECT_EQ(List.Out, "Fotos/|Fotos/playa.jpg|Fotos/viaje/|Fotos/viaje/tren.jpg|notas.txt\n");

  // Names that are no member of the folder, and members that are not there.
  for (auto Query : {"sel=..%2F..%2Fetc", "sel=..", "sel=Fotos%2Fplaya.jpg", "sel=%2Fetc%2Fpasswd", "sel="}) {
    THttpAnswer Bad = Curl(S, {S.Url("/Documentos/?zip&" + std::string(Query))});
    EXPECT_EQ(Bad.Status, 400) << Query;
    EXPECT_NE(Bad.Body.find("Solo se pueden elegir elementos de esta misma carpeta"), std::string::npos) << Bad.Body;
  }
  // One missing name fails the whole request, even though notas.txt is there.
  EXPECT_EQ(Curl(S, {S.Url("/Documentos/?zip&sel=notas.txt&sel=nada.txt")}).Status, 404);
  // A hidden member gets the same 404 as a missing one.
  EXPECT_EQ(Curl(S, {S.Url("/Documentos/?zip&sel=.privado")}).Status, 404);
  EXPECT_EQ(Curl(S, {S.Url("/?zip&sel=Documentos")}).Status, 200);
}

TEST_F(SearchAndChoose, OnAPhoneTheBoxSearchesAndTapsChooseAndDownload) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "/usr/bin/chromium is not installed";
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  testsupport::TempDir Downloads;
  // The inner limit of 300 seconds runs out before the outer 320, so timeout ends the driver
  // first.
  TRunResult Run = e2e::Run({"timeout", "300", "python3", Driver, S.Url("/Documentos/"), "informe a\xc3\xb1o", "Fotos/",
                             "notas.txt", Downloads.Str()},
                            {}, std::chrono::seconds(320));
  std::map<std::string, std::string> Seen;
  for (size_t From = 0, End; (End = Run.Out.find('\n', From)) != std::string::npos; From = End + 1) {
    const std::string Line = Run.Out.substr(From, End - From);
    // Split at the first equals sign only, since values such as "?buscar=informe+a%C3%B1o" contain
    // more of them.
    if (size_t Eq = Line.find('='); Eq != std::string::npos) Seen[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  // Checked before the values: a key the driver never printed reads as an empty string below and
  // fails its comparison.
  ASSERT_TRUE(Run.Exited(0)) << Run.Describe();
  EXPECT_EQ(Seen["box"], "True");
  EXPECT_EQ(Seen["search.url"], "?buscar=informe+a%C3%B1o");
  EXPECT_EQ(Seen["search.found"], "2024/Informe%20A%C3%B1o%20Final.txt @ en 2024/");
  EXPECT_EQ(Seen["search.count"], "1 resultado para «informe año»");
  EXPECT_EQ(Seen["search.scroll"], "412") << "nothing wider than the phone";
  EXPECT_EQ(Seen["choose.boxes"], "5");
  EXPECT_EQ(Seen["choose.at"], "/Documentos/") << "a tap on a row chose it and did not open it";
  EXPECT_EQ(Seen["choose.said"], "2 elegidos");
  // The link is relative to the folder and names the members without a trailing slash, in the form
  // the .zip request takes.
  EXPECT_EQ(Seen["choose.href"], "?zip&sel=Fotos&sel=notas.txt");
  EXPECT_EQ(Seen["choose.bar"], "True");
  EXPECT_EQ(Seen["download.state"], "completed") << Run.Describe();
  EXPECT_EQ(Seen["download.files"], "Documentos.zip");
  EXPECT_EQ(Seen["download.entries"], "Fotos/|Fotos/playa.jpg|Fotos/viaje/|Fotos/viaje/tren.jpg|notas.txt");
  EXPECT_EQ(Seen["download.ok"], "True");
  EXPECT_EQ(Seen["after.boxes"], "0");
}

} // namespace
