/*
 * Turns the text of an If header into lists of conditions, and writes such lists back as text. A
 * single reader walks the text once with one shared position, which its helpers leave just past
 * what they took. The outer loop reads resource tags and lists; the inner loop hands each
 * condition on to be read as an entity tag or a state token. The first failure ends the whole
 * reading with nullopt, so a caller never gets part of a header.
 */
#include "IfHeader.h"

namespace {

class TIfReader {
public:
  explicit TIfReader(std::string_view AText) : Text(AText) {}

  std::optional<std::vector<TIfList>> Read() {
    std::vector<TIfList> Lists;
    size_t Conditions = 0;
    // Unset until the first tag or list settles it for the whole header: "(<a>) <r> (<b>)" is
    // refused at "<r>", since the first list made it false.
    std::optional<bool> Tagged;
    std::string Resource;
    bool TagWithoutList = false;
    for (SkipSpace(); At < Text.size(); SkipSpace()) {
      if (Text[At] == '<') {
        // A resource tag: only where the header began with one, and never two in a row.
        if (Tagged == false || TagWithoutList) return std::nullopt;
        Tagged = true;
        std::optional<std::string> Tag = Bracketed('<', '>');
        if (!Tag) return std::nullopt;
        Resource = std::move(*Tag);
        TagWithoutList = true;
        continue;
      }
      if (Text[At] != '(') return std::nullopt;
      if (!Tagged) Tagged = false;
      ++At;
      TIfList List;
      // Copied, not moved: a tag holds for each list that follows it until the next tag.
      List.Resource = Resource;
      for (SkipSpace(); At < Text.size() && Text[At] != ')'; SkipSpace()) {
        // Counted before the condition is read and never reset between lists, so the 257th ends
        // the reading.
        if (++Conditions > MaxIfConditions) return std::nullopt;
        std::optional<TIfCondition> C = Condition();
        if (!C) return std::nullopt;
        List.Conditions.push_back(std::move(*C));
      }
      if (At >= Text.size() || List.Conditions.empty()) return std::nullopt;
      ++At;
      if (Lists.size() == MaxIfLists) return std::nullopt;
      Lists.push_back(std::move(List));
      TagWithoutList = false;
    }
    if (TagWithoutList) return std::nullopt;
    return Lists;
  }

private:
  void SkipSpace() {
    while (At < Text.size() && (Text[At] == ' ' || Text[At] == '\t')) ++At;
  }

  /// `Open` ... `Close` at the reading place, with something in between and no blank or
  /// control character: a URI.
  std::optional<std::string> Bracketed(char Open, char Close) {
    if (At >= Text.size() || Text[At] != Open) return std::nullopt;
    const size_t End = Text.find(Close, At + 1);
    if (End == std::string_view::npos || End == At + 1) return std::nullopt;
    std::string_view Inside = Text.substr(At + 1, End - At - 1);
    for (char C : Inside)
      if (static_cast<unsigned char>(C) <= ' ' || C == 0x7f || C == '<' || C == '(' || C == ')') return std::nullopt;
    At = End + 1;
    return std::string(Inside);
  }

  /// ["W/"] DQUOTE *etagc DQUOTE inside "[" "]".
  std::optional<std::string> EntityTag() {
    ++At;   // "["
    SkipSpace();
    const size_t From = At;
    if (Text.substr(At, 2) == "W/") At += 2;
    if (At >= Text.size() || Text[At] != '"') return std::nullopt;
    // The closing quote is sought before the "]", so a "]" between the quotes belongs to the tag.
    // [W/"x"] gives W/"x".
    const size_t Quote = Text.find('"', At + 1);
    if (Quote == std::string_view::npos) return std::nullopt;
    for (size_t I = At + 1; I < Quote; ++I)
      if (static_cast<unsigned char>(Text[I]) < 0x21 || Text[I] == 0x7f) return std::nullopt;
    std::string Tag(Text.substr(From, Quote + 1 - From));
    At = Quote + 1;
    SkipSpace();
    if (At >= Text.size() || Text[At] != ']') return std::nullopt;
    ++At;
    return Tag;
  }

  std::optional<TIfCondition> Condition() {
    TIfCondition C;
    // Setting bit 0x20 folds case, so "NOT" and "not" match too. The caller ensures At is below
    // the size, so the subtraction cannot wrap.
    if (Text.size() - At >= 3 && (Text[At] | 0x20) == 'n' && (Text[At + 1] | 0x20) == 'o' &&
        (Text[At + 2] | 0x20) == 't') {
      C.Not = true;
      At += 3;
      SkipSpace();
    }
    if (At >= Text.size()) return std::nullopt;
    if (Text[At] == '[') {
      std::optional<std::string> Tag = EntityTag();
      if (!Tag) return std::nullopt;
      C.IsEntityTag = true;
      C.Value = std::move(*Tag);
      return C;
    }
    std::optional<std::string> Token = Bracketed('<', '>');
    if (!Token) return std::nullopt;
    C.Value = std::move(*Token);
    return C;
  }

  // A view, not a copy: the header's text must outlive the reader.
  std::string_view Text;
  size_t At = 0;
};

} // namespace

std::optional<std::vector<TIfList>> ParseIfHeader(std::string_view Header) { return TIfReader(Header).Read(); }

std::string WriteIfHeader(const std::vector<TIfList>& Lists) {
  std::string Out;
  const std::string* Tag = nullptr;
  for (const TIfList& List : Lists) {
    // A tag is written only when the resource differs from the previous list's: lists for r, r and
    // s give "<r> (...) (...) <s> (...)".
    if (!List.Resource.empty() && (!Tag || *Tag != List.Resource)) {
      if (!Out.empty()) Out += ' ';
      Out += "<" + List.Resource + ">";
    }
    Tag = &List.Resource;
    if (!Out.empty()) Out += ' ';
    Out += '(';
    for (size_t I = 0; I < List.Conditions.size(); ++I) {
      const TIfCondition& C = List.Conditions[I];
      if (I) Out += ' ';
      if (C.Not) Out += "Not ";
      Out += C.IsEntityTag ? "[" + C.Value + "]" : "<" + C.Value + ">";
    }
    Out += ')';
  }
  return Out;
}
