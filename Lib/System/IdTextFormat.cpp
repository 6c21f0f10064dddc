#include "IdTextFormat.h"

#include <algorithm>

namespace {

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

/// Reads digits at Text[At...] into Out, capped above MaxWidth; false when there are none.
bool ReadNumber(std::string_view Text, size_t& At, int& Out) {
  if (At >= Text.size() || !IsDigit(Text[At])) return false;
  Out = 0;
  for (; At < Text.size() && IsDigit(Text[At]); ++At)
    Out = std::min(Out * 10 + (Text[At] - '0'), TTextConversion::MaxWidth + 1);
  return true;
}

/// The piece starting at Text[From] == '%'; At is left after it.
TTextConversion ReadConversion(std::string_view Text, size_t From, size_t& At) {
  TTextConversion C;
  At = From + 1;
  auto Done = [&](TTextConversion::TKind Kind) {
    C.Kind = Kind;
    C.Spec = Text.substr(From, At - From);
    return C;
  };
  if (At < Text.size() && Text[At] == '%') {
    ++At;
    return Done(TTextConversion::Percent);
  }
  // %N is the window's placeholder unless a printf conversion follows the digits (%5d).
  if (At < Text.size() && Text[At] >= '1' && Text[At] <= '9') {
    size_t End = At;
    while (End < Text.size() && IsDigit(Text[End])) ++End;
    if (End < Text.size() && Text[End] == '$') {
      At = End + 1;
      return Done(TTextConversion::Unusable);
    }
    size_t Next = End;
    if (Next < Text.size() && Text[Next] == '.') {
      ++Next;
      while (Next < Text.size() && IsDigit(Text[Next])) ++Next;
    }
    while (Next < Text.size() && std::string_view("hljzt").find(Text[Next]) != std::string_view::npos) ++Next;
    if (Next >= Text.size() || std::string_view("diuxXocs").find(Text[Next]) == std::string_view::npos) {
      At = End;
      return Done(TTextConversion::Placeholder);
    }
  }
  for (; At < Text.size(); ++At) {
    const char F = Text[At];
    if (F == '-') C.LeftAlign = true;
    else if (F == '0') C.ZeroPad = true;
    else if (F == '+') C.Plus = true;
    else if (F == ' ') C.Space = true;
    else if (F == '#') C.Alternate = true;
    else break;
  }
  ReadNumber(Text, At, C.Width);
  if (At < Text.size() && Text[At] == '.') {
    ++At;
    if (!ReadNumber(Text, At, C.Precision)) C.Precision = 0;
  }
  if (C.Width > TTextConversion::MaxWidth || C.Precision > TTextConversion::MaxWidth)
    return Done(TTextConversion::Unusable);
  // The length is read and kept in Spec; the arguments are typed, so it changes nothing else.
  if (At + 1 < Text.size() && ((Text[At] == 'h' && Text[At + 1] == 'h') || (Text[At] == 'l' && Text[At + 1] == 'l')))
    At += 2;
  else if (At < Text.size() && std::string_view("hljzt").find(Text[At]) != std::string_view::npos)
    ++At;
  if (At >= Text.size()) return Done(TTextConversion::Unusable);
  C.Letter = Text[At++];
  const bool Known = std::string_view("diuxXocs").find(C.Letter) != std::string_view::npos;
  return Done(Known ? TTextConversion::Value : TTextConversion::Unusable);
}

std::string Digits(uint64_t Value, unsigned Base, bool Upper) {
  const char* Set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string Out;
  do {
    Out += Set[Value % Base];
    Value /= Base;
  } while (Value != 0);
  std::reverse(Out.begin(), Out.end());
  return Out;
}

/// One Value conversion filled from Arg, as printf would write it.
void Fill(std::string& Out, const TTextConversion& C, const TFormatArg& Arg) {
  std::string Sign, Prefix, Body;
  bool Numeric = false;
  if (C.Letter == 's' || !Arg.IsNumber) {
    if (Arg.IsNumber) {
      if (Arg.Negative) Body.push_back('-');
      Body += Digits(Arg.Negative ? 0 - Arg.Number : Arg.Number, 10, false);
    } else {
      Body = Arg.Text;
      if (C.Precision >= 0 && Body.size() > size_t(C.Precision)) Body.resize(size_t(C.Precision));
    }
  } else if (C.Letter == 'c') {
    Body = std::string(1, char(Arg.Number & 0xFF));
  } else {
    Numeric = true;
    uint64_t Magnitude = Arg.Number;
    unsigned Base = 10;
    if (C.Letter == 'd' || C.Letter == 'i') {
      if (Arg.Negative) Sign = "-", Magnitude = 0 - Arg.Number;
      else if (C.Plus) Sign = "+";
      else if (C.Space) Sign = " ";
    } else if (C.Letter == 'x' || C.Letter == 'X') {
      Base = 16;
      if (C.Alternate && Magnitude != 0) Prefix = C.Letter == 'x' ? "0x" : "0X";
    } else if (C.Letter == 'o') {
      Base = 8;
    }
    Body = C.Precision == 0 && Magnitude == 0 ? std::string() : Digits(Magnitude, Base, C.Letter == 'X');
    if (C.Precision >= 0 && Body.size() < size_t(C.Precision)) Body.insert(0, size_t(C.Precision) - Body.size(), '0');
    if (C.Letter == 'o' && C.Alternate && (Body.empty() || Body[0] != '0')) Body.insert(0, 1, '0');
  }
  const size_t Length = Sign.size() + Prefix.size() + Body.size();
  const size_t Pad = C.Width > 0 && size_t(C.Width) > Length ? size_t(C.Width) - Length : 0;
  if (C.LeftAlign) {
    Out += Sign + Prefix + Body;
    Out.append(Pad, ' ');
  } else if (C.ZeroPad && Numeric && C.Precision < 0) {
    Out += Sign + Prefix;
    Out.append(Pad, '0');
    Out += Body;
  } else {
    Out.append(Pad, ' ');
    Out += Sign + Prefix + Body;
  }
}

} // namespace

