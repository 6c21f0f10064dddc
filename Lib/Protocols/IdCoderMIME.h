// Base64 decoder for Basic credentials. One per request that carries credentials,
// used on that connection's thread; the decoding table is shared read-only.
#pragma once

#include <string>
#include <string_view>

class TIdDecoderMIME {
public:
  /// Decodes whole groups of four; an incomplete last group is ignored, nothing is skipped,
  /// "=" in a group's third or fourth place ends the text. Throws ERangeError for a
  /// character of code 0 or above 127.
  std::string DecodeText(std::string_view AText) const;
};
