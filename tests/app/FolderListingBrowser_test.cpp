// The listing's write controls in headless Chromium on a phone-sized page, against the real
// GET handler (writes on) and a small stand-in for the file-manager methods that records
// what the page sent and answers as a share would: the requests the page makes, what it
// shows, and the Spanish reason of each refusal.
#include "FileRequestHandler.h"
#include "HistoryModel.h"
#include "IdCustomHTTPServer.h"
#include "IdHTTPHeaderInfo.h"
#include "IdURI.h"
#include "PortZeroServer.h"
#include "ServerState.h"
#include "TestSupport.h"
#include "UserTable.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <unistd.h>

using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* ChromiumPath = "/usr/bin/chromium";
const std::string PageDriver = std::string(TARVELO_SOURCE_DIR) + "/tests/e2e/cdp_page.py";

/// What a command printed; the limit keeps a stuck browser from holding the test.
std::string RunDriver(const std::string& Url, int& Status) {
  const std::string Command = "timeout 300 python3 '" + PageDriver + "' writes '" + Url + "' 2>&1";
  std::string Out;
  FILE* Pipe = ::popen(Command.c_str(), "r");
  if (!Pipe) {
    Status = -1;
    return Out;
  }
  std::array<char, 4096> Buffer;
  for (size_t N; (N = std::fread(Buffer.data(), 1, Buffer.size(), Pipe)) > 0;) Out.append(Buffer.data(), N);
  Status = ::pclose(Pipe);
  return Out;
}

class ListingWritesInABrowser : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
    for (auto Name : {"a.txt", "b.txt", "borrar.txt", "bloqueado.txt", "x <i>y & 'z' \"w\".txt"}) Root.Write(Name, Name);
    Root.Write("nota.txt", "la nota");
    Root.Write("Fotos/x.jpg", "jpg");
    Root.Write("Compartida/libre.txt", "libre");
    Root.Write("Compartida/privado \xc3\xb1.txt", "privado");
    State.SetRootFolder(Root.Str());
    State.ChangeServing([](TServingOptions& O) {
      O.ListDirectories = true;
      O.AllowWrites = true;
    });
    Srv.OnCommandGet = [this](TIdContext& C, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      ServeFileRequest(State, &C, Rq, Rs);
    };
    Srv.OnCommandOther = [this](TIdContext&, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) { Answer(Rq, Rs); };
    Port = testsupport::StartOnPortZero(Srv);
    ASSERT_NE(Port.load(), 0);
  }
  void TearDown() override { Srv.SetActive(false); }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(Port.load()); }

  /// The stand-in: MKCOL, MOVE and DELETE done on the folder, with a share's refusals.
  void Answer(TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
    if (!AdmitRequest(State, Rq, Rs)) return;   // the real access check
    const std::string Destination = Rq.RawHeaders.HeaderValue("Destination");
    {
      std::lock_guard Lock(SentLock);
      Sent.push_back(Rq.Command + " " + Rq.Document +
                     (Destination.empty() ? "" : " -> " + Destination + " Overwrite: " + Rq.RawHeaders.HeaderValue("Overwrite")) +
                     " Origin: " + Rq.RawHeaders.HeaderValue("Origin") + (Rq.AuthUsername.empty() ? "" : " User: " + Rq.AuthUsername));
    }
    auto Status = [&Rs](int Code, const std::string& Text = "") {
      Rs.AssignStatus(Code);
      Rs.ContentType = "text/plain; charset=utf-8";
      Rs.ContentText = Text.empty() ? "" : Text + "\n";
      if (Text.empty()) Rs.ContentLength = 0;
    };
    const fs::path Path = Root.Path() / fs::path(Rq.Document).relative_path();
    if (Rq.Command == "MKCOL") {
      if (fs::exists(Path)) {
        Rs.CustomHeaders.SetHeaderValue("Allow", "GET, HEAD, OPTIONS, PROPFIND, PUT, MKCOL, DELETE, MOVE");
        return Status(405);   // a name that exists, as MKCOL answers it: no text
      }
      fs::create_directory(Path);
      return Status(201);
    }
    if (Rq.Command == "MOVE") {
      if (!Destination.starts_with(Origin() + "/")) return Status(502);
      const fs::path To = Root.Path() / fs::path(TIdURI::PercentDecode(Destination.substr(Origin().size()))).relative_path();
      if (fs::exists(To) && Rq.RawHeaders.HeaderValue("Overwrite") == "F") return Status(412);
      fs::rename(Path, To);
      return Status(201);
    }
    if (Rq.Command == "DELETE") {
      if (Path.filename() == "bloqueado.txt") return Status(423, "Lo tiene bloqueado otro programa (cadaver).");
      if (Rq.Document == "/Compartida/") {
        // The members that could go went; one could not.
        fs::remove(Root.Path() / "Compartida/libre.txt");
        Rs.AssignStatus(207);
        Rs.ContentType = "application/xml; charset=utf-8";
        Rs.ContentText = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response>"
                         "<D:href>/Compartida/privado%20%C3%B1.txt</D:href><D:status>HTTP/1.1 423 Locked</D:status>"
                         "</D:response></D:multistatus>\n";
        return;
      }
      fs::remove_all(Path);
      return Status(204);
    }
    Status(405);
  }

  /// Drives the whole round of changes through the listing at `PageUrl` and checks what the
  /// page showed, what it sent and what the folder holds after.
  void ExpectTheRoundOfChanges(const std::string& PageUrl);

  TempDir Root;
  TUserTable Users;
  THistoryModel History;
  TServerState State{Users, History};
  TIdHTTPServer Srv;
  // Set once the server listens, read by its connection threads: TSan cannot see that the
  // browser only connects after it learnt the port.
  std::atomic<uint16_t> Port{0};
  std::mutex SentLock;
  std::vector<std::string> Sent;
};

} // namespace

