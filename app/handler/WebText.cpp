/*
 * Escapes text for HTML and paths for links with one table lookup per byte. The appending
 * functions copy each run of plain bytes in one piece and put the replacement between runs; the
 * returning ones reserve the input's length and call them.
 */
#include "WebText.h"

#include <array>
#include <cstdint>

namespace {

// Bit 1 marks the bytes HTML must escape, bit 2 those a link's path keeps as they are. The table
// is built at compile time.
constexpr auto ByteClasses = [] {
  std::array<uint8_t, 256> T{};
  for (char C : std::string_view("&<>\"'")) T[uint8_t(C)] |= 1;
  for (int B = 0; B < 256; ++B)
    if ((B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') || (B >= '0' && B <= '9') || B == '-' || B == '.' ||
        B == '_' || B == '~' || B == '/')
      T[B] |= 2;
  return T;
}();

} // namespace

// Both append runs of plain bytes at once: names are mostly plain and a listing has thousands.
void AppendHtmlEscaped(std::string& Out, std::string_view Text) {
  size_t Plain = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (!(ByteClasses[uint8_t(Text[I])] & 1)) continue;
    Out.append(Text.data() + Plain, I - Plain);
    // The next run starts after the replaced byte: "a<b" appends "a", then "&lt;", and "b" after
    // the loop.
    Plain = I + 1;
    switch (Text[I]) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      default: Out += "&#39;";
    }
  }
  Out.append(Text.data() + Plain, Text.size() - Plain);
}

void AppendPercentEncoded(std::string& Out, std::string_view Path) {
  static const char Hex[] = "0123456789ABCDEF";
  size_t Plain = 0;
  for (size_t I = 0; I < Path.size(); ++I) {
    auto B = static_cast<unsigned char>(Path[I]);
    if (ByteClasses[B] & 2) continue;
    Out.append(Path.data() + Plain, I - Plain);
    Plain = I + 1;
    // High half first: byte 0xE9 becomes "%E9".
    const char Escaped[3] = {'%', Hex[B >> 4], Hex[B & 15]};
    Out.append(Escaped, 3);
  }
  Out.append(Path.data() + Plain, Path.size() - Plain);
}

std::string HtmlEscape(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  AppendHtmlEscaped(Out, Text);
  return Out;
}

std::string PercentEncodePath(std::string_view Path) {
  std::string Out;
  Out.reserve(Path.size());
  AppendPercentEncoded(Out, Path);
  return Out;
}
