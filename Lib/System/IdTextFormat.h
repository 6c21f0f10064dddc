// The conversions of a message text, and a formatter that fills them from typed arguments
// without printf: a text from the strings file can change words, never what is read.
// Plain functions of their arguments; usable from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

/// One `%` piece of a text, as written from its `%` to its last character.
struct TTextConversion {
  enum TKind {
    Value,       // %s %d %i %u %x %X %o %c with flags, width, precision and length (%lld)
    Percent,     // %%
    Placeholder, // %1 .. %99, filled by the window's own texts
    Unusable     // anything else: %p %n %f %1$s %*d, a trailing %, a width above MaxWidth
  };
  TKind Kind = Unusable;
  std::string_view Spec;
  bool LeftAlign = false, ZeroPad = false, Plus = false, Space = false, Alternate = false;
  int Width = -1;     // -1: none
  int Precision = -1; // -1: none
  char Letter = 0;

  /// Widths and precisions bigger than this are refused: no text needs a page of padding.
  static constexpr int MaxWidth = 9999;
};

/// The `%` pieces of Text in order.
std::vector<TTextConversion> TextConversions(std::string_view Text);

/// Whether Replacement may stand for Builtin: the same conversions, each written the same
/// (flags, width and length included), in the same order, and none unusable.
bool SameConversions(std::string_view Builtin, std::string_view Replacement);

/// Text's conversions as written, separated by blanks ("%s %d"); empty when it has none.
std::string ConversionList(std::string_view Text);

/// One argument of FormatText: a text or an integer, kept by reference for the call.
class TFormatArg {
public:
  TFormatArg(std::string_view AText) : Text(AText) {}
  TFormatArg(const std::string& AText) : Text(AText) {}
  TFormatArg(const char* AText) : Text(AText ? std::string_view(AText) : std::string_view()) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  TFormatArg(T AValue) : IsNumber(true), Negative(std::signed_integral<T> && AValue < 0), Number(uint64_t(AValue)) {}
  TFormatArg(bool) = delete;

  bool IsNumber = false;
  bool Negative = false; // Number then holds the value's two's complement
  uint64_t Number = 0;
  std::string_view Text;
};

/// Text with each Value conversion filled from the next argument and each %% made one %.
/// A conversion without an argument, a placeholder and an unusable piece stand as written;
/// a number given to %s is written in decimal, a text given to %d as it is.
std::string FormatTextWith(std::string_view Text, std::initializer_list<TFormatArg> Args);

template <typename... TArgs>
std::string FormatText(std::string_view Text, const TArgs&... Args) {
  return FormatTextWith(Text, {TFormatArg(Args)...});
}
