// Ordered HTTP header lines ("Name: value"), looked up by name without regard to case.
// Owned by the request and response records (RawHeaders, CustomHeaders); used by the one
// connection thread that owns the record, so it has no lock.
// Lookups keep where each name ends and every value they unfold until the list changes, so a
// request's header block is walked a bounded number of times however often it is asked.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TIdHeaderList {
public:
  explicit TIdHeaderList(int AFoldWidth = 78) : FoldWidth(AFoldWidth) {}

  /// Put between name and value when the list composes a line; a name read ends at ':'.
  std::string HeaderSeparator = ": ";
  /// Reading a value joins the continuation lines (leading space or tab) below it.
  bool UnfoldOnRead = true;
  /// SetHeaderValue folds a long line into continuation lines of FoldWidth columns.
  bool FoldOnWrite = true;
  int FoldWidth = 78;

  // The ordinary string-list operations. An index outside the list reads as "".
  int Count() const { return int(Lines.size()); }
  bool Empty() const { return Lines.empty(); }
  std::string Strings(int Index) const;
  const std::vector<std::string>& Items() const { return Lines; }
  void Add(std::string Line) {
    Lines.push_back(std::move(Line));
    Changed();
  }
  void Insert(int Index, std::string Line);
  void Put(int Index, std::string Line);
  void Delete(int Index);
  void Clear() {
    Lines.clear();
    Changed();
  }
  /// Every line followed by CR LF.
  std::string Text() const;
  /// Splits at CR LF, a lone CR and a lone LF; a final line end adds no empty line.
  void SetText(std::string_view AText);

  /// Text of line Index before its first ':'; "" when it has none.
  std::string NameAt(int Index) const;
  /// Text after the first ':' (plus continuation lines while UnfoldOnRead), trimmed.
  std::string ValueAt(int Index) const { return std::string(ValueView(Index)); }
  /// ValueAt without a copy; valid until the list or UnfoldOnRead changes.
  std::string_view ValueView(int Index) const;
  /// First line whose name equals AName without regard to case, or -1.
  int IndexOfHeader(std::string_view AName) const;
  std::string HeaderValue(std::string_view AName) const { return ValueAt(IndexOfHeader(AName)); }
  /// Replaces the first line of that name in place, appends one, or (empty value) removes it.
  void SetHeaderValue(std::string_view AName, std::string_view AValue);
  /// Appends the value of every line of that name, first to last. Null target: nothing.
  void CollectValues(std::string_view AName, std::vector<std::string>* ATarget) const;
  void CollectValues(std::string_view AName, TIdHeaderList* ATarget) const;

  /// Cuts a line into pieces of about FoldWidth columns; later pieces begin with a space.
  std::vector<std::string> FoldLine(std::string_view ALine) const;

private:
  bool IsContinuation(int Index) const;
  void DeleteContinuations(int Index);
  /// Position of the first ':' of every line (npos when none), made on the first lookup.
  const std::vector<size_t>& Colons() const;
  void Changed() {
    ColonsKnown = false;
    if (!Values.empty()) Values.clear();
  }

  std::vector<std::string> Lines;
  mutable std::vector<size_t> ColonPositions;
  mutable bool ColonsKnown = false;
  /// Values already read, by line index, and the UnfoldOnRead they were read with.
  mutable std::unordered_map<int, std::string> Values;
  mutable bool ValuesUnfolded = true;
};
