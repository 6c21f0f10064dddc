#include "SettingsFile.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// In bytes, and applied when a value is read; writing does not shorten anything.
constexpr size_t MaxValueLength = 2047;

/// The file's lines without their ends; none when it is missing. `Readable` turns false when
/// the file exists but cannot be read, so a write never replaces what it could not see.
std::vector<std::string> ReadLines(const std::string& FileName, bool* Readable = nullptr) {
  std::vector<std::string> Lines;
  std::ifstream In(FileName, std::ios::binary);
  // A failed open counts as readable only when the file does not exist: a first write may then
  // create it, while a file that is there but closed to us stops the write.
  if (Readable) *Readable = In.good() || ::access(FileName.c_str(), F_OK) != 0;
  if (!In) return Lines;
  std::string Line;
  while (std::getline(In, Line)) {
    // Files with either line ending are accepted; ReplaceFile writes CR LF throughout.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Lines.push_back(std::move(Line));
  }
  return Lines;
}

/// The section name of a "[name]" line, or false when the line is no section header.
bool SectionOf(const std::string& Line, std::string& Name) {
  std::string T = Trim(Line);
  if (T.size() < 2 || T.front() != '[') return false;
  size_t Close = T.find(']');
  if (Close == std::string::npos) return false;
  // Text after the first "]" is ignored, so "[ Main ] x" names the section "Main".
  Name = Trim(std::string_view(T).substr(1, Close - 1));
  return true;
}

/// Splits "key=value" into the trimmed key and the raw value; false when there is no "=".
bool KeyOf(const std::string& Line, std::string& Key, std::string_view& Value) {
  // The first "=" divides the line, so "a=b=c" gives the key "a" and the value "b=c". Value is a
  // view into Line and must not outlive it.
  size_t Eq = Line.find('=');
  if (Eq == std::string::npos) return false;
  Key = Trim(std::string_view(Line).substr(0, Eq));
  Value = std::string_view(Line).substr(Eq + 1);
  return true;
}

// Where a key and its section stand, as indexes into the vector of lines; -1 means not found.
struct TLocation {
  long SectionLine = -1;  // the "[section]" line
  long KeyLine = -1;      // the "key=value" line
  long LastLine = -1;     // the last non-blank line of the section
};

TLocation Locate(const std::vector<std::string>& Lines, std::string_view Section, std::string_view Ident) {
  TLocation Where;
  bool Inside = false;
  for (size_t I = 0; I < Lines.size(); ++I) {
    std::string Name;
    if (SectionOf(Lines[I], Name)) {
      if (Inside) break;  // the first section of that name is the one in force
      if (SameText(Name, Section)) {
        Inside = true;
        // Starting at the header lets a key be added directly below it when the section is empty.
        Where.SectionLine = Where.LastLine = long(I);
      }
      continue;
    }
    if (!Inside) continue;
    // Blank lines do not count, so a new key lands above the gap that separates this section from
    // the next.
    if (!Trim(Lines[I]).empty()) Where.LastLine = long(I);
    std::string Key;
    std::string_view Value;
    // Only the first match is recorded; a repeated key further down has no effect.
    if (Where.KeyLine < 0 && KeyOf(Lines[I], Key, Value) && SameText(Key, Ident)) Where.KeyLine = long(I);
  }
  return Where;
}

/// A raw value as read: trimmed, without one pair of matching quotes, cut to the limit.
std::string ValueOf(std::string_view Raw) {
  std::string Value = Trim(Raw);
  // The length check keeps a lone quote as it is. Blanks inside the quotes survive, since trimming
  // came first: " x " in quotes keeps both blanks.
  if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') && Value.back() == Value.front())
    Value = Value.substr(1, Value.size() - 2);
  if (Value.size() > MaxValueLength) Value.resize(MaxValueLength);
  return Value;
}

[[noreturn]] void RaiseWriteError(const std::string& FileName) {
  throw ESettingsWriteError(FormatText(SSettingsWriteError, FileName.c_str()));
}

bool WriteAll(int Fd, const std::string& Data) {
  size_t Done = 0;
  while (Done < Data.size()) {
    ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
    // A signal before any byte was written is no failure, so the write is tried again; a short
    // write just goes round the loop with the rest.
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Done += size_t(N);
  }
  return true;
}

