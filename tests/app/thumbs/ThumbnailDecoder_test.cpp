#include "PictureFixtures.h"
#include "TestSupport.h"
#include "ThumbnailDecoder.h"

#include <QImage>

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace pictures;

long StatusKiB(const char* Field) {
  std::ifstream In("/proc/self/status");
  for (std::string Line; std::getline(In, Line);)
    if (Line.starts_with(Field)) return std::stol(Line.substr(std::string(Field).size()));
  return -1;
}

class ThumbnailDecoderTest : public ::testing::Test {
protected:
  testsupport::TempDir Dir;
  TThumbnailLimits Limits;

  TThumbnailImage Decode(const std::string& Bytes) {
    const auto Path = Dir.Write("picture", Bytes);
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(Fd, 0);
    // The decoder reads with pread: wherever the descriptor stands, it reads from the start.
    ::lseek(Fd, 7, SEEK_SET);
    TThumbnailImage Made = DecodeThumbnail(Fd, Limits);
    ::close(Fd);
    return Made;
  }
  static QImage Picture(const TThumbnailImage& Made) {
    return QImage::fromData(reinterpret_cast<const uchar*>(Made.Jpeg.data()), int(Made.Jpeg.size()), "jpeg");
  }
};

TEST_F(ThumbnailDecoderTest, OrientationSixGivesAPortraitTurnedClockwise) {
  // Stored landscape, left red and right blue; turned a quarter clockwise the red is on top.
  const TThumbnailImage Made = Decode(JpegWithOrientation(Halves(800, 400, Qt::red, Qt::blue), 6));
  ASSERT_EQ(Made.Failure, TThumbnailFailure::None) << Made.Reason;
  const QImage T = Picture(Made);
  ASSERT_FALSE(T.isNull());
  EXPECT_EQ(T.size(), QSize(160, 320));
  EXPECT_TRUE(Near(T.pixelColor(80, 20), Qt::red)) << Describe(T.pixelColor(80, 20));
  EXPECT_TRUE(Near(T.pixelColor(80, 300), Qt::blue)) << Describe(T.pixelColor(80, 300));
}

TEST_F(ThumbnailDecoderTest, WithoutOrientationStaysAsStored) {
  const TThumbnailImage Made = Decode(JpegWithOrientation(Halves(800, 400, Qt::red, Qt::blue), 1));
  ASSERT_EQ(Made.Failure, TThumbnailFailure::None) << Made.Reason;
  const QImage T = Picture(Made);
  EXPECT_EQ(T.size(), QSize(320, 160));
  EXPECT_TRUE(Near(T.pixelColor(20, 80), Qt::red)) << Describe(T.pixelColor(20, 80));
}

// Every format in: a JPEG out, its long side 320, the picture's left half where it was.
TEST_F(ThumbnailDecoderTest, EachFormatGivesAJpegOfTheLongSide) {
  const QImage Source = Halves(640, 480, Qt::red, Qt::blue);
  struct TCase {
    const char* Name;
    std::string Bytes;
    QSize Size;
    QColor Left;
  };
  std::vector<TCase> Cases{
      {"jpeg", Encoded(Source, "jpeg"), {320, 240}, Qt::red},
      {"png", Encoded(Source, "png"), {320, 240}, Qt::red},
      {"webp", Encoded(Source, "webp", 95), {320, 240}, Qt::red},
      // Transparent parts are shown on white.
      {"png with transparency", Encoded(Halves(640, 480, Qt::transparent, Qt::blue, QImage::Format_ARGB32), "png"),
       {320, 240}, Qt::white},
      // Only the first frame, and a picture smaller than a thumbnail keeps its size.
      {"gif", TwoFrameGif(), {8, 8}, Qt::red},
  };
  const std::string Heif = Heic(Source, Dir.Path());
  if (!Heif.empty()) Cases.push_back({"heic", Heif, {320, 240}, Qt::red});
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    ASSERT_FALSE(C.Bytes.empty());
    const TThumbnailImage Made = Decode(C.Bytes);
    ASSERT_EQ(Made.Failure, TThumbnailFailure::None) << Made.Reason;
    ASSERT_TRUE(Made.Jpeg.starts_with("\xff\xd8"));
    const QImage T = Picture(Made);
    EXPECT_EQ(T.size(), C.Size);
    const QColor Left = T.pixelColor(1, T.height() / 2);
    EXPECT_TRUE(Near(Left, C.Left)) << Describe(Left);
  }
  if (Heif.empty()) GTEST_SKIP() << "HEIC not tried: " << HeifEncoder << " (Debian libheif-examples) is not installed";
}

