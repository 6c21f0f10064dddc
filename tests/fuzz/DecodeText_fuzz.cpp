// Basic credentials of any bytes through the base64 decoder; and any bytes encoded here must
// decode back to themselves.
#include "FuzzCheck.h"
#include "IdCoderMIME.h"
#include "IdGlobal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {
std::string Encode(std::string_view Bytes) {
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  for (size_t I = 0; I < Bytes.size(); I += 3) {
    uint32_t Group = uint32_t(uint8_t(Bytes[I])) << 16;
    if (I + 1 < Bytes.size()) Group |= uint32_t(uint8_t(Bytes[I + 1])) << 8;
    if (I + 2 < Bytes.size()) Group |= uint32_t(uint8_t(Bytes[I + 2]));
    Out += Alphabet[(Group >> 18) & 63];
    Out += Alphabet[(Group >> 12) & 63];
    Out += I + 1 < Bytes.size() ? Alphabet[(Group >> 6) & 63] : '=';
    Out += I + 2 < Bytes.size() ? Alphabet[Group & 63] : '=';
  }
  return Out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  const TIdDecoderMIME Decoder;
  try {
    const std::string Out = Decoder.DecodeText(Text);
    FUZZ_CHECK(Out.size() <= Text.size() / 4 * 3);
  } catch (const ERangeError&) {
    // Only a character of code 0 or above 127 is refused.
    FUZZ_CHECK(std::any_of(Text.begin(), Text.end(), [](char C) { return C == 0 || uint8_t(C) > 127; }));
  }
  FUZZ_CHECK(Decoder.DecodeText(Encode(Text)) == Text);
  return 0;
}
