#include "IdHeaderList.h"

#include "IdGlobal.h"

namespace {
bool IsBreakChar(char C) { return C == ' ' || C == '\t' || C == ','; }
// The cast matters where char is signed: bytes from 128 up would otherwise be negative and be
// trimmed as blanks.
bool IsBlank(char C) { return static_cast<unsigned char>(C) <= 32; }

std::string_view TrimView(std::string_view S) {
  while (!S.empty() && IsBlank(S.front())) S.remove_prefix(1);
  while (!S.empty() && IsBlank(S.back())) S.remove_suffix(1);
  return S;
}

/// Trim in place. Blanks at the front can only be the single joining space put there when
/// the text was empty, so the erase stays as cheap as the text just appended.
void TrimInPlace(std::string& S) {
  while (!S.empty() && IsBlank(S.back())) S.pop_back();
  size_t Front = 0;
  while (Front < S.size() && IsBlank(S[Front])) ++Front;
  if (Front > 0) S.erase(0, Front);
}
}  // namespace

std::string TIdHeaderList::Strings(int Index) const {
  if (Index < 0 || Index >= Count()) return {};
  return Lines[size_t(Index)];
}

void TIdHeaderList::Insert(int Index, std::string Line) {
  if (Index < 0) Index = 0;
  if (Index > Count()) Index = Count();
  Lines.insert(Lines.begin() + Index, std::move(Line));
  Changed();
}

void TIdHeaderList::Put(int Index, std::string Line) {
  if (Index >= 0 && Index < Count()) Lines[size_t(Index)] = std::move(Line);
  Changed();
}

void TIdHeaderList::Delete(int Index) {
  if (Index >= 0 && Index < Count()) Lines.erase(Lines.begin() + Index);
  Changed();
}

std::string TIdHeaderList::Text() const {
  std::string Result;
  for (const auto& L : Lines) {
    Result += L;
    Result += "\r\n";
  }
  return Result;
}

// AText must not point into this list's own lines, which are cleared before it is read. The text
// "A: 1\r\n\r\nB" gives three lines: "A: 1", an empty one and "B".
void TIdHeaderList::SetText(std::string_view AText) {
  Lines.clear();
  Changed();
  size_t Start = 0, I = 0;
  while (I < AText.size()) {
    char C = AText[I];
    if (C == '\r' || C == '\n') {
      Lines.emplace_back(AText.substr(Start, I - Start));
      I += (C == '\r' && I + 1 < AText.size() && AText[I + 1] == '\n') ? 2 : 1;
      Start = I;
    } else {
      ++I;
    }
  }
  if (Start < AText.size()) Lines.emplace_back(AText.substr(Start));
}

const std::vector<size_t>& TIdHeaderList::Colons() const {
  if (!ColonsKnown) {
    ColonPositions.resize(Lines.size());
    for (size_t I = 0; I < Lines.size(); ++I) ColonPositions[I] = Lines[I].find(':');
    ColonsKnown = true;
  }
  return ColonPositions;
}

std::string TIdHeaderList::NameAt(int Index) const {
  if (Index < 0 || Index >= Count()) return {};
  size_t Colon = Colons()[size_t(Index)];
  return Colon == std::string::npos ? std::string() : Lines[size_t(Index)].substr(0, Colon);
}

bool TIdHeaderList::IsContinuation(int Index) const {
  if (Index < 0 || Index >= Count()) return false;
  const std::string& L = Lines[size_t(Index)];
  return !L.empty() && (L[0] == ' ' || L[0] == '\t');
}

std::string_view TIdHeaderList::ValueView(int Index) const {
  // HeaderValue passes the -1 of a failed lookup straight through, so a missing name reads as
  // empty.
  if (Index < 0 || Index >= Count()) return {};
  // UnfoldOnRead is a public field that can flip without a call to Changed, so values cached in
  // the other mode are dropped here.
  if (ValuesUnfolded != UnfoldOnRead) {
    Values.clear();
    ValuesUnfolded = UnfoldOnRead;
  }
  if (auto Known = Values.find(Index); Known != Values.end()) return Known->second;

  const std::string& L = Lines[size_t(Index)];
  size_t Colon = Colons()[size_t(Index)];
  std::string_view After = Colon == std::string::npos ? std::string_view() : std::string_view(L).substr(Colon + 1);
  std::string Value(TrimView(After));
  if (UnfoldOnRead) {
    // Folded parts join with exactly one space, whatever blanks surrounded them; built by
    // appending, so a long chain costs its own length once.
    for (int Next = Index + 1; IsContinuation(Next); ++Next) {
      TrimInPlace(Value);
      Value += ' ';
      Value += TrimView(Lines[size_t(Next)]);
    }
    TrimInPlace(Value);
  }
  // Map nodes stay put when the table grows, so views handed out earlier survive lookups of other
  // lines.
  return Values.emplace(Index, std::move(Value)).first->second;
}