// Told from the header before anything is decoded: no memory taken, no time spent.
TEST_F(ThumbnailDecoderTest, PicturesClaimingHugeSizesAreRefusedUndecoded) {
  struct TCase {
    const char* Name;
    std::string Bytes;
  } Cases[] = {
      {"png of 50000 x 50000", PngClaiming(50000, 50000)},
      {"png of 7000 x 7000", PngClaiming(7000, 7000)},
      {"webp of 6000 x 6000", Encoded(Halves(6000, 6000, Qt::red, Qt::blue), "webp", 10)},
      {"jpeg of 60000 x 60000", JpegClaiming(60000, 60000)},
  };
  std::ofstream("/proc/self/clear_refs") << "5";   // the peak starts again from here
  const long Before = StatusKiB("VmRSS:");
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TThumbnailImage Made = Decode(C.Bytes);
    EXPECT_EQ(Made.Failure, TThumbnailFailure::TooLarge) << Made.Reason;
    EXPECT_TRUE(Made.Jpeg.empty());
  }
  EXPECT_LT(StatusKiB("VmHWM:") - Before, 16 * 1024) << "KiB of peak memory gained";
}

TEST_F(ThumbnailDecoderTest, DamagedAndForeignFilesAreRefused) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    TThumbnailFailure Failure;
  } Cases[] = {
      {"jpeg cut in its picture data", CutJpeg(0.5), TThumbnailFailure::Damaged},
      {"jpeg cut in its header", CutJpeg(0.5).substr(0, 300), TThumbnailFailure::Damaged},
      {"png cut short", Encoded(Halves(640, 480, Qt::red, Qt::blue), "png").substr(0, 200), TThumbnailFailure::Damaged},
      {"text", "Esto no es una imagen, aunque se llame foto.jpg.\n", TThumbnailFailure::NotImage},
      {"empty", "", TThumbnailFailure::NotImage},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TThumbnailImage Made = Decode(C.Bytes);
    EXPECT_EQ(Made.Failure, C.Failure) << Made.Reason;
    EXPECT_TRUE(Made.Jpeg.empty());
  }
  // The same picture whole is fine: the cut is what is refused.
  EXPECT_EQ(Decode(CutJpeg(1.0)).Failure, TThumbnailFailure::None);
}

// Large pictures that must be decoded whole (WebP: Qt's reader cannot shrink it while
// decoding), asked for at once: they take turns with one amount of memory instead of adding
// up (four of 30 MP would hold 480 MiB together).
TEST_F(ThumbnailDecoderTest, LargePicturesDecodedAtOnceShareOneBudget) {
  std::vector<std::filesystem::path> Paths;
  {
    const std::string Webp = Encoded(Halves(5500, 5500, Qt::red, Qt::blue), "webp", 50);
    for (int I = 0; I < 4; ++I) Paths.push_back(Dir.Write("grande" + std::to_string(I) + ".webp", Webp));
  }
  std::ofstream("/proc/self/clear_refs") << "5";   // the peak starts again from here
  const long Before = StatusKiB("VmRSS:");
  ASSERT_GT(Before, 0);
  std::vector<std::thread> Decoders;
  std::vector<TThumbnailImage> Made(Paths.size());
  for (size_t I = 0; I < Paths.size(); ++I)
    Decoders.emplace_back([&, I] {
      const int Fd = ::open(Paths[I].c_str(), O_RDONLY | O_CLOEXEC);
      Made[I] = DecodeThumbnail(Fd, Limits);
      ::close(Fd);
    });
  for (auto& T : Decoders) T.join();
  for (const TThumbnailImage& M : Made) EXPECT_EQ(M.Failure, TThumbnailFailure::None) << M.Reason;
  const long Gained = StatusKiB("VmHWM:") - Before;
  EXPECT_LT(Gained, 300 * 1024) << "KiB of peak memory gained";
}

} // namespace
