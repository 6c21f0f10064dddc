// Thumbnails and the gallery against the real binary: FILE?miniatura for each format, turned
// by its EXIF orientation, kept in the user's cache and answered from there, 304 to a phone
// that has it; bombs, cut and foreign files refused with a reason while the server goes on;
// a cache inside the share keeps nothing there; and the page's grid and viewer in headless
// Chromium on a phone.
#include "../app/thumbs/PictureFixtures.h"
#include "E2ESupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace e2e;
using namespace pictures;
namespace fs = std::filesystem;

namespace {

const std::string GalleryDriver = std::string(TARVELO_SOURCE_DIR) + "/tests/e2e/cdp_gallery.py";

QImage PictureOf(const std::string& Body) {
  return QImage::fromData(reinterpret_cast<const uchar*>(Body.data()), int(Body.size()), "jpeg");
}

/// The most resident memory the process has had, in KiB.
long PeakKiB(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
  for (std::string Line; std::getline(In, Line);)
    if (Line.starts_with("VmHWM:")) return std::stol(Line.substr(6));
  return -1;
}

std::vector<fs::path> CachedFiles(const fs::path& Folder) {
  std::vector<fs::path> Files;
  std::error_code Ec;
  for (fs::directory_iterator It(Folder, Ec), End; !Ec && It != End; It.increment(Ec)) Files.push_back(It->path());
  return Files;
}

class Gallery : public ::testing::Test {
protected:
  void SetUp() override { S.WriteSettings({{"listardir", "1"}}); }
  void TearDown() override {
    if (S.Child->Running()) {
      const int Status = S.Stop();
      EXPECT_TRUE(ExitedCleanly(Status)) << S.Proc().Err();
    }
  }
  THttpAnswer Get(const std::string& Path, std::vector<std::string> Extra = {}) {
    Extra.push_back(S.Url(Path));
    return Curl(S, Extra);
  }
  fs::path Cache() const { return fs::path(TestDataFolder) / "cache" / "tarvelo" / "miniaturas"; }
  THeadless S;
};

} // namespace

TEST_F(Gallery, EachFormatGivesATurnedThumbnailKeptOnceAndValidated) {
  S.Root.Write("fotos/retrato.jpg", JpegWithOrientation(Halves(1200, 600, Qt::red, Qt::blue), 6));
  S.Root.Write("fotos/plano.png", Encoded(Halves(640, 480, Qt::red, Qt::blue), "png"));
  S.Root.Write("fotos/plano.webp", Encoded(Halves(640, 480, Qt::red, Qt::blue), "webp", 95));
  S.Root.Write("fotos/anima.gif", TwoFrameGif());
  const std::string Heif = Heic(Halves(640, 480, Qt::red, Qt::blue), S.Config.Path());
  if (!Heif.empty()) S.Root.Write("fotos/movil.heic", Heif);
  ASSERT_TRUE(S.Start()) << S.Proc().Err();

  struct TCase {
    const char* Path;
    QSize Size;
  };
  std::vector<TCase> Cases{{"/fotos/retrato.jpg", {160, 320}}, {"/fotos/plano.png", {320, 240}},
                           {"/fotos/plano.webp", {320, 240}}, {"/fotos/anima.gif", {8, 8}}};
  if (!Heif.empty()) Cases.push_back({"/fotos/movil.heic", {320, 240}});
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Path);
    const THttpAnswer A = Get(std::string(C.Path) + "?miniatura");
    ASSERT_EQ(A.Status, 200) << A.Body;
    EXPECT_EQ(A.Header("content-type"), "image/jpeg");
    EXPECT_EQ(A.Header("cache-control"), "private, max-age=86400");
    EXPECT_FALSE(A.Header("last-modified").empty());
    const QImage T = PictureOf(A.Body);
    EXPECT_EQ(T.size(), C.Size);
    // Red where the picture's top or left was: turned, not mirrored.
    EXPECT_TRUE(Near(T.pixelColor(2, 2), Qt::red)) << Describe(T.pixelColor(2, 2));
  }
  EXPECT_EQ(CachedFiles(Cache()).size(), Cases.size());

  // Asked again: sent from the cache (a thumbnail put in its place shows it) with the same tag.
  const THttpAnswer First = Get("/fotos/plano.png?miniatura");
  const std::string Tag = First.Header("etag");
  ASSERT_FALSE(Tag.empty());
  fs::path Kept;
  for (const fs::path& P : CachedFiles(Cache()))
    if (fs::file_size(P) == First.Body.size() && ReadFile(P) == First.Body) Kept = P;
  ASSERT_FALSE(Kept.empty()) << "no kept file holds the thumbnail sent";
  const std::string Marker = Encoded(Halves(30, 20, Qt::green, Qt::green), "jpeg");
  Save(Kept, Marker);
  const THttpAnswer Again = Get("/fotos/plano.png?miniatura");
  EXPECT_EQ(Again.Status, 200);
  EXPECT_EQ(Again.Body, Marker) << "not answered from the cache";
  EXPECT_EQ(Again.Header("etag"), Tag);

  // A phone that has it is told so; the page's versioned address lives a year.
  const THttpAnswer Have = Get("/fotos/plano.png?miniatura", {"-H", "If-None-Match: " + Tag});
  EXPECT_EQ(Have.Status, 304);
  EXPECT_TRUE(Have.Body.empty());
  EXPECT_EQ(Get("/fotos/plano.png?miniatura=v1").Header("cache-control"), "private, max-age=31536000, immutable");

  // A changed file is a new version: a new tag, a new thumbnail.
  S.Root.Write("fotos/plano.png", Encoded(Halves(400, 400, Qt::blue, Qt::red), "png"));
  const THttpAnswer Changed = Get("/fotos/plano.png?miniatura", {"-H", "If-None-Match: " + Tag});
  EXPECT_EQ(Changed.Status, 200);
  EXPECT_NE(Changed.Header("etag"), Tag);
  EXPECT_EQ(PictureOf(Changed.Body).size(), QSize(320, 320));
  // The file itself is served as ever.
  EXPECT_EQ(Get("/fotos/plano.png").Body, ReadFile(S.Root.Path() / "fotos/plano.png"));
}

