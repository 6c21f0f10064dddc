// A built-in text and its replacement (the input split at its first NUL byte) through the
// strings file's check; every accepted replacement, and any text at all, is then formatted
// with too few, just enough and too many arguments of both kinds.
#include "FuzzCheck.h"
#include "IdTextFormat.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

/// Every piece lies inside Text, after the one before it, and starts with its '%'.
size_t CheckPieces(std::string_view Text) {
  size_t Covered = 0, Values = 0;
  for (const auto& C : TextConversions(Text)) {
    const size_t At = size_t(C.Spec.data() - Text.data());
    FUZZ_CHECK(At >= Covered && At < Text.size() && !C.Spec.empty() && C.Spec[0] == '%');
    Covered = At + C.Spec.size();
    FUZZ_CHECK(Covered <= Text.size());
    if (C.Kind != TTextConversion::Value) continue;
    FUZZ_CHECK(C.Width <= TTextConversion::MaxWidth && C.Precision <= TTextConversion::MaxWidth);
    ++Values;
  }
  return Values;
}

/// Formats Text with the first N arguments of a fixed set; the output stays within what
/// the text and those arguments can make.
void CheckFormat(std::string_view Text, std::string_view Bytes, size_t Values) {
  const std::string Long(300, 'x');
  const std::string_view Part = Bytes.substr(0, std::min<size_t>(Bytes.size(), 64));
  for (size_t N : {size_t(0), Values, Values + 2}) {
    const TFormatArg All[] = {Part, INT64_MIN, UINT64_MAX, -1, std::string_view(Long), 0, "", 255u};
    const size_t Given = std::min<size_t>(N, std::size(All));
    std::string Out;
    switch (Given) {
      case 0: Out = FormatTextWith(Text, {}); break;
      case 1: Out = FormatTextWith(Text, {All[0]}); break;
      case 2: Out = FormatTextWith(Text, {All[0], All[1]}); break;
      case 3: Out = FormatTextWith(Text, {All[0], All[1], All[2]}); break;
      case 4: Out = FormatTextWith(Text, {All[0], All[1], All[2], All[3]}); break;
      case 5: Out = FormatTextWith(Text, {All[0], All[1], All[2], All[3], All[4]}); break;
      case 6: Out = FormatTextWith(Text, {All[0], All[1], All[2], All[3], All[4], All[5]}); break;
      case 7: Out = FormatTextWith(Text, {All[0], All[1], All[2], All[3], All[4], All[5], All[6]}); break;
      default: Out = FormatTextWith(Text, {All[0], All[1], All[2], All[3], All[4], All[5], All[6], All[7]}); break;
    }
    const size_t PerValue = TTextConversion::MaxWidth + Long.size() + 32;
    FUZZ_CHECK(Out.size() <= Text.size() + std::min(Given, Values) * PerValue);
    if (Values == 0) FUZZ_CHECK(Out.size() <= Text.size());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  const size_t Split = Input.find('\0');
  const std::string_view Builtin = Input.substr(0, Split);
  const std::string_view Replacement = Split == std::string_view::npos ? std::string_view() : Input.substr(Split + 1);

  const size_t BuiltinValues = CheckPieces(Builtin);
  const size_t ReplacementValues = CheckPieces(Replacement);
  const bool Taken = SameConversions(Builtin, Replacement);
  if (Taken) {
    // Taken only with the same pieces, so the arguments meant for the built-in text fit.
    FUZZ_CHECK(ReplacementValues == BuiltinValues);
    FUZZ_CHECK(ConversionList(Builtin) == ConversionList(Replacement));
    FUZZ_CHECK(SameConversions(Replacement, Builtin));
    for (const auto& C : TextConversions(Replacement)) FUZZ_CHECK(C.Kind != TTextConversion::Unusable);
  }
  const auto Pieces = TextConversions(Builtin);
  const bool Clean = std::none_of(Pieces.begin(), Pieces.end(),
                                  [](const TTextConversion& C) { return C.Kind == TTextConversion::Unusable; });
  FUZZ_CHECK(SameConversions(Builtin, Builtin) == Clean);
  CheckFormat(Builtin, Replacement, BuiltinValues);
  CheckFormat(Replacement, Builtin, ReplacementValues);
  return 0;
}