/// A name for a temporary file beside `FileName`, hidden (".NAME.XXXXXX", for mkstemp).
std::string HiddenBeside(const std::string& FileName) {
  const size_t Slash = FileName.rfind('/');
  const size_t Base = Slash == std::string::npos ? 0 : Slash + 1;
  return FileName.substr(0, Base) + "." + FileName.substr(Base) + ".XXXXXX";
}

/// A new file beside the old one, then a rename: the old file stays whole until the new one is.
void ReplaceFile(const std::string& FileName, const std::vector<std::string>& Lines) {
  std::string Data;
  for (const auto& Line : Lines) {
    Data += Line;
    Data += "\r\n";
  }
  // Hidden while it is written: the folder may be shared, and the new file is not yet known
  // as one of the program's own.
  std::string Temp = HiddenBeside(FileName);
  int Fd = ::mkstemp(Temp.data());
  if (Fd < 0) RaiseWriteError(FileName);
  struct stat Old {};
  if (::stat(FileName.c_str(), &Old) == 0) (void)::fchmod(Fd, Old.st_mode & 07777);
  bool Ok = WriteAll(Fd, Data) && ::fsync(Fd) == 0;
  Ok = (::close(Fd) == 0) && Ok;
  if (!Ok || ::rename(Temp.c_str(), FileName.c_str()) != 0) {
    ::unlink(Temp.c_str());
    RaiseWriteError(FileName);
  }
  ProgramFilesReplaced.fetch_add(1, std::memory_order_release);
}

} // namespace

TSettingsFile::TSettingsFile(const std::string& FileName) {
  std::error_code Ec;
  auto Full = std::filesystem::absolute(FileName, Ec);
  // Made absolute once, so a later change of working directory does not lead to another file. If
  // that fails the name is used as given.
  Name = Ec ? FileName : Full.lexically_normal().string();
}

std::string TSettingsFile::ReadString(std::string_view Section, std::string_view Ident,
                                      const std::string& Default) const {
  auto Lines = ReadLines(Name);
  TLocation Where = Locate(Lines, Section, Ident);
  if (Where.KeyLine < 0) return Default;
  std::string Key;
  std::string_view Raw;
  // Raw points into Lines, which lives until the return; ValueOf makes the copy that leaves.
  KeyOf(Lines[size_t(Where.KeyLine)], Key, Raw);
  return ValueOf(Raw);
}

TSettingsSection TSettingsFile::ReadSection(std::string_view Section) const {
  TSettingsSection Result;
  auto Lines = ReadLines(Name);
  bool Inside = false;
  for (const auto& Line : Lines) {
    std::string Header;
    if (SectionOf(Line, Header)) {
      if (Inside) break;  // the first section of that name is the one in force
      Inside = SameText(Header, Section);
      continue;
    }
    std::string Key;
    std::string_view Raw;
    // try_emplace keeps the first of repeated keys, as Locate does. Keys are stored in lower case,
    // which is why every lookup lowers its own.
    if (Inside && KeyOf(Line, Key, Raw)) Result.Raw.try_emplace(LowerCase(Key), Raw);
  }
  return Result;
}

std::string TSettingsSection::ReadString(std::string_view Ident, const std::string& Default) const {
  auto It = Raw.find(LowerCase(Ident));
  return It == Raw.end() ? Default : ValueOf(It->second);
}

int TSettingsSection::ReadInteger(std::string_view Ident, int Default) const {
  int Value = Default;
  // The empty default does not parse as a number, so a missing key and a malformed value both end
  // in Default.
  return TSettingsFile::TryParseInteger(ReadString(Ident, ""), Value) ? Value : Default;
}

bool TSettingsSection::Has(std::string_view Ident) const { return Raw.count(LowerCase(Ident)) > 0; }

std::vector<std::string> TSettingsSection::Idents() const {
  std::vector<std::string> Keys;
  Keys.reserve(Raw.size());
  for (const auto& [Key, Value] : Raw) Keys.push_back(Key);
  return Keys;
}

void TSettingsFile::WriteString(std::string_view Section, std::string_view Ident, std::string_view Value) {
  WriteStrings(Section, {{std::string(Ident), std::string(Value)}});
}

