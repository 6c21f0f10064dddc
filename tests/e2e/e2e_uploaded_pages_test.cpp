// Uploaded pages against the real binary run with --upload: an upload never takes the pages
// the server shows by name (a folder's index page, the 404 page), and a page, SVG or XML that
// arrived by upload is served sandboxed, so its script never runs on the share's origin
// (headless Chromium), while the owner's own page with a script still runs. Text files say
// their charset; 405 says what is accepted.
#include "E2ESupport.h"

#include <gtest/gtest.h>

using namespace e2e;
using testsupport::ReadFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string UploadedScript =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>limpio</title></head><body>\n"
    "<pre id=\"result\">pending</pre><script>\n"
    "document.getElementById('result').textContent = 'uploaded-ran';\n"
    "document.title = 'tomada';\n"
    "fetch('/beacon-uploaded');\n"
    "</script></body></html>\n";

class UploadedPages : public ::testing::Test {
protected:
  void SetUp() override {
    S.WriteSettings({{"listardir", "1"}});
    S.Root.Write("sub/leeme.txt", "hola");
  }
  void TearDown() override {
    if (S.Child->Running()) {
      int Status = S.Stop();
      EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    }
  }
  THttpAnswer Put(const std::string& Target, const std::string& Content) {
    const fs::path File = Local.Write("body", Content);
    return Curl(S, {"-T", File.string(), S.Url(Target)});
  }
  /// Whether the server's history shows a request for `Document`.
  bool Requested(const std::string& Document) { return S.Proc().Out().find("Doc : " + Document + "\n") != std::string::npos; }

  THeadless S;
  testsupport::TempDir Local;
};

} // namespace

TEST_F(UploadedPages, AnUploadNeverTakesTheIndexOrThe404Page) {
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  const std::pair<const char*, const char*> Rows[] = {
      {"/index.html", "/index%20%281%29.html"}, {"/index.htm", "/index%20%281%29.htm"},
      {"/404.html", "/404%20%281%29.html"},     {"/sub/Index.HTML", "/sub/Index%20%281%29.HTML"},
  };
  for (const auto& [Target, Location] : Rows) {
    THttpAnswer A = Put(Target, UploadedScript);
    EXPECT_EQ(A.Status, 201) << Target << " " << A.Body;
    EXPECT_EQ(A.Header("location"), Location) << Target;
  }
  // The root still answers with its listing, a missing file with the server's own page.
  THttpAnswer Root = Curl(S, {S.Url("/")});
  EXPECT_EQ(Root.Status, 200);
  EXPECT_NE(Root.Body.find("index (1).html"), std::string::npos) << Root.Body;
  EXPECT_EQ(Root.Body.find("uploaded-ran"), std::string::npos) << Root.Body;
  THttpAnswer Missing = Curl(S, {S.Url("/no-existe.txt")});
  EXPECT_EQ(Missing.Status, 404);
  EXPECT_EQ(Missing.Body.find("uploaded-ran"), std::string::npos) << Missing.Body;
  for (const char* Taken : {"index.html", "index.htm", "404.html", "sub/Index.HTML"})
    EXPECT_FALSE(fs::exists(S.Root.Path() / Taken)) << Taken;
}

TEST_F(UploadedPages, UploadedScriptTypesAreSandboxedTheOwnersAreNot) {
  S.Root.Write("mia.html", UploadedScript);
  S.Root.Write("mia.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  struct TRow {
    const char* Name;
    const char* Type;
    bool Sandboxed;
  } const Rows[] = {
      {"trampa.html", "text/html", true},           {"trampa.xhtml", "application/xhtml+xml", true},
      {"trampa.svg", "image/svg+xml", true},        {"trampa.xml", "application/xml", true},
      {"notas.txt", "text/plain; charset=utf-8", false}, {"foto.png", "image/png", false},
  };
  for (const TRow& R : Rows) {
    ASSERT_EQ(Put(std::string("/sub/") + R.Name, UploadedScript).Status, 201) << R.Name;
    THttpAnswer A = Curl(S, {S.Url(std::string("/sub/") + R.Name)});
    EXPECT_EQ(A.Status, 200) << R.Name;
    EXPECT_EQ(A.Header("content-type"), R.Type) << R.Name;
    EXPECT_EQ(A.Header("content-security-policy"), R.Sandboxed ? "sandbox" : "") << R.Name;
    EXPECT_EQ(A.Body, UploadedScript) << R.Name;
  }
  for (const char* Own : {"/mia.html", "/mia.svg"}) {
    THttpAnswer A = Curl(S, {S.Url(Own)});
    EXPECT_EQ(A.Status, 200) << Own;
    EXPECT_FALSE(A.Has("content-security-policy")) << Own << "\n" << A.HeaderBlock;
  }
  // Renamed by the owner into the root's index page, the uploaded file is still the uploader's.
  fs::rename(S.Root.Path() / "sub/trampa.html", S.Root.Path() / "index.html");
  THttpAnswer Index = Curl(S, {S.Url("/")});
  EXPECT_EQ(Index.Body, UploadedScript);
  EXPECT_EQ(Index.Header("content-security-policy"), "sandbox");
}

