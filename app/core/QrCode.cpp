#include "QrCode.h"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>

TQrCode::TQrCode(int Size, int Version, std::vector<uint8_t> Modules)
    : FSize(Size), FVersion(Version), FModules(std::move(Modules)) {}

TQrCode TQrCode::Encode(const std::string& Text) {
  if (Text.empty()) throw EQrCodeError(SQrTextEmpty);
  // The encoder reads a C string: a NUL would silently cut the text short.
  if (Text.find('\0') != std::string::npos) throw EQrCodeError(SQrTextHasNul);

  // Mixed modes (digits and upper case packed tighter) and no Kanji guessing, case kept: the
  // same choices as the `qrencode` command, so its output can check ours.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> Raw(
    QRcode_encodeString(Text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!Raw) {
    if (errno == ENOMEM) throw std::bad_alloc();
    throw EQrCodeError(SQrTextTooLong);   // ERANGE; nothing else is left once the checks above pass
  }

  const int Size = Raw->width;
  std::vector<uint8_t> Modules(static_cast<size_t>(Size) * Size);
  // Bit 0 is the colour; the higher bits only say what the module belongs to.
  for (size_t I = 0; I < Modules.size(); ++I) Modules[I] = Raw->data[I] & 1;
  return TQrCode(Size, Raw->version, std::move(Modules));
}

bool TQrCode::Dark(int X, int Y) const {
  if (X < 0 || Y < 0 || X >= FSize || Y >= FSize) return false;
  return FModules[static_cast<size_t>(Y) * FSize + X] != 0;
}

namespace {

const char* const FullBlock = "\u2588";
const char* const UpperHalf = "\u2580";
const char* const LowerHalf = "\u2584";
const char* const ColourOn = "\x1b[30;107m";   // black ink on bright white (plain white is grey on many)
const char* const ColourOff = "\x1b[0m";

std::string HalfBlockText(const TQrCode& Code, bool Coloured) {
  const int Q = QrQuietZone;
  const int Width = Code.Size() + 2 * Q;
  // Plain text cannot choose the terminal's colours, and most terminals are dark, so the
  // blocks (the light foreground there) draw the light modules and the quiet zone. On a light
  // background the code shows inverted, which phone cameras still read; the coloured style
  // sets both colours for readers that do not.
  const auto Ink = [&](int X, int Row) {
    if (Row >= Width) return false;   // the half line below an odd row count stays background
    const bool Dark = Code.Dark(X - Q, Row - Q);
    return Coloured ? Dark : !Dark;
  };
  std::string Out;
  for (int Row = 0; Row < Width; Row += 2) {
    if (Coloured) Out += ColourOn;
    for (int X = 0; X < Width; ++X) {
      const bool Top = Ink(X, Row), Bottom = Ink(X, Row + 1);
      Out += Top ? (Bottom ? FullBlock : UpperHalf) : (Bottom ? LowerHalf : " ");
    }
    // Reset before the line feed, so the background does not run on to the terminal's edge.
    if (Coloured) Out += ColourOff;
    Out += '\n';
  }
  return Out;
}

std::string AsciiText(const TQrCode& Code) {
  const int Q = QrQuietZone;
  std::string Out;
  for (int Y = -Q; Y < Code.Size() + Q; ++Y) {
    for (int X = -Q; X < Code.Size() + Q; ++X) Out += Code.Dark(X, Y) ? "##" : "  ";
    Out += '\n';
  }
  return Out;
}

} // namespace

std::string QrTerminalText(const TQrCode& Code, TQrTerminalStyle Style) {
  switch (Style) {
  case TQrTerminalStyle::HalfBlocks: return HalfBlockText(Code, false);
  case TQrTerminalStyle::HalfBlocksColoured: return HalfBlockText(Code, true);
  case TQrTerminalStyle::Ascii: return AsciiText(Code);
  }
  throw std::invalid_argument("unknown QR terminal style");
}

TQrImage QrImage(const TQrCode& Code, int Scale, int QuietZone) {
  if (Scale < 1) throw std::invalid_argument("QR image scale must be at least 1");
  if (QuietZone < 0) throw std::invalid_argument("QR quiet zone cannot be negative");
  const long Modules = Code.Size() + 2L * QuietZone;
  if (Modules * Scale > QrImageMaxWidth) throw std::invalid_argument("QR image too wide");

  TQrImage Image;
  Image.Width = static_cast<int>(Modules * Scale);
  Image.Pixels.assign(static_cast<size_t>(Image.Width) * Image.Width, 255);
  for (int Y = 0; Y < Code.Size(); ++Y) {
    for (int X = 0; X < Code.Size(); ++X) {
      if (!Code.Dark(X, Y)) continue;
      const size_t Left = static_cast<size_t>(QuietZone + X) * Scale;
      for (int Py = 0; Py < Scale; ++Py) {
        const size_t RowStart = (static_cast<size_t>(QuietZone + Y) * Scale + Py) * Image.Width;
        std::fill_n(Image.Pixels.begin() + RowStart + Left, Scale, uint8_t{0});
      }
    }
  }
  return Image;
}