void TSettingsFile::WriteStrings(std::string_view Section,
                                 const std::vector<std::pair<std::string, std::string>>& Values,
                                 const std::function<bool(std::string_view Ident)>& Remove) {
  bool Readable = true;
  auto Lines = ReadLines(Name, &Readable);
  if (!Readable) RaiseWriteError(Name);
  if (Remove) {
    bool Inside = false, Seen = false;  // only the first section of that name is in force
    std::vector<std::string> Kept;
    Kept.reserve(Lines.size());
    for (auto& Line : Lines) {
      std::string Header;
      if (SectionOf(Line, Header)) {
        Inside = !Seen && SameText(Header, Section);
        Seen = Seen || Inside;
      } else if (Inside) {
        std::string Key;
        std::string_view Raw;
        if (KeyOf(Line, Key, Raw) && Remove(Key)) continue;
      }
      Kept.push_back(std::move(Line));
    }
    Lines = std::move(Kept);
  }
  for (const auto& [Ident, Value] : Values) {
    TLocation Where = Locate(Lines, Section, Ident);
    std::string Line = Ident + "=" + Value;
    if (Where.KeyLine >= 0) {
      Lines[size_t(Where.KeyLine)] = Line;
    } else if (Where.SectionLine >= 0) {
      Lines.insert(Lines.begin() + Where.LastLine + 1, Line);
    } else {
      std::string Header(1, '[');
      Header.append(Section).push_back(']');
      Lines.push_back(std::move(Header));
      Lines.push_back(Line);
    }
  }
  ReplaceFile(Name, Lines);
}

// Accepts an optional sign, then decimal digits or hex digits after "0x", "$" or "x". Value is
// assigned only on success, so a caller's default survives a refusal.
bool TSettingsFile::TryParseInteger(std::string_view Text, int& Value) {
  size_t I = 0;
  bool Negative = false;
  if (I < Text.size() && (Text[I] == '-' || Text[I] == '+')) Negative = Text[I++] == '-';
  std::string_view Rest = Text.substr(I);
  bool Hex = false;
  if (Rest.starts_with("0x") || Rest.starts_with("0X")) {
    Hex = true;
    Rest.remove_prefix(2);
  } else if (!Rest.empty() && (Rest[0] == '$' || Rest[0] == 'x' || Rest[0] == 'X')) {
    Hex = true;
    Rest.remove_prefix(1);
  }
  if (Rest.empty()) return false;
  if (Hex) {
    uint64_t Bits = 0;
    for (char C : Rest) {
      int D = HexDigitValue(C);
      if (D < 0) return false;
      Bits = Bits * 16 + uint64_t(D);
      // Checked after each digit, so the 64-bit total cannot overflow however long the text;
      // leading zeros do no harm.
      if (Bits > 0xFFFFFFFFull) return false;  // more than eight significant digits
    }
    uint32_t Word = uint32_t(Bits);
    // Hex is taken as a 32-bit pattern: "$FFFFFFFF" gives -1, and so does "-0x1", negated in
    // unsigned arithmetic to avoid signed overflow.
    if (Negative) Word = 0u - Word;
    Value = int32_t(Word);
    return true;
  }
  int64_t Magnitude = 0;
  for (char C : Rest) {
    if (C < '0' || C > '9') return false;
    Magnitude = Magnitude * 10 + (C - '0');
    // One more than INT_MAX is let through here because "-2147483648" needs it; the range check
    // below refuses the same digits without the minus.
    if (Magnitude > int64_t(INT_MAX) + 1) return false;
  }
  int64_t Result = Negative ? -Magnitude : Magnitude;
  if (Result > INT_MAX || Result < INT_MIN) return false;
  Value = int(Result);
  return true;
}

int TSettingsFile::ReadInteger(std::string_view Section, std::string_view Ident, int Default) const {
  int Value = Default;
  return TryParseInteger(ReadString(Section, Ident, ""), Value) ? Value : Default;
}

void TSettingsFile::WriteInteger(std::string_view Section, std::string_view Ident, int Value) {
  WriteString(Section, Ident, IntToStr(Value));
}

bool TSettingsFile::ReadBool(std::string_view Section, std::string_view Ident, bool Default) const {
  // Any number other than 0 is true; a word such as "true" does not parse and gives the default.
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TSettingsFile::WriteBool(std::string_view Section, std::string_view Ident, bool Value) {
  WriteString(Section, Ident, Value ? "1" : "0");
}