TEST_F(UploadedPages, TextSaysItsCharsetAnd405SaysWhatIsAccepted) {
  S.Root.Write("latin1.txt", "azafr\xe1n");
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  ASSERT_EQ(Put("/sub/cocina.txt", "azafr\xc3\xa1n, jam\xc3\xb3n\n").Status, 201);
  const std::pair<const char*, const char*> Types[] = {
      {"/sub/cocina.txt", "text/plain; charset=utf-8"}, {"/sub/leeme.txt", "text/plain; charset=utf-8"},
      {"/latin1.txt", "text/plain"},
  };
  for (const auto& [Target, Type] : Types) EXPECT_EQ(Curl(S, {S.Url(Target)}).Header("content-type"), Type) << Target;
  EXPECT_EQ(Curl(S, {S.Url("/sub/cocina.txt")}).Body, "azafr\xc3\xa1n, jam\xc3\xb3n\n");

  for (const char* Method : {"DELETE", "POST", "MKCOL"}) {
    THttpAnswer A = Curl(S, {"-X", Method, "-H", "Content-Length: 0", S.Url("/sub/leeme.txt")});
    EXPECT_EQ(A.Status, 405) << Method;
    EXPECT_EQ(A.Header("allow"), "GET, HEAD, OPTIONS, PROPFIND, PUT") << Method;
  }
  ASSERT_TRUE(ExitedCleanly(S.Stop())) << S.Proc().Err();
  ASSERT_TRUE(S.Start()) << S.Proc().Err();   // uploads off
  for (const char* Method : {"PUT", "DELETE", "POST"}) {
    THttpAnswer A = Curl(S, {"-X", Method, "-H", "Content-Length: 0", S.Url("/sub/leeme.txt")});
    EXPECT_EQ(A.Status, 405) << Method;
    EXPECT_EQ(A.Header("allow"), "GET, HEAD, OPTIONS, PROPFIND") << Method;
  }
}

TEST_F(UploadedPages, TheBrowserRunsNoScriptOfAnUploadedPageButRunsTheOwners) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  S.Root.Write("index.html",
               "<!DOCTYPE html><html><body><pre id=\"result\">pending</pre><script>\n"
               "fetch('/beacon-owner').finally(() => {\n"
               "  document.getElementById('result').textContent = 'owner-ran';\n"
               "});\n"
               "</script></body></html>\n");
  ASSERT_TRUE(S.Start({"--upload"})) << S.Proc().Err();
  ASSERT_EQ(Put("/sub/trampa.html", UploadedScript).Status, 201);
  ASSERT_EQ(Put("/sub/trampa.svg",
                "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>fetch('/beacon-svg');</script></svg>").Status,
            201);

  TRunResult Page = ChromiumDumpDom(S.Url("/sub/trampa.html"));
  ASSERT_TRUE(Page.Ended) << Page.Describe();
  ASSERT_TRUE(Requested("/sub/trampa.html")) << S.Proc().Out();
  EXPECT_EQ(ResultOf(Page.Out), "pending") << Page.Out;
  EXPECT_NE(Page.Out.find("<title>limpio</title>"), std::string::npos) << Page.Out;
  TRunResult Svg = ChromiumDumpDom(S.Url("/sub/trampa.svg"));
  ASSERT_TRUE(Svg.Ended) << Svg.Describe();
  ASSERT_TRUE(Requested("/sub/trampa.svg")) << S.Proc().Out();

  // The owner's page, loaded last: once its beacon arrived, any beacon of the pages before
  // it would have too.
  TRunResult Own = ChromiumDumpDom(S.Url("/"));
  ASSERT_TRUE(Own.Ended) << Own.Describe();
  EXPECT_EQ(ResultOf(Own.Out), "owner-ran") << Own.Out;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Requested("/beacon-owner"); }, 30s)) << S.Proc().Out();
  EXPECT_FALSE(Requested("/beacon-uploaded")) << S.Proc().Out();
  EXPECT_FALSE(Requested("/beacon-svg")) << S.Proc().Out();
}