TEST_F(Gallery, BombsCutAndForeignFilesAreRefusedAndTheServerGoesOn) {
  S.Root.Write("bomba.png", PngClaiming(50000, 50000));
  S.Root.Write("cortada.jpg", CutJpeg(0.5));
  S.Root.Write("falsa.jpg", "no soy una foto\n");
  S.Root.Write("nota.txt", "texto\n");
  S.Root.Write("buena.png", Encoded(Halves(64, 48, Qt::red, Qt::blue), "png"));
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  const long PeakBefore = PeakKiB(S.Proc().Pid());

  struct TCase {
    const char* Path;
    const char* Says;
  } Cases[] = {
      {"/bomba.png?miniatura", "La imagen es demasiado grande para hacer una miniatura."},
      {"/cortada.jpg?miniatura", "La imagen está dañada o incompleta: no se puede hacer una miniatura."},
      {"/falsa.jpg?miniatura", "Este archivo no es una imagen de la que se pueda hacer una miniatura."},
      {"/nota.txt?miniatura", "Este archivo no es una imagen de la que se pueda hacer una miniatura."},
  };
  for (int Round = 0; Round < 2; ++Round)   // the second time from the kept mark
    for (const TCase& C : Cases) {
      SCOPED_TRACE(std::string(C.Path) + " round " + std::to_string(Round));
      const THttpAnswer A = Get(C.Path);
      EXPECT_EQ(A.Status, 415) << A.Body;
      EXPECT_EQ(A.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(A.Body, std::string(C.Says) + "\n");
    }
  EXPECT_LT(PeakKiB(S.Proc().Pid()) - PeakBefore, 64 * 1024) << "KiB of peak memory gained";
  EXPECT_EQ(Get("/buena.png?miniatura").Status, 200);
  EXPECT_EQ(Get("/cortada.jpg").Body, ReadFile(S.Root.Path() / "cortada.jpg"));
  EXPECT_EQ(Get("/nada.jpg?miniatura").Status, 404);
}

TEST_F(Gallery, ACacheInsideTheShareKeepsNothingThere) {
  S.Root.Write("foto.png", Encoded(Halves(64, 48, Qt::red, Qt::blue), "png"));
  const std::string Before = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
  ::setenv("XDG_CACHE_HOME", (S.Root.Path() / "cache").c_str(), 1);
  const bool Started = S.Start();
  ::setenv("XDG_CACHE_HOME", Before.c_str(), 1);
  ASSERT_TRUE(Started) << S.Proc().Err();
  for (int I = 0; I < 2; ++I) {
    const THttpAnswer A = Get("/foto.png?miniatura");
    EXPECT_EQ(A.Status, 200);
    EXPECT_EQ(PictureOf(A.Body).size(), QSize(64, 48));
  }
  EXPECT_FALSE(fs::exists(S.Root.Path() / "cache")) << "the cache was made inside the share";
}

TEST_F(Gallery, OnlyAFolderWithPicturesOrPlayersGetsTheGallery) {
  S.Root.Write("fotos/a.jpg", Encoded(Halves(64, 48, Qt::red, Qt::blue), "jpeg"));
  S.Root.Write("textos/a.txt", "texto\n");
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  const THttpAnswer Pictures = Get("/fotos/");
  EXPECT_NE(Pictures.Body.find("id='gv'"), std::string::npos);
  // The viewer plays video and audio from here, and nothing else.
  EXPECT_NE(Pictures.Header("content-security-policy").find("media-src 'self'"), std::string::npos);
  EXPECT_EQ(Get("/textos/").Body.find("id='gv'"), std::string::npos);
}

TEST_F(Gallery, APhoneSeesTheGridOpensAPictureFullScreenAndSwipes) {
  if (::access(ChromiumPath, X_OK) != 0) GTEST_SKIP() << ChromiumPath << " is not installed";
  // Enough pictures that the lower rows are far below the first screen.
  const std::string Png = Encoded(Halves(200, 150, Qt::red, Qt::blue), "png");
  for (int I = 1; I <= 90; ++I) {
    char Name[32];
    std::snprintf(Name, sizeof Name, "fotos/foto%02d.png", I);
    S.Root.Write(Name, Png);
  }
  S.Root.Write("fotos/video.mp4", "no es un video de verdad");
  S.Root.Write("fotos/nota.txt", "texto\n");
  ASSERT_TRUE(S.Start()) << S.Proc().Err();
  TRunResult R = e2e::Run({"python3", GalleryDriver, S.Url("/fotos/")}, {}, std::chrono::seconds(240));
  ASSERT_TRUE(R.Exited(0)) << R.Describe();
  auto Got = e2e::DriverLines(R.Out);

  // Mostly pictures: the grid comes first, three square tiles across, nothing wider than the phone.
  EXPECT_EQ(Got["first.grid"], "true") << R.Out;
  EXPECT_EQ(Got["grid.columns"], "3");
  EXPECT_EQ(Got["grid.tileWidth"], Got["grid.tileHeight"]);
  EXPECT_EQ(Got["grid.scrollWidth"], "412");
  EXPECT_EQ(Got["grid.shown"], Got["grid.shownLoaded"]) << "thumbnails on the first screen never came";
  EXPECT_GT(std::stoi(Got["grid.shown"]), 0);
  EXPECT_LT(std::stoi(Got["grid.asked"]), 90) << "every thumbnail was fetched at once: not lazy";
  // The choice is remembered across reloads, both ways.
  EXPECT_EQ(Got["list.grid"], "false");
  EXPECT_EQ(Got["list.stored"], "lista");
  EXPECT_EQ(Got["list.switchText"], "Ver como cuadrícula");
  EXPECT_EQ(Got["regrid.grid"], "true");
  EXPECT_EQ(Got["regrid.stored"], "cuadricula");

  // A tap opens the picture itself over the whole screen, with its download.
  EXPECT_EQ(Got["tapped.open"], "true");
  EXPECT_EQ(Got["tapped.covers"], "true");
  EXPECT_EQ(Got["tapped.name"], "foto03.png");
  EXPECT_EQ(Got["tapped.loaded"], "true");
  EXPECT_EQ(Got["tapped.source"], "/fotos/foto03.png");
  EXPECT_EQ(Got["tapped.download"], "foto03.png");
  EXPECT_EQ(Got["tapped.downloadPath"], "/fotos/foto03.png");
  EXPECT_EQ(Got["tapped.scrollLocked"], "true");
  // Swipes and keys go to the next and the previous; a small slide is no swipe.
  EXPECT_EQ(Got["swipedLeft.name"], "foto04.png");
  EXPECT_EQ(Got["swipedRight.name"], "foto03.png");
  EXPECT_EQ(Got["shortSwipe.name"], "foto03.png");
  EXPECT_EQ(Got["keyRight.name"], "foto04.png");
  EXPECT_EQ(Got["keyLeft.name"], "foto03.png");
  EXPECT_EQ(Got["closed.open"], "false");
  EXPECT_EQ(Got["closed.scrollLocked"], "false");
  // A video plays inline in the browser's own player.
  EXPECT_EQ(Got["video.media"], "video");
  EXPECT_EQ(Got["video.controls"], "true");
  EXPECT_EQ(Got["video.source"], "/fotos/video.mp4");
}
