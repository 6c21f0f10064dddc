// Pictures made by the tests themselves: JPEG with an EXIF orientation, PNG, WebP, a GIF of
// two frames, HEIC through libheif's encoder when it is installed, and files that lie about
// their size or end too early. Qt Gui only; any thread.
#pragma once

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace pictures {

/// Left half `Left`, right half `Right`: a turn or a mirror shows in where the colours land.
inline QImage Halves(int W, int H, QColor Left, QColor Right, QImage::Format Format = QImage::Format_RGB32) {
  QImage I(W, H, Format);
  I.fill(Right);
  QPainter P(&I);
  P.setCompositionMode(QPainter::CompositionMode_Source);
  P.fillRect(0, 0, W / 2, H, Left);
  return I;
}

inline std::string Encoded(const QImage& Image, const char* Format, int Quality = 90) {
  QByteArray Bytes;
  QBuffer Buffer(&Bytes);
  Buffer.open(QIODevice::WriteOnly);
  Image.save(&Buffer, Format, Quality);
  return std::string(Bytes.constData(), size_t(Bytes.size()));
}

/// A JPEG with an EXIF block that says how the picture is to be turned (6: a quarter turn
/// clockwise, as a phone held upright writes it).
inline std::string JpegWithOrientation(const QImage& Image, uint16_t Orientation) {
  std::string Jpeg = Encoded(Image, "jpeg");
  std::string Tiff("MM\0*\0\0\0\x08", 8);
  Tiff += std::string("\0\x01", 2);                                   // one entry
  Tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);                 // Orientation, SHORT, 1
  Tiff += char(Orientation >> 8), Tiff += char(Orientation & 0xff), Tiff += std::string(2, '\0');
  Tiff += std::string(4, '\0');                                       // no next block
  const std::string Body = std::string("Exif\0\0", 6) + Tiff;
  const size_t Length = Body.size() + 2;
  std::string App1 = "\xff\xe1";
  App1 += char(Length >> 8), App1 += char(Length & 0xff);
  Jpeg.insert(2, App1 + Body);
  return Jpeg;
}

/// A GIF of two 8x8 frames, the first red and the second blue. Its LZW stream starts afresh
/// every two codes, so the codes stay three bits wide and no table needs building here.
inline std::string TwoFrameGif() {
  std::string G = "GIF89a";
  auto Le = [&G](int V) { G += char(V & 0xff), G += char(V >> 8); };
  Le(8), Le(8);
  G += char(0xF1), G += '\0', G += '\0';
  G += std::string("\xff\0\0" "\0\0\xff" "\0\xff\0" "\0\0\0", 12);   // red, blue, green, black
  for (int Colour : {0, 1}) {
    G += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);
    G += ',';
    Le(0), Le(0), Le(8), Le(8);
    G += '\0';
    G += '\x02';
    std::string Data;
    uint32_t Acc = 0;
    int Bits = 0;
    auto Put = [&](int Code) {
      Acc |= uint32_t(Code) << Bits;
      Bits += 3;
      while (Bits >= 8) Data += char(Acc & 0xff), Acc >>= 8, Bits -= 8;
    };
    for (int I = 0; I < 64; ++I) {
      if (I % 2 == 0) Put(4);
      Put(Colour);
    }
    Put(5);
    if (Bits > 0) Data += char(Acc & 0xff);
    for (size_t At = 0; At < Data.size(); At += 255) {
      const std::string Piece = Data.substr(At, 255);
      G += char(Piece.size());
      G += Piece;
    }
    G += '\0';
  }
  G += ';';
  return G;
}

inline uint32_t Crc32(const std::string& Bytes) {
  uint32_t C = 0xffffffffu;
  for (unsigned char B : Bytes) {
    C ^= B;
    for (int K = 0; K < 8; ++K) C = (C >> 1) ^ (0xedb88320u & (0u - (C & 1u)));
  }
  return ~C;
}

/// A small real PNG whose header claims `W` x `H` pixels (its checksum made right, so only
/// the size gives it away).
inline std::string PngClaiming(uint32_t W, uint32_t H) {
  std::string Png = Encoded(Halves(4, 4, Qt::red, Qt::blue), "png");
  auto Be = [&Png](size_t At, uint32_t V) {
    for (int I = 0; I < 4; ++I) Png[At + I] = char((V >> (24 - 8 * I)) & 0xff);
  };
  Be(16, W);
  Be(20, H);
  Be(29, Crc32(Png.substr(12, 17)));
  return Png;
}

/// A small real JPEG whose frame header claims `W` x `H` pixels.
inline std::string JpegClaiming(uint16_t W, uint16_t H) {
  std::string Jpeg = Encoded(Halves(16, 16, Qt::red, Qt::blue), "jpeg");
  const size_t Sof = Jpeg.find("\xff\xc0");
  if (Sof == std::string::npos) return Jpeg;
  Jpeg[Sof + 5] = char(H >> 8), Jpeg[Sof + 6] = char(H & 0xff);
  Jpeg[Sof + 7] = char(W >> 8), Jpeg[Sof + 8] = char(W & 0xff);
  return Jpeg;
}

/// A photo-like JPEG (noise, so the coded data is long) cut to `Keep` of its bytes.
inline std::string CutJpeg(double Keep) {
  QImage I(800, 600, QImage::Format_RGB32);
  uint32_t Seed = 12345;
  for (int Y = 0; Y < I.height(); ++Y)
    for (int X = 0; X < I.width(); ++X) {
      Seed = Seed * 1103515245u + 12345u;
      I.setPixel(X, Y, qRgb(int(Seed >> 24), int((Seed >> 16) & 0xff), X * 255 / I.width()));
    }
  const std::string Jpeg = Encoded(I, "jpeg");
  return Jpeg.substr(0, size_t(double(Jpeg.size()) * Keep));
}

inline void Save(const std::filesystem::path& Path, const std::string& Bytes) {
  std::ofstream(Path, std::ios::binary).write(Bytes.data(), std::streamsize(Bytes.size()));
}

inline std::string Load(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

inline const char* const HeifEncoder = "/usr/bin/heif-enc";

/// HEIC of `Image` through libheif's own encoder; empty when the encoder is not installed
/// or fails.
inline std::string Heic(const QImage& Image, const std::filesystem::path& Scratch) {
  if (::access(HeifEncoder, X_OK) != 0) return {};
  const auto Png = Scratch / "heic-source.png", Out = Scratch / "heic-made.heic";
  Save(Png, Encoded(Image, "png"));
  const std::string Command = std::string(HeifEncoder) + " -q 80 '" + Png.string() + "' -o '" + Out.string() + "' >/dev/null 2>&1";
  if (std::system(Command.c_str()) != 0) return {};
  return Load(Out);
}

/// Whether `C` is near `Want` (JPEG moves colours a little).
inline bool Near(QColor C, QColor Want, int Slack = 40) {
  return std::abs(C.red() - Want.red()) <= Slack && std::abs(C.green() - Want.green()) <= Slack &&
         std::abs(C.blue() - Want.blue()) <= Slack;
}

inline std::string Describe(QColor C) {
  return "rgb(" + std::to_string(C.red()) + "," + std::to_string(C.green()) + "," + std::to_string(C.blue()) + ")";
}

} // namespace pictures
