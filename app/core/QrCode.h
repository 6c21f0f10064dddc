// The server's address as a QR code, so a phone on the same network opens the page with its
// camera: the module matrix (encoded by libqrencode), a terminal text for the command line and
// a grey image the window paints. Values only, no shared state; any thread.
#pragma once

#include "IdGlobal.h"

#include <cstdint>
#include <string>
#include <vector>

inline const TResourceString SQrTextEmpty{"SQrTextEmpty", "No hay texto para el código QR."};
inline const TResourceString SQrTextTooLong{"SQrTextTooLong",
  "El texto es demasiado largo para un código QR."};
inline const TResourceString SQrTextHasNul{"SQrTextHasNul",
  "El texto para el código QR contiene un carácter nulo."};

/// A text that no QR code can hold; `Message` says why.
class EQrCodeError : public Exception {
public:
  using Exception::Exception;
};

/// Light modules a reader needs around the code on every side.
inline constexpr int QrQuietZone = 4;

/// A square matrix of modules at error correction level M, the smallest version that holds the
/// text. Carries no quiet zone: the renderers add it.
class TQrCode {
public:
  /// Encodes `Text` (bytes, UTF-8 for anything beyond ASCII) as `qrencode -l M` does.
  /// Throws EQrCodeError when the text is empty, holds a NUL byte or is longer than the
  /// largest code holds (2331 bytes of lower-case text); std::bad_alloc when memory runs out.
  static TQrCode Encode(const std::string& Text);

  /// Modules per side: 21 for version 1, four more per version, 177 for version 40.
  int Size() const { return FSize; }
  int Version() const { return FVersion; }
  /// Whether the module at column `X`, row `Y` is dark. Outside the matrix is light, so a
  /// renderer may walk a quiet zone without bounds checks.
  bool Dark(int X, int Y) const;

private:
  TQrCode(int Size, int Version, std::vector<uint8_t> Modules);
  int FSize;
  int FVersion;
  std::vector<uint8_t> FModules;   // row-major, 1 = dark
};

enum class TQrTerminalStyle {
  /// Unicode half blocks, blocks drawn for light modules: right on a dark background.
  HalfBlocks,
  /// Unicode half blocks in black on bright white through ANSI colour codes: right on any
  /// background, for terminals that honour colours.
  HalfBlocksColoured,
  /// "##" for a dark module, two spaces for a light one, one text line per row: for
  /// terminals without UTF-8.
  Ascii,
};

/// The code with a quiet zone of QrQuietZone modules, as lines ending in "\n". The half-block
/// styles put two module rows on each line, (Size + 2 * QrQuietZone + 1) / 2 lines.
std::string QrTerminalText(const TQrCode& Code, TQrTerminalStyle Style = TQrTerminalStyle::HalfBlocks);

/// A square grey image, one byte per pixel, row-major: 0 for dark, 255 for light.
struct TQrImage {
  int Width = 0;
  std::vector<uint8_t> Pixels;
};

/// The code drawn with `Scale` pixels per module and `QuietZone` light modules around it.
/// Throws std::invalid_argument when `Scale` < 1, `QuietZone` < 0 or the image would be wider
/// than QrImageMaxWidth pixels.
TQrImage QrImage(const TQrCode& Code, int Scale, int QuietZone = QrQuietZone);

inline constexpr int QrImageMaxWidth = 8192;
