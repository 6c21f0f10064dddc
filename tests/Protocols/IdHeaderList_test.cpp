/*
 * These tests pin down how TIdHeaderList treats an ordered list of raw header lines, where a line
 * that begins with a space or tab can continue the one before it. Parameterized tables cover
 * lookup, unfolding on read, setting and removing, and folding on write; single tests cover
 * collecting, text conversion and index edits. Later tests compare unfolded values with a slow
 * reference on pseudo-random blocks, join a very long chain, and read values again after changes
 * to the list. Each test builds its own list, so none depends on another having run.
 */
#include "IdHeaderList.h"

#include <gtest/gtest.h>

namespace {
using Lines = std::vector<std::string>;

// Lines go in one at a time and unparsed, so a table row can hold continuation lines, empty lines
// or lines without a colon.
TIdHeaderList ListOf(const Lines& L, int FoldWidth = 78) {
  TIdHeaderList H(FoldWidth);
  for (const auto& S : L) H.Add(S);
  return H;
}

// Only the bytes A to Z change, by the fixed distance of 32 between the ASCII cases, so the result
// does not depend on the locale.
std::string LowerCaseAscii(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = char(C + 32);
  return S;
}
}  // namespace

// ---------------------------------------------------------------------------
// Lookup

struct LookupCase {
  Lines Headers;
  std::string Name;
  // An Index of -1 means no line has the name, and Value is then empty. An empty Value alone does
  // not prove absence: "X-Empty:" is found at index 0.
  int Index;
  std::string Value;
};

class HeaderLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(HeaderLookup, FindsFirstLineOfNameWithoutRegardToCase) {
  const auto& C = GetParam();
  auto H = ListOf(C.Headers);
  EXPECT_EQ(H.IndexOfHeader(C.Name), C.Index);
  EXPECT_EQ(H.HeaderValue(C.Name), C.Value);
}

// The name is everything before the first colon, compared whole. "Host : a" therefore does not
// match "Host", because the blank belongs to the name, while "X-A: 1:2:3" keeps its later colons
// in the value.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderLookup,
    ::testing::Values(
        LookupCase{{"Host: a", "content-type:text/plain"}, "Content-Type", 1, "text/plain"},
        LookupCase{{"Cookie: a=1", "Cookie: b=2"}, "cookie", 0, "a=1"},
        LookupCase{{"Host:   spaced  \t"}, "HOST", 0, "spaced"},
        LookupCase{{"no colon here", "X: y"}, "no colon here", -1, ""},
        LookupCase{{"Accept: a", " Host: folded"}, "Host", -1, ""},
        LookupCase{{"Host : a"}, "Host", -1, ""},
        LookupCase{{"X-A: 1:2:3"}, "x-a", 0, "1:2:3"},
        LookupCase{{"X-Empty:"}, "X-Empty", 0, ""},
        LookupCase{{}, "Host", -1, ""}));

// With two lines in the list, indexes -1, 2 and 5 are all outside it and yield an empty string,
// just as a line without a colon does.
TEST(HeaderList, NameAndValueOfLinesOutsideOrWithoutColonAreEmpty) {
  auto H = ListOf({"no colon", "A: b"});
  EXPECT_EQ(H.NameAt(0), "");
  EXPECT_EQ(H.ValueAt(0), "");
  EXPECT_EQ(H.NameAt(1), "A");
  EXPECT_EQ(H.ValueAt(-1), "");
  EXPECT_EQ(H.ValueAt(2), "");
  EXPECT_EQ(H.Strings(5), "");
}

// ---------------------------------------------------------------------------
// Unfolding

struct UnfoldCase {
  Lines Headers;
  bool Unfold;
  std::string Value;  // of the first line
};

class HeaderUnfold : public ::testing::TestWithParam<UnfoldCase> {};

TEST_P(HeaderUnfold, JoinsContinuationLinesWithOneSpace) {
  auto H = ListOf(GetParam().Headers);
  H.UnfoldOnRead = GetParam().Unfold;
  EXPECT_EQ(H.ValueAt(0), GetParam().Value);
}

// In the third row the parts trim to x, y and z and join as "x y z"; "B: w" starts with no blank
// and ends the run. An empty line ends it too, so the " z" after it stays out of the value.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderUnfold,
    ::testing::Values(
        UnfoldCase{{"Accept: text/html,", "  image/png"}, true, "text/html, image/png"},
        UnfoldCase{{"Accept: text/html,", "  image/png"}, false, "text/html,"},
        UnfoldCase{{"A: x  ", "\t y \t", "   z", "B: w"}, true, "x y z"},
        UnfoldCase{{"A: x", "B: y", " z"}, true, "x"},
        UnfoldCase{{"A:", " only"}, true, "only"},
        UnfoldCase{{"A: x", "", " z"}, true, "x"}));