TEST_F(ListingWritesInABrowser, MakesRenamesAndDeletesWithAConfirmationAndSaysWhyARefusalCame) {
  ExpectTheRoundOfChanges(Origin() + "/");
}

// A page opened with the credentials in its address: every change goes with them, and
// no Destination carries them (it would name another server).
TEST_F(ListingWritesInABrowser, WithAccessRestrictedTheChangesGoWithTheUsersCredentials) {
  State.RestrictUsers = true;
  Users.Append("ana", TUserTable::HashPassword("clave"));
  ExpectTheRoundOfChanges("http://ana:clave@127.0.0.1:" + std::to_string(Port.load()) + "/");
  for (const std::string& Line : Sent) EXPECT_NE(Line.find(" User: ana"), std::string::npos) << Line;
}

void ListingWritesInABrowser::ExpectTheRoundOfChanges(const std::string& PageUrl) {
  int Status = 0;
  const std::string Out = RunDriver(PageUrl, Status);
  ASSERT_EQ(Status, 0) << Out;
  std::map<std::string, std::string> S = testsupport::DriverLines(Out);
  auto Number = [&S](const std::string& Key) { return S.count(Key) ? std::stod(S[Key]) : -1.0; };
  SCOPED_TRACE(Out);

  // The page: a menu on every row but "../", names as text, tap targets and width of a phone.
  EXPECT_EQ(S["page.names"], "Compartida/|Fotos/|a.txt|b.txt|bloqueado.txt|borrar.txt|nota.txt|x <i>y & 'z' \"w\".txt");
  EXPECT_EQ(S["page.menus"], "8");
  EXPECT_GE(Number("page.minTarget"), 44);
  EXPECT_LE(Number("page.scrollWidth"), Number("page.viewport"));

  // Each dialog asks plainly, with taps of 44 px, inside the screen.
  EXPECT_EQ(S["newFolder.text"], "Nombre de la carpeta nueva:");
  EXPECT_EQ(S["newFolder.buttons"], "Cancelar|Crear");
  EXPECT_EQ(S["newFolder.input"], "");
  EXPECT_EQ(S["menu.text"], "nota.txt");
  EXPECT_EQ(S["menu.buttons"], "Cancelar|Eliminar|Cambiar nombre");
  EXPECT_EQ(S["rename.text"], "Nuevo nombre para «nota.txt»:");
  EXPECT_EQ(S["rename.input"], "nota.txt");
  EXPECT_EQ(S["rename.selected"], "nota");   // the extension kept out of the way
  EXPECT_EQ(S["confirm.text"], "¿Eliminar «borrar.txt»?");
  EXPECT_EQ(S["confirm.buttons"], "Cancelar|Eliminar");
  for (auto Step : {"newFolder", "menu", "rename", "confirm"}) {
    EXPECT_GE(Number(std::string(Step) + ".minTarget"), 44) << Step;
    EXPECT_LE(Number(std::string(Step) + ".width"), 412) << Step;
  }

  // After each change the folder is shown afresh; a cancelled delete deletes nothing.
  EXPECT_EQ(S["afterNewFolder"], "Compartida/|Fotos/|Fotos nuevas/|a.txt|b.txt|bloqueado.txt|borrar.txt|nota.txt|x <i>y & 'z' \"w\".txt");
  EXPECT_EQ(S["afterRename"], "Compartida/|Fotos/|Fotos nuevas/|a.txt|b.txt|bloqueado.txt|borrar.txt|nota final.txt|x <i>y & 'z' \"w\".txt");
  EXPECT_EQ(S["afterCancel.open"], "false");
  EXPECT_NE(S["afterCancel.names"].find("borrar.txt"), std::string::npos);
  EXPECT_EQ(S["afterDelete"], "Compartida/|Fotos/|Fotos nuevas/|a.txt|b.txt|bloqueado.txt|nota final.txt|x <i>y & 'z' \"w\".txt");

  // Refusals: the reason in Spanish with the status, the server's own words when it sent some.
  EXPECT_EQ(S["renameRefused.said"], "No se pudo cambiar el nombre de «a.txt» a «b.txt» (error 412): Ya existe un elemento con ese nombre.");
  EXPECT_EQ(S["folderRefused.said"], "No se pudo crear la carpeta «Fotos nuevas» (error 405): Ya existe un elemento con ese nombre.");
  EXPECT_EQ(S["deleteRefused.said"], "No se pudo eliminar «bloqueado.txt» (error 423): Lo tiene bloqueado otro programa (cadaver).");
  EXPECT_EQ(S["deleteRefused.names"], S["afterDelete"]);
  EXPECT_EQ(S["confirmFolder.text"], "¿Eliminar la carpeta «Compartida» y todo lo que contiene?");
  EXPECT_EQ(S["deletePartly.said"], "No se pudo eliminar «Compartida»: quedan «privado ñ.txt», que no se pudieron eliminar.");
  EXPECT_EQ(S["afterPartly"], S["afterDelete"]);   // shown afresh once read: the folder is still there
  EXPECT_LE(Number("bar.bottom"), Number("bar.height"));

  // What went over the wire: one request per change, to this server, never over a name.
  const std::string O = " Origin: " + Origin();
  std::lock_guard Lock(SentLock);
  std::vector<std::string> Requests;
  for (const std::string& Line : Sent) Requests.push_back(Line.substr(0, Line.find(" User: ")));
  EXPECT_EQ(Requests, (std::vector<std::string>{
                      "MKCOL /Fotos nuevas/" + O,
                      "MOVE /nota.txt -> " + Origin() + "/nota%20final.txt Overwrite: F" + O,
                      "DELETE /borrar.txt" + O,
                      "MOVE /a.txt -> " + Origin() + "/b.txt Overwrite: F" + O,
                      "MKCOL /Fotos nuevas/" + O,
                      "DELETE /bloqueado.txt" + O,
                      "DELETE /Compartida/" + O,
                  }));
  EXPECT_EQ(ReadFile(Root.Path() / "Compartida/privado \xc3\xb1.txt"), "privado");
  EXPECT_TRUE(fs::is_directory(Root.Path() / "Fotos nuevas"));
  EXPECT_EQ(ReadFile(Root.Path() / "nota final.txt"), "la nota");
  EXPECT_FALSE(fs::exists(Root.Path() / "nota.txt"));
  EXPECT_FALSE(fs::exists(Root.Path() / "borrar.txt"));
  EXPECT_EQ(ReadFile(Root.Path() / "a.txt"), "a.txt");
  EXPECT_EQ(ReadFile(Root.Path() / "b.txt"), "b.txt");
  EXPECT_TRUE(fs::exists(Root.Path() / "bloqueado.txt"));
}
