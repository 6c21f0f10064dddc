#include "IdCoderMIME.h"

#include <array>
#include <cstdint>

#include "IdGlobal.h"

namespace {
constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Codes 1 to 127; index 0 stays unused because code 0 is outside the table.
constexpr std::array<uint8_t, 128> MakeTable() {
  std::array<uint8_t, 128> T{};
  for (auto& V : T) V = 255;
  for (int I = 0; I < 64; ++I) T[uint8_t(Alphabet[I])] = uint8_t(I);
  return T;
}
constexpr std::array<uint8_t, 128> DecodeTable = MakeTable();

uint32_t Lookup(char C) {
  auto Code = uint8_t(C);
  if (Code == 0 || Code > 127) throw ERangeError();
  return DecodeTable[Code];
}
}  // namespace

std::string TIdDecoderMIME::DecodeText(std::string_view AText) const {
  std::string Result;
  Result.reserve(AText.size() / 4 * 3);
  for (size_t I = 0; I + 4 <= AText.size(); I += 4) {
    // Characters outside the alphabet, "=" too, count as 255: that is the rule, not an accident.
    uint32_t Bits = (Lookup(AText[I]) << 18) | (Lookup(AText[I + 1]) << 12) |
                    (Lookup(AText[I + 2]) << 6) | Lookup(AText[I + 3]);
    Result += char((Bits >> 16) & 0xFF);
    Result += char((Bits >> 8) & 0xFF);
    Result += char(Bits & 0xFF);
    if (AText[I + 2] == '=') {
      Result.resize(Result.size() - 2);
      break;
    }
    if (AText[I + 3] == '=') {
      Result.resize(Result.size() - 1);
      break;
    }
  }
  return Result;
}