// ---------------------------------------------------------------------------
// Set and remove

struct SetCase {
  Lines Before;
  std::string Name, Value;
  // Besides wrapping long values, this flag decides whether existing continuation lines are
  // replaced together with their first line.
  bool Fold;
  Lines After;
};

class HeaderSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(HeaderSet, ReplacesAppendsOrRemovesFirstLineOfName) {
  const auto& C = GetParam();
  auto H = ListOf(C.Before);
  H.FoldOnWrite = C.Fold;
  H.SetHeaderValue(C.Name, C.Value);
  EXPECT_EQ(H.Items(), C.After);
}

// A replaced line keeps its position but takes the spelling of the name passed in, so "X: 1"
// becomes "x: new". Later lines of the same name are untouched. An empty value removes the line,
// and adds nothing when the name is missing.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderSet,
    ::testing::Values(
        SetCase{{"A: 1"}, "B", "2", false, {"A: 1", "B: 2"}},
        SetCase{{}, "B", "2", true, {"B: 2"}},
        SetCase{{"X: 1", "Y: 2", "x: 3"}, "x", "new", false, {"x: new", "Y: 2", "x: 3"}},
        SetCase{{"X: 1", "Y: 2", "x: 3"}, "X", "", false, {"Y: 2", "x: 3"}},
        SetCase{{"A: 1"}, "B", "", true, {"A: 1"}},
        // With folding on, the old continuation lines go with the line they continue.
        SetCase{{"A: 1", " cont", "B: 2"}, "A", "v", true, {"A: v", "B: 2"}},
        SetCase{{"A: 1", " cont", "B: 2"}, "A", "", true, {"B: 2"}},
        // Without folding they are left where they are.
        SetCase{{"A: 1", " cont", "B: 2"}, "A", "v", false, {"A: v", " cont", "B: 2"}},
        SetCase{{"A: 1", " cont", "B: 2"}, "A", "", false, {" cont", "B: 2"}}));

// The value has blanks and a comma where it could be broken, and is far longer than the width of
// 10, so only the switched-off flag keeps it in one piece.
TEST(HeaderList, LongValueStaysOneLineWithFoldingOff) {
  TIdHeaderList H(10);
  H.FoldOnWrite = false;
  std::string Long(3000, 'x');
  Long += ", y z";
  H.SetHeaderValue("Long", Long);
  ASSERT_EQ(H.Count(), 1);
  EXPECT_EQ(H.Strings(0), "Long: " + Long);
}

// Unfolding puts one space at every join, so a value survives the round trip only if each break
// falls where it already had a single space, as this one has after each comma.
TEST(HeaderList, FoldedLineReadsBackAsItsValue) {
  TIdHeaderList H(20);
  const std::string Value = "alpha, beta gamma, \"quoted, not, broken\" delta epsilon";
  H.SetHeaderValue("Pre", "x");
  H.SetHeaderValue("Folded", Value);
  H.SetHeaderValue("Post", "y");
  ASSERT_GT(H.Count(), 3);
  EXPECT_EQ(H.Strings(0), "Pre: x");
  EXPECT_EQ(H.Strings(H.Count() - 1), "Post: y");
  // Index 1 holds the start of "Folded" and the last index holds "Post", so the loop visits just
  // the continuation pieces.
  for (int I = 2; I < H.Count() - 1; ++I) {
    SCOPED_TRACE(H.Strings(I));
    EXPECT_EQ(H.Strings(I)[0], ' ');
    EXPECT_NE(H.Strings(I).back(), ' ');
  }
  // The quoted part is 21 characters long, more than the width of 20, so it can stay whole only by
  // exceeding the width.
  bool QuoteWhole = false;
  for (const auto& L : H.Items()) QuoteWhole |= L.find("\"quoted, not, broken\"") != std::string::npos;
  EXPECT_TRUE(QuoteWhole) << "a quoted part was broken";
  EXPECT_EQ(H.HeaderValue("folded"), Value);
  // Setting it again replaces all of its pieces.
  H.SetHeaderValue("Folded", "short");
  EXPECT_EQ(H.Items(), (Lines{"Pre: x", "Folded: short", "Post: y"}));
}

struct FoldCase {
  int Width;
  std::string Line;
  Lines Pieces;
};

class HeaderFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(HeaderFold, BreaksAfterLastOpportunityPastTheWidth) {
  TIdHeaderList H(GetParam().Width);
  EXPECT_EQ(H.FoldLine(GetParam().Line), GetParam().Pieces);
}

// With width 10, "aaaa bbbb" takes nine characters and the blank after it becomes the break. With
// width 6, the break comes after the second comma, and the next piece gains a leading blank. Text
// with no place to break, such as "abcdefghij", stays whole however narrow the width.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderFold,
    ::testing::Values(
        FoldCase{10, "aaaa bbbb cccc dddd", {"aaaa bbbb", " cccc dddd"}},
        FoldCase{78, "short line", {"short line"}},
        FoldCase{5, "abcdefghij", {"abcdefghij"}},
        FoldCase{6, "ab,cd,ef,gh", {"ab,cd,", " ef,gh"}},
        FoldCase{4, "\"a b c\" d", {"\"a b c\"", " d"}},
        // Break characters right after a break are not new opportunities.
        FoldCase{4, "abcd,   efg", {"abcd,", "    efg"}},
        // A fold already in the text ends a piece by itself.
        FoldCase{78, "A: one\r\n two", {"A: one", " two"}}));

// ---------------------------------------------------------------------------
// Collecting and the whole text

TEST(HeaderList, CollectValuesAppendsEveryLineOfNameInOrder) {
  auto H = ListOf({"Cookie: a=1", "Host: h", "cookie:b=2 ", " more", "Cookies: no"});
  std::vector<std::string> Target{"kept"};
  H.CollectValues("COOKIE", &Target);
  EXPECT_EQ(Target, (Lines{"kept", "a=1", "b=2 more"}));
  TIdHeaderList Into;
  H.CollectValues("cookie", &Into);
  EXPECT_EQ(Into.Items(), (Lines{"a=1", "b=2 more"}));
  // Both a vector and a header list are accepted as targets, so the cast settles which pointer
  // type the null has.
  H.CollectValues("cookie", static_cast<std::vector<std::string>*>(nullptr));  // no target: nothing
  H.CollectValues("missing", &Target);
  EXPECT_EQ(Target.size(), 3u);
}

// CR LF counts as one line end, and a lone CR or LF also ends a line. The blank line survives as
// an empty item, but a final line end adds no extra item. Text() ends the last line as well, so
// "E: 5" gains a CR LF it did not have.
TEST(HeaderList, TextJoinsWithCrLfAndSplitsAtEveryLineEnd) {
  TIdHeaderList H;
  H.SetText("A: 1\r\nB: 2\rC: 3\nD: 4\r\n\r\nE: 5");
  EXPECT_EQ(H.Items(), (Lines{"A: 1", "B: 2", "C: 3", "D: 4", "", "E: 5"}));
  EXPECT_EQ(H.Text(), "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\nE: 5\r\n");
  H.SetText("X: 1\r\n");
  EXPECT_EQ(H.Items(), (Lines{"X: 1"}));
  H.SetText("");
  EXPECT_EQ(H.Count(), 0);
}

TEST(HeaderList, IndexOperationsIgnoreIndexesOutsideTheList) {
  auto H = ListOf({"A: 1", "C: 3"});
  H.Insert(1, "B: 2");
  H.Put(7, "nope");
  H.Delete(-1);
  H.Delete(9);
  EXPECT_EQ(H.Items(), (Lines{"A: 1", "B: 2", "C: 3"}));
  H.Delete(0);
  H.Put(0, "b: 22");
  EXPECT_EQ(H.Items(), (Lines{"b: 22", "C: 3"}));
  H.Clear();
  EXPECT_TRUE(H.Empty());
}

// ---------------------------------------------------------------------------
// Reading stays exact and linear

namespace {
// Control bytes up to 32 are trimmed along with blanks. Comparing as unsigned char keeps bytes
// above 127 from counting as negative and being trimmed too.
std::string TrimReference(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 32) --E;
  return S.substr(B, E - B);
}

/// The unfolding rule word for word: trim, one space, the next line trimmed, again and again.
std::string ValueReference(const Lines& L, size_t Index, bool Unfold) {
  // A line without a colon starts with an empty value but still takes in the continuation lines
  // after it.
  size_t Colon = L[Index].find(':');
  std::string Value = Colon == std::string::npos ? "" : L[Index].substr(Colon + 1);
  // Trimming the value so far on every round stops blank-only lines from piling up spaces: "x", "
  // ", " z" gives "x " and then "x z".
  for (size_t Next = Index + 1; Unfold && Next < L.size() && !L[Next].empty() && (L[Next][0] == ' ' || L[Next][0] == '\t');
       ++Next)
    Value = TrimReference(Value) + " " + TrimReference(L[Next]);
  return TrimReference(Value);
}
}  // namespace