std::vector<TTextConversion> TextConversions(std::string_view Text) {
  std::vector<TTextConversion> Out;
  for (size_t At = Text.find('%'); At != std::string_view::npos; At = Text.find('%', At)) {
    size_t Next = At;
    Out.push_back(ReadConversion(Text, At, Next));
    At = Next;
  }
  return Out;
}

bool SameConversions(std::string_view Builtin, std::string_view Replacement) {
  const auto Want = TextConversions(Builtin);
  const auto Have = TextConversions(Replacement);
  if (Want.size() != Have.size()) return false;
  for (size_t I = 0; I < Want.size(); ++I)
    if (Have[I].Kind == TTextConversion::Unusable || Have[I].Kind != Want[I].Kind || Have[I].Spec != Want[I].Spec)
      return false;
  return true;
}

std::string ConversionList(std::string_view Text) {
  std::string Out;
  for (const auto& C : TextConversions(Text)) {
    if (!Out.empty()) Out += ' ';
    Out += C.Spec;
  }
  return Out;
}

std::string FormatTextWith(std::string_view Text, std::initializer_list<TFormatArg> Args) {
  std::string Out;
  Out.reserve(Text.size());
  auto Arg = Args.begin();
  size_t Copied = 0;
  for (const auto& C : TextConversions(Text)) {
    const size_t At = size_t(C.Spec.data() - Text.data());
    Out.append(Text.substr(Copied, At - Copied));
    Copied = At + C.Spec.size();
    if (C.Kind == TTextConversion::Percent) Out += '%';
    else if (C.Kind == TTextConversion::Value && Arg != Args.end()) Fill(Out, C, *Arg++);
    else Out.append(C.Spec);
  }
  Out.append(Text.substr(Copied));
  return Out;
}