int TIdHeaderList::IndexOfHeader(std::string_view AName) const {
  const auto& C = Colons();
  // The length test comes first and also rules out lines without a colon, since npos equals no
  // name length. The name must reach right up to the colon: "Host : a" is not found as "Host".
  for (size_t I = 0; I < Lines.size(); ++I)
    if (C[I] == AName.size() && SameText(std::string_view(Lines[I]).substr(0, C[I]), AName)) return int(I);
  return -1;
}

void TIdHeaderList::DeleteContinuations(int Index) {
  int Last = Index + 1;
  while (IsContinuation(Last)) ++Last;
  if (Last > Index + 1) {
    Lines.erase(Lines.begin() + (Index + 1), Lines.begin() + Last);
    Changed();
  }
}

void TIdHeaderList::SetHeaderValue(std::string_view AName, std::string_view AValue) {
  int I = IndexOfHeader(AName);
  if (!AValue.empty()) {
    if (I == -1) {
      Add({});
      I = Count() - 1;
    }
    std::string Line = std::string(AName) + HeaderSeparator + std::string(AValue);
    if (!FoldOnWrite) {
      Put(I, std::move(Line));
      return;
    }
    DeleteContinuations(I);
    // A short line without line ends or trailing blanks folds to itself: spared the pieces.
    if (Line.size() <= size_t(FoldWidth) && Line.find_first_of("\r\n") == std::string::npos &&
        static_cast<unsigned char>(Line.back()) > ' ') {
      Put(I, std::move(Line));
      return;
    }
    std::vector<std::string> Pieces = FoldLine(Line);
    Put(I, Pieces.back());
    for (size_t P = 0; P + 1 < Pieces.size(); ++P) Insert(I + int(P), Pieces[P]);
  } else if (I != -1) {
    if (FoldOnWrite) DeleteContinuations(I);
    Delete(I);
  }
}

void TIdHeaderList::CollectValues(std::string_view AName, std::vector<std::string>* ATarget) const {
  if (!ATarget) return;
  const auto& C = Colons();
  for (size_t I = 0; I < Lines.size(); ++I)
    if (C[I] == AName.size() && SameText(std::string_view(Lines[I]).substr(0, C[I]), AName))
      ATarget->emplace_back(ValueView(int(I)));
}

void TIdHeaderList::CollectValues(std::string_view AName, TIdHeaderList* ATarget) const {
  if (!ATarget) return;
  // Values are gathered before the first Add, so the scan is already over even if ATarget is this
  // same list.
  std::vector<std::string> Values;
  CollectValues(AName, &Values);
  for (auto& V : Values) ATarget->Add(std::move(V));
}

std::vector<std::string> TIdHeaderList::FoldLine(std::string_view ALine) const {
  auto SkipBreaks = [&](size_t From) {
    while (From < ALine.size() && IsBreakChar(ALine[From])) ++From;
    return From;
  };
  std::vector<std::string> Raw;
  size_t Pos = 0;            // start of the current piece in ALine
  std::string_view Prefix;   // "" for the first piece, the continuation marker after
  // Appended, never inserted in front: the piece is built once at its final size.
  auto Piece = [&Prefix](std::string_view Text) {
    std::string Made;
    Made.reserve(Prefix.size() + Text.size());
    Made.append(Prefix).append(Text);
    return Made;
  };
  size_t FirstAllowed = 0;   // break characters right after a break are no opportunities
  size_t LastOpp = std::string_view::npos;
  bool InQuote = false;
  size_t J = 0;
  while (J < ALine.size()) {
    if (ALine.compare(J, 3, "\r\n ") == 0) {
      // Already folded here: the piece ends and the space is its own marker.
      Raw.push_back(Piece(ALine.substr(Pos, J - Pos)));
      Pos = J + 2;
      Prefix = {};
      J = FirstAllowed = SkipBreaks(Pos);
      LastOpp = std::string_view::npos;
      InQuote = false;
      continue;
    }
    char C = ALine[J];
    if (C == '"')
      InQuote = !InQuote;
    else if (!InQuote && IsBreakChar(C) && J >= FirstAllowed)
      LastOpp = J + 1;
    size_t Width = Prefix.size() + (J + 1 - Pos);
    if (Width > size_t(FoldWidth) && LastOpp != std::string_view::npos && LastOpp > Pos) {
      Raw.push_back(Piece(ALine.substr(Pos, LastOpp - Pos)));
      Pos = LastOpp;
      Prefix = " ";
      J = FirstAllowed = SkipBreaks(Pos);
      LastOpp = std::string_view::npos;
      InQuote = false;  // an opportunity never lies inside quotes
      continue;
    }
    ++J;
  }
  Raw.push_back(Piece(ALine.substr(Pos)));

  // Split at line ends left in the text; a piece that trims to nothing would end a header block.
  std::vector<std::string> Pieces;
  for (const auto& R : Raw) {
    TIdHeaderList Split;
    Split.SetText(R);
    for (const auto& S : Split.Items()) {
      std::string T = TrimRight(S);
      if (!T.empty() || Pieces.empty()) Pieces.push_back(std::move(T));
    }
  }
  if (Pieces.empty()) Pieces.emplace_back();
  return Pieces;
}