TEST(HeaderList, UnfoldedValuesMatchTheRuleOnRandomBlocks) {
  // Blank-only continuations, empty first values and control bytes are where a faster join
  // could differ from the rule.
  const char* Pieces[] = {"", " ", "\t", "  ", "a", " b ", "\x01", "c\x7f", ":", " :d", "\t\te", "Cookie: x", "COOKIE:",
                          "f;g", " ;"};
  // The fixed seed gives the same blocks on every run, so a reported round number can be
  // reproduced.
  uint32_t Seed = 12345;
  // The unsigned arithmetic wraps modulo 2^32, and the comma expression returns 15 of the upper
  // bits of the new state.
  auto Next = [&Seed] { return Seed = Seed * 1103515245 + 12345, (Seed >> 16) & 0x7fff; };
  for (int Round = 0; Round < 2000; ++Round) {
    Lines L;
    for (size_t N = Next() % 8 + 1; N > 0; --N) {
      std::string Line;
      // Zero pieces leave an empty line, which ends a run of continuations.
      for (size_t P = Next() % 4; P > 0; --P) Line += Pieces[Next() % std::size(Pieces)];
      L.push_back(Line);
    }
    for (bool Unfold : {true, false}) {
      auto H = ListOf(L);
      H.UnfoldOnRead = Unfold;
      // Every index is queried, continuation lines included, and the second query must not be
      // affected by the first.
      for (size_t I = 0; I < L.size(); ++I) {
        ASSERT_EQ(H.ValueAt(int(I)), ValueReference(L, I, Unfold)) << "round " << Round << " line " << I;
        ASSERT_EQ(H.ValueAt(int(I)), ValueReference(L, I, Unfold)) << "asked twice";
      }
      std::vector<std::string> Collected, Expected;
      H.CollectValues("cookie", &Collected);
      for (size_t I = 0; I < L.size(); ++I) {
        size_t Colon = L[I].find(':');
        if (Colon != std::string::npos && LowerCaseAscii(L[I].substr(0, Colon)) == "cookie")
          Expected.push_back(ValueReference(L, I, Unfold));
      }
      ASSERT_EQ(Collected, Expected);
    }
  }
}

TEST(HeaderList, LongContinuationChainsAreJoinedInOnePass) {
  // 16 MiB in 1025 lines: the way each join copied the value so far, this took minutes.
  Lines L{"Cookie: " + std::string(16383 - 8, ';')};
  for (int I = 0; I < 1024; ++I) L.push_back(" " + std::string(16383, ';'));
  auto H = ListOf(L);
  // A string_view owns no characters, so H is left unchanged for as long as Value is in use.
  std::string_view Value = H.ValueView(0);
  EXPECT_EQ(Value.size(), (16383 - 8) + 1024 * (1 + 16383));
  EXPECT_EQ(Value.find_first_not_of("; "), std::string_view::npos);
  EXPECT_EQ(H.HeaderValue("cookie"), Value);
}

// Reads alternate with changes, so a value remembered from an earlier read would show up as a
// wrong answer.
TEST(HeaderList, ValuesAreReadAgainAfterTheListChanges) {
  auto H = ListOf({"A: 1", " 2", "B: 3"});
  EXPECT_EQ(H.HeaderValue("A"), "1 2");
  H.Put(1, " two");
  EXPECT_EQ(H.HeaderValue("A"), "1 two");
  H.UnfoldOnRead = false;
  EXPECT_EQ(H.HeaderValue("A"), "1");
  H.UnfoldOnRead = true;
  H.Delete(1);
  EXPECT_EQ(H.HeaderValue("A"), "1");
  H.Insert(0, "B: 0");
  EXPECT_EQ(H.IndexOfHeader("B"), 0);
  EXPECT_EQ(H.HeaderValue("B"), "0");
  // This removes only the "B: 0" inserted at the front, which uncovers the older "B: 3". That line
  // is last in the list, so the " 4" added next continues it.
  H.SetHeaderValue("B", "");
  EXPECT_EQ(H.HeaderValue("B"), "3");
  H.Add(" 4");
  EXPECT_EQ(H.HeaderValue("B"), "3 4");
  H.SetText("C: 5\r\n\t6");
  EXPECT_EQ(H.HeaderValue("c"), "5 6");
  EXPECT_EQ(H.HeaderValue("B"), "");
  H.Clear();
  EXPECT_EQ(H.HeaderValue("c"), "");
}
