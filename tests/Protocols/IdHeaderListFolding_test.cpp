// SetHeaderValue with folding on: whatever the line, the list holds exactly the pieces
// FoldLine makes of it (short lines take a shorter way there, which must not show).
#include "IdHeaderList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FoldCase {
  const char* Name;
  std::string Value;
};

class SetHeaderValueFolding : public ::testing::TestWithParam<FoldCase> {};

TEST_P(SetHeaderValueFolding, HoldsWhatFoldLineMakes) {
  TIdHeaderList List;
  List.FoldOnWrite = true;
  List.SetHeaderValue("Before", "uno");
  List.SetHeaderValue("X-Test", "a value that will be replaced, long enough to be folded once it is written, surely");
  List.SetHeaderValue("After", "dos");
  List.SetHeaderValue("X-Test", GetParam().Value);

  const std::vector<std::string> Pieces = List.FoldLine("X-Test: " + GetParam().Value);
  std::vector<std::string> Expected{"Before: uno"};
  Expected.insert(Expected.end(), Pieces.begin(), Pieces.end());
  Expected.push_back("After: dos");
  EXPECT_EQ(List.Items(), Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SetHeaderValueFolding,
    ::testing::Values(FoldCase{"Short", "text/html; charset=utf-8"},
                      FoldCase{"TrailingBlank", "abc  "},
                      FoldCase{"TrailingTab", "abc\t"},
                      FoldCase{"InnerLineEnd", "one\r\ntwo"},
                      FoldCase{"InnerLineFeed", "one\ntwo"},
                      FoldCase{"AlreadyFolded", "one,\r\n two"},
                      FoldCase{"ExactlyTheWidth", std::string(78 - 8, 'w')},
                      FoldCase{"OneOverTheWidth", std::string(30, 'a') + ", " + std::string(40, 'b')},
                      FoldCase{"LongWithBreaks", "a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z"},
                      FoldCase{"QuotedComma", "\"x, y\""}),
    [](const ::testing::TestParamInfo<FoldCase>& Info) { return std::string(Info.param.Name); });

} // namespace
