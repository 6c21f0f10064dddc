// Share links served by a running session on loopback: each kind by the share's options,
// nothing outside a link (dots, encoded separators, symbolic links, hidden and own files),
// expiry, the download limit, a revoke from another handle of the settings file while
// serving, wrong tokens throttled per address, and no token in a history line.
#include "AccessRights.h"
#include "ProgramSettings.h"
#include "ServerSession.h"
#include "SettingsKeys.h"
#include "ShareLinks.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

using testsupport::TempDir;

namespace {

std::string StatusLine(const std::string& Answer) { return Answer.substr(0, Answer.find("\r\n")); }
std::string Body(const std::string& Answer) {
  const size_t End = Answer.find("\r\n\r\n");
  return End == std::string::npos ? std::string() : Answer.substr(End + 4);
}
std::string FileText(const std::filesystem::path& Path) {
  std::ifstream In(Path);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

class ShareLinksServing : public ::testing::Test {
protected:
  void SetUp() override {
    Dir.Write("www/docs/a.txt", "contenido de a");
    Dir.Write("www/docs/sub/b.txt", "contenido de b");
    Dir.Write("www/docs/.oculto", "oculto");
    Dir.Write("www/secreto.txt", "secreto");
    Dir.Write("www/buzon/ya.txt", "ya estaba");
    Dir.Write("fuera.txt", "fuera de la raiz");
    std::filesystem::create_symlink(Dir.Str() + "/fuera.txt", Dir.Str() + "/www/docs/salida.txt");
    std::filesystem::create_symlink(Dir.Str() + "/www", Dir.Str() + "/www/docs/arriba");
    Session.State().HistorySink = [this](const std::string& Line) {
      std::lock_guard Guard(HistoryLock);
      History += Line + "\n";
    };
    Serve(/*Listing=*/true, /*Uploads=*/true);
  }
  void TearDown() override { Session.Stop(); }

  void Serve(bool Listing, bool Uploads) {
    TServerSettings Values;
    Values.ListDirectories = Listing;
    Values.AllowUploads = Uploads;
    Values.RestrictUsers = true;   // links need no password
    Session.Apply(Values, Program);
    if (!Session.Active()) {
      ASSERT_TRUE(Session.Start(Root(), 0));
    }
  }
  std::string Root() const { return Dir.Str() + "/www"; }
  TNewLink Make(const std::string& Below, TLinkKind Kind = TLinkKind::ReadOnly, int Max = 0) {
    return MakeShareLink(Program.File(), Root(), Root() + Below, Kind, int64_t(std::time(nullptr)) + 3600, Max);
  }
  std::string Get(const std::string& Document, const std::string& From = "127.0.0.1",
                  const std::string& Method = "GET", const std::string& Extra = "") {
    return testsupport::RequestFrom(From, uint16_t(Session.Port()),
                                    Method + " " + Document + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                        Extra + "\r\n");
  }
  std::string Put(const std::string& Document, const std::string& Content) {
    return testsupport::RequestFrom("127.0.0.1", uint16_t(Session.Port()),
                                    "PUT " + Document + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                    "Content-Length: " + std::to_string(Content.size()) + "\r\n\r\n" + Content);
  }
  std::string HistoryText() {
    std::lock_guard Guard(HistoryLock);
    return History;
  }

  TempDir Dir;
  TProgramSettings Program{Dir.Str() + "/", Dir.Str() + "/Tarvelo.ini"};
  TServerSession Session;
  std::mutex HistoryLock;
  std::string History;
};

} // namespace

TEST_F(ShareLinksServing, AReadOnlyFolderLinkServesWhatIsBelowItWithoutPassword) {
  const TNewLink L = Make("/docs");
  const std::string Base = "/enlace/" + L.Token;
  std::string A = Get(Base + "/a.txt");
  EXPECT_EQ(StatusLine(A), "HTTP/1.1 200 OK") << A;
  EXPECT_EQ(Body(A), "contenido de a");
  EXPECT_EQ(Body(Get(Base + "/sub/b.txt")), "contenido de b");
  EXPECT_EQ(StatusLine(Get(Base + "/a.txt", "127.0.0.1", "HEAD")), "HTTP/1.1 200 OK");
  // The share itself still asks for the password.
  EXPECT_EQ(StatusLine(Get("/docs/a.txt")), "HTTP/1.1 401 Unauthorized");

  EXPECT_EQ(StatusLine(Get(Base)), "HTTP/1.1 301 Moved Permanently");
  const std::string Page = Get(Base + "/");
  EXPECT_EQ(StatusLine(Page), "HTTP/1.1 200 OK");
  EXPECT_NE(Page.find("<base href=\"" + Base + "/\">"), std::string::npos) << Page;
  EXPECT_NE(Page.find("<a href=\"" + Base + "/\">Inicio</a>"), std::string::npos) << Page;
  EXPECT_NE(Page.find("a.txt"), std::string::npos);
  EXPECT_EQ(Page.find(".oculto"), std::string::npos);
  EXPECT_EQ(Page.find("Subir archivos"), std::string::npos);
  // Nothing above the link is offered; below it, the way back is.
  EXPECT_EQ(Page.find("href=\"../\""), std::string::npos);
  const std::string Sub = Get(Base + "/sub/");
  EXPECT_NE(Sub.find("href=\"../\""), std::string::npos) << Sub;
  EXPECT_NE(Sub.find("Inicio</a> / <a href=\"" + Base + "/sub/\">sub</a>"), std::string::npos) << Sub;
  const std::string Zip = Get(Base + "/?zip");
  EXPECT_EQ(StatusLine(Zip), "HTTP/1.1 200 OK");
  EXPECT_NE(Zip.find("sub/b.txt"), std::string::npos);
  EXPECT_EQ(Zip.find("secreto"), std::string::npos);   // "arriba" leads out of the link
  EXPECT_EQ(Zip.find("fuera de la raiz"), std::string::npos);

  // Read-only: nothing is written, whatever the share allows.
  EXPECT_EQ(StatusLine(Put(Base + "/nuevo.txt", "x")).substr(0, 12), "HTTP/1.1 405");
  EXPECT_FALSE(std::filesystem::exists(Root() + "/docs/nuevo.txt"));
  EXPECT_EQ(StatusLine(Get(Base + "/a.txt", "127.0.0.1", "DELETE")).substr(0, 12), "HTTP/1.1 405");
  EXPECT_EQ(StatusLine(Get(Base + "/", "127.0.0.1", "PROPFIND", "Depth: 1\r\n")).substr(0, 12), "HTTP/1.1 405");

  // Without the share's listing a folder is no page, its files still are.
  Serve(/*Listing=*/false, /*Uploads=*/true);
  EXPECT_EQ(StatusLine(Get(Base + "/")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(Get(Base + "/?zip")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(Get(Base + "/a.txt")), "HTTP/1.1 200 OK");
}

TEST_F(ShareLinksServing, NothingOutsideTheLinkIsReached) {
  const TNewLink L = Make("/docs");
  const std::string Base = "/enlace/" + L.Token;
  for (const char* Escape :
       {"/../secreto.txt", "/%2e%2e/secreto.txt", "/..%2fsecreto.txt", "/sub/../../secreto.txt", "/..%5csecreto.txt",
        "%2f..%2fsecreto.txt", "/salida.txt", "/arriba/secreto.txt", "/arriba/", "/.oculto", "/%2eoculto",
        "/a.txt%00", "/../../fuera.txt", "/../../../../../../etc/passwd", "/../docs/../secreto.txt"}) {
    SCOPED_TRACE(Escape);
    const std::string Answer = Get(Base + Escape);
    EXPECT_EQ(StatusLine(Answer).substr(0, 12), "HTTP/1.1 404") << Answer;
    EXPECT_EQ(Answer.find("secreto\r"), std::string::npos);
    EXPECT_EQ(Body(Answer).find("fuera de la raiz"), std::string::npos);
    EXPECT_EQ(Body(Answer).find("root:"), std::string::npos);
  }
  // The program's own files are missing even where the link reaches them.
  const TNewLink All = Make("");
  std::filesystem::create_symlink(Dir.Str() + "/Tarvelo.ini", Root() + "/docs/ajustes.ini");
  EXPECT_EQ(StatusLine(Get("/enlace/" + All.Token + "/docs/ajustes.ini")), "HTTP/1.1 404 Not Found");

  // A file link gives that file alone, under its own name or none.
  const TNewLink F = Make("/docs/a.txt");
  EXPECT_EQ(Body(Get("/enlace/" + F.Token)), "contenido de a");
  EXPECT_EQ(Body(Get("/enlace/" + F.Token + "/a.txt")), "contenido de a");
  EXPECT_EQ(StatusLine(Get("/enlace/" + F.Token + "/../secreto.txt")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(Get("/enlace/" + F.Token + "/sub/b.txt")), "HTTP/1.1 404 Not Found");

  // A link whose folder is no longer below the root (another root served) serves nothing.
  Session.Stop();
  ASSERT_TRUE(Session.Start(Root() + "/buzon", 0));
  EXPECT_EQ(StatusLine(Get(Base + "/a.txt")), "HTTP/1.1 404 Not Found");
}

TEST_F(ShareLinksServing, AnUploadOnlyLinkTakesFilesAndShowsNone) {
  const TNewLink L = Make("/buzon", TLinkKind::UploadOnly);
  const std::string Base = "/enlace/" + L.Token;
  const std::string Page = Get(Base + "/");
  EXPECT_EQ(StatusLine(Page), "HTTP/1.1 200 OK");
  EXPECT_NE(Page.find("id=\"f\" type=\"file\""), std::string::npos) << Page;
  EXPECT_EQ(Page.find("ya.txt"), std::string::npos) << Page;
  EXPECT_EQ(Page.find("?zip"), std::string::npos);
  EXPECT_EQ(StatusLine(Get(Base + "/ya.txt")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(Get(Base + "/?zip")), "HTTP/1.1 404 Not Found");

  const std::string Sent = Put(Base + "/nuevo.txt", "subido");
  EXPECT_EQ(StatusLine(Sent), "HTTP/1.1 201 Created") << Sent;
  EXPECT_NE(Sent.find("Location: " + Base + "/nuevo.txt\r\n"), std::string::npos) << Sent;
  EXPECT_EQ(FileText(Root() + "/buzon/nuevo.txt"), "subido");
  // Never over an existing file; never outside the folder or under a hidden name.
  const std::string Again = Put(Base + "/ya.txt", "otro");
  EXPECT_EQ(StatusLine(Again), "HTTP/1.1 201 Created");
  EXPECT_EQ(FileText(Root() + "/buzon/ya.txt"), "ya estaba");
  EXPECT_EQ(FileText(Root() + "/buzon/ya (1).txt"), "otro");
  EXPECT_EQ(StatusLine(Put(Base + "/../fuera.txt", "x")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(StatusLine(Put(Base + "/%2e%2e%2fsecreto.txt", "x")), "HTTP/1.1 400 Bad Request");
  EXPECT_FALSE(std::filesystem::exists(Root() + "/fuera.txt"));
  EXPECT_EQ(StatusLine(Put(Base + "/.oculto", "x")), "HTTP/1.1 400 Bad Request");
  // A folder reached by a link to elsewhere in the share is outside the link.
  std::filesystem::create_symlink(Root() + "/docs", Root() + "/buzon/otra");
  EXPECT_EQ(StatusLine(Put(Base + "/otra/x.txt", "x")), "HTTP/1.1 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(Root() + "/docs/x.txt"));
  EXPECT_EQ(StatusLine(Get(Base + "/otra/")), "HTTP/1.1 404 Not Found");

  // The share's uploads off: the link takes nothing.
  Serve(/*Listing=*/true, /*Uploads=*/false);
  EXPECT_EQ(StatusLine(Get(Base + "/")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(StatusLine(Put(Base + "/tarde.txt", "x")), "HTTP/1.1 403 Forbidden");
  EXPECT_FALSE(std::filesystem::exists(Root() + "/buzon/tarde.txt"));
}

TEST_F(ShareLinksServing, ExpiredRevokedAndExhaustedLinksServeNoMore) {
  const TNewLink Limited = Make("/docs/a.txt", TLinkKind::ReadOnly, 2);
  const std::string Address = "/enlace/" + Limited.Token;
  // Neither HEAD, nor a range after the first byte, nor a 304 is a download.
  EXPECT_EQ(StatusLine(Get(Address, "127.0.0.1", "HEAD")), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Get(Address, "127.0.0.1", "GET", "Range: bytes=3-\r\n")), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(StatusLine(Get(Address, "127.0.0.1", "GET", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n")),
            "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(StatusLine(Get(Address)), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Get(Address, "127.0.0.1", "GET", "Range: bytes=0-1\r\n")), "HTTP/1.1 206 Partial Content");
  const std::string Gone = Get(Address);
  EXPECT_EQ(StatusLine(Gone), "HTTP/1.1 410 Gone");
  EXPECT_NE(Gone.find("todas las veces"), std::string::npos);
  EXPECT_EQ(Gone.find("contenido de a"), std::string::npos);
  EXPECT_EQ(StatusLine(Get(Address, "127.0.0.1", "HEAD")), "HTTP/1.1 410 Gone");

  // Expired: the stored expiry moved into the past.
  const TNewLink Old = Make("/docs");
  const std::string Key = "enlace." + Old.Link.Id;
  std::string Record = Program.File().ReadString(settingskeys::OwnSection, Key, "");
  std::vector<std::string> Parts;
  for (size_t From = 0, Semi; Parts.size() < 5 && (Semi = Record.find(';', From)) != std::string::npos; From = Semi + 1)
    Parts.push_back(Record.substr(From, Semi - From));
  ASSERT_EQ(Parts.size(), 5u) << Record;
  const std::string Past = std::to_string(int64_t(std::time(nullptr)) - 1);
  Record.replace(Record.find(";" + Parts[3] + ";"), Parts[3].size() + 2, ";" + Past + ";");
  Program.File().WriteString(settingskeys::OwnSection, Key, Record);
  const std::string Expired = Get("/enlace/" + Old.Token + "/a.txt");
  EXPECT_EQ(StatusLine(Expired), "HTTP/1.1 410 Gone");
  EXPECT_NE(Expired.find("caducó"), std::string::npos);

  // Revoked by another handle of the file (as another process would): the next request.
  const TNewLink Live = Make("/docs");
  EXPECT_EQ(StatusLine(Get("/enlace/" + Live.Token + "/a.txt")), "HTTP/1.1 200 OK");
  TSettingsFile Other(Dir.Str() + "/Tarvelo.ini");
  ASSERT_TRUE(RevokeShareLink(Other, Live.Link.Id));
  const std::string Revoked = Get("/enlace/" + Live.Token + "/a.txt");
  EXPECT_EQ(StatusLine(Revoked), "HTTP/1.1 404 Not Found");
  EXPECT_NE(Revoked.find("retiró"), std::string::npos);
}

TEST_F(ShareLinksServing, WrongTokensAreThrottledPerAddressAndNoTokenReachesTheHistory) {
  const TNewLink L = Make("/docs");
  const std::string Right = "/enlace/" + L.Token + "/a.txt";
  EXPECT_EQ(StatusLine(Get(Right, "127.0.0.2")), "HTTP/1.1 200 OK");
  std::string Wrong = L.Token;
  Wrong[5] = Wrong[5] == 'x' ? 'y' : 'x';
  for (int I = 0; I < TUserTable::MaxFailuresPerWindow; ++I)
    EXPECT_EQ(StatusLine(Get("/enlace/" + Wrong + "/a.txt", "127.0.0.2")), "HTTP/1.1 404 Not Found") << I;
  const std::string Held = Get("/enlace/" + Wrong + "/a.txt", "127.0.0.2");
  EXPECT_EQ(StatusLine(Held), "HTTP/1.1 429 Too Many Requests");
  EXPECT_NE(Held.find("Retry-After: "), std::string::npos);
  EXPECT_EQ(StatusLine(Get(Right, "127.0.0.2")), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(StatusLine(Get(Right, "127.0.0.3")), "HTTP/1.1 200 OK");

  const std::string Lines = HistoryText();
  EXPECT_EQ(Lines.find(L.Token), std::string::npos) << Lines;
  EXPECT_EQ(Lines.find(Wrong), std::string::npos) << Lines;
  EXPECT_NE(Lines.find("/enlace/[" + L.Link.Id + "]/a.txt"), std::string::npos) << Lines;
  EXPECT_NE(Lines.find("/enlace/[?]/a.txt"), std::string::npos) << Lines;
  const auto Shown = Session.History().Lines();
  for (const std::string& Line : Shown) EXPECT_EQ(Line.find(L.Token.substr(0, 8)), std::string::npos) << Line;
}

// A link is a subject of the one table of rights: each method the table names, sent through a
// read-only and an upload-only link, does only what the link's kind gives, and a refusal
// changes nothing on disk.
TEST_F(ShareLinksServing, EveryMethodThroughALinkDoesOnlyWhatItsKindGives) {
  const TNewLink Read = Make("/docs");
  const TNewLink Drop = Make("/buzon", TLinkKind::UploadOnly);
  ASSERT_FALSE(Read.Token.empty() || Drop.Token.empty());
  for (const TMethodRight& Row : MethodRights) {
    const std::string Method(Row.Method);
    SCOPED_TRACE(Method);
    const bool Reads = Method == "GET" || Method == "HEAD";
    const std::string Extra = "Destination: http://127.0.0.1/enlace/" + Read.Token + "/copia.txt\r\nContent-Length: 0\r\n";
    EXPECT_EQ(StatusLine(Get("/enlace/" + Read.Token + "/a.txt", "127.0.0.1", Method, Extra)),
              Reads ? "HTTP/1.1 200 OK" : "HTTP/1.1 405 Method not allowed");
    const std::string Page = Get("/enlace/" + Drop.Token + "/", "127.0.0.1", Method, Extra);
    if (Method == "PUT") continue;   // below, with a body
    EXPECT_EQ(StatusLine(Page), Reads ? "HTTP/1.1 200 OK" : "HTTP/1.1 405 Method not allowed");
  }
  EXPECT_EQ(StatusLine(Put("/enlace/" + Read.Token + "/nuevo.txt", "x")), "HTTP/1.1 405 Method not allowed");
  EXPECT_EQ(StatusLine(Put("/enlace/" + Drop.Token + "/nuevo.txt", "x")), "HTTP/1.1 201 Created");
  EXPECT_EQ(FileText(Dir.Path() / "www/docs/a.txt"), "contenido de a");
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "www/docs/copia.txt"));
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "www/docs/nuevo.txt"));
  EXPECT_EQ(FileText(Dir.Path() / "www/buzon/nuevo.txt"), "x");
  EXPECT_EQ(FileText(Dir.Path() / "www/buzon/ya.txt"), "ya estaba");
}

// The gallery of a link with a download limit asks for thumbnails: they are no downloads.
TEST_F(ShareLinksServing, ThumbnailsThroughALinkAreNoDownloads) {
  Dir.Write("www/fotos/foto.png", "no es una imagen de verdad");
  const TNewLink L = Make("/fotos", TLinkKind::ReadOnly, /*Max=*/1);
  const std::string Base = "/enlace/" + L.Token;
  for (int I = 0; I < 3; ++I)
    EXPECT_NE(Body(Get(Base + "/foto.png?miniatura=1")), "no es una imagen de verdad");
  // A thumbnail of a file the link does not reach is as missing as the file.
  EXPECT_EQ(StatusLine(Get(Base + "/../secreto.txt?miniatura")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Body(Get(Base + "/foto.png")), "no es una imagen de verdad");
  EXPECT_EQ(StatusLine(Get(Base + "/foto.png")), "HTTP/1.1 410 Gone");
}
