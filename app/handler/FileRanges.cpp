/*
 * Turns a Range header into one pair of inclusive byte positions, then presents such a pair as a
 * stream over the open file. The stream stores no position of its own: it derives it from the
 * file's offset, so whatever moves that offset moves the stream too.
 */
#include "FileRanges.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

/// A run of decimal digits, saturating at INT64_MAX (a start that large is past any
/// file, an end or a suffix that large means "to the end"); nullopt for anything else.
std::optional<int64_t> Digits(std::string_view S) {
  if (S.empty()) return std::nullopt;
  int64_t Value = 0;
  for (char C : S) {
    if (C < '0' || C > '9') return std::nullopt;
    int D = C - '0';
    // Tested before multiplying, so the product cannot overflow. Once saturated the value stays
    // there, yet the loop still rejects a later non-digit.
    Value = Value > (INT64_MAX - D) / 10 ? INT64_MAX : Value * 10 + D;
  }
  return Value;
}

std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

} // namespace

TByteRange ParseByteRange(std::string_view AValue, int64_t ASize) {
  const TByteRange Whole;
  AValue = TrimBlanks(AValue);
  auto Eq = AValue.find('=');
  if (Eq == std::string_view::npos || !SameText(AValue.substr(0, Eq), "bytes")) return Whole;

  // The set may hold empty elements ("bytes=0-9,"); only real ones count.
  std::vector<std::string_view> Specs;
  std::string_view Set = AValue.substr(Eq + 1);
  while (true) {
    auto Comma = Set.find(',');
    std::string_view Spec = TrimBlanks(Set.substr(0, Comma));
    if (!Spec.empty()) Specs.push_back(Spec);
    if (Comma == std::string_view::npos) break;
    Set.remove_prefix(Comma + 1);
  }
  if (Specs.size() != 1) return Whole;

  std::string_view Spec = Specs.front();
  auto Dash = Spec.find('-');
  if (Dash == std::string_view::npos) return Whole;
  std::string_view FirstText = Spec.substr(0, Dash), LastText = Spec.substr(Dash + 1);

  if (FirstText.empty()) {
    auto Suffix = Digits(LastText);
    if (!Suffix) return Whole;
    if (*Suffix == 0 || ASize <= 0) return {TByteRange::brUnsatisfiable};
    // For 1000 bytes, "-200" gives 800..999, and "-5000" is cut to the whole size, 0..999.
    return {TByteRange::brPartial, ASize - std::min(*Suffix, ASize), ASize - 1};
  }
  auto First = Digits(FirstText);
  if (!First) return Whole;
  std::optional<int64_t> Last = INT64_MAX;
  if (!LastText.empty()) {
    Last = Digits(LastText);
    // Checked before the size, so "900-100" counts as malformed even for a file of 50 bytes.
    if (!Last || *Last < *First) return Whole;
  }
  // Also catches an empty file; past this line ASize - 1 is at least First, so the clamped end
  // never precedes the start.
  if (*First >= ASize) return {TByteRange::brUnsatisfiable};
  return {TByteRange::brPartial, *First, std::min(*Last, ASize - 1)};
}

TFileRangeStream::TFileRangeStream(std::unique_ptr<TFileStream> AFile, int64_t AFirst, int64_t ALast)
    : File(std::move(AFile)), First(AFirst), Length(ALast - AFirst + 1) {
  // Without this the first Position() would be -First.
  File->SetPosition(First);
}

int64_t TFileRangeStream::Read(void* Buffer, int64_t Count) {
  int64_t Left = Length - Position();
  if (Count <= 0 || Left <= 0) return 0;
  return File->Read(Buffer, std::min(Count, Left));
}

int64_t TFileRangeStream::Write(const void*, int64_t) { throw EStreamError(SRangeWriteError.Text()); }

int64_t TFileRangeStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t Here = File->Seek(0, TSeekOrigin::soCurrent) - First;
  int64_t Base = Origin == TSeekOrigin::soBeginning ? 0 : Origin == TSeekOrigin::soCurrent ? Here : Length;
  // A plain position query returns here, before clamping, and leaves the offset alone.
  if (Origin == TSeekOrigin::soCurrent && Offset == 0) return Here;
  int64_t Target;
  if (__builtin_add_overflow(Base, Offset, &Target)) Target = Offset < 0 ? 0 : Length;
  // For bytes 100..199, seeking -10 from the end gives 90, puts the file at 190 and returns 90.
  Target = std::clamp(Target, int64_t(0), Length);
  return File->Seek(First + Target, TSeekOrigin::soBeginning) - First;
}

void TFileRangeStream::SetSize(int64_t) { throw EStreamError(SRangeWriteError.Text()); }
