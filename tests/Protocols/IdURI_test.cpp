/*
 * Checks how TIdURI decodes percent escapes and how its constructor cuts a target into parts. Both
 * checks are table driven: a row pairs an input with its expected texts, and the test body runs
 * once per row. One split body serves two tables, because '#' and the host are treated differently
 * in targets with and without a scheme.
 */
#include "IdURI.h"

#include <gtest/gtest.h>

struct DecodeCase {
  // std::string rather than a C string, because one row decodes %00 and has to compare the bytes
  // behind the zero as well.
  std::string In, Out;
};

class PercentDecoding : public ::testing::TestWithParam<DecodeCase> {};

// A percent sign uses up as many as two following characters, hex digits or not. In "%%41" the
// first sign takes "%4" with it and only "1" remains; in "%4 x" the pair is '4' and a space, whose
// leading digit still gives byte 4.
TEST_P(PercentDecoding, DecodesEscapesAndDropsMalformedOnes) {
  EXPECT_EQ(TIdURI::PercentDecode(GetParam().In), GetParam().Out);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PercentDecoding,
    ::testing::Values(DecodeCase{"a%20b", "a b"}, DecodeCase{"%41%42", "AB"}, DecodeCase{"%4a%4A", "JJ"},
                      DecodeCase{"a%zzb", "ab"}, DecodeCase{"100%", "100"}, DecodeCase{"end%4", "end\x04"},
                      DecodeCase{"%%41", "1"}, DecodeCase{"a+b", "a+b"}, DecodeCase{"%2B", "+"},
                      DecodeCase{"%4 x", "\x04x"}, DecodeCase{"% 4x", "x"}, DecodeCase{"%g1z", "z"},
                      DecodeCase{std::string("a%00b", 5), std::string("a\0b", 3)}, DecodeCase{"%ff", "\xff"},
                      DecodeCase{"%5c..%5c", "\\..\\"}, DecodeCase{"", ""}, DecodeCase{"%", ""}));

struct SplitCase {
  std::string In;
  std::string Path, Name, Param, Host;
};

class TargetSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TargetSplit, CutsPathNameParamsAndHost) {
  const auto& C = GetParam();
  TIdURI U(C.In);
  EXPECT_EQ(U.PathPart, C.Path);
  EXPECT_EQ(U.NamePart, C.Name);
  EXPECT_EQ(U.ParamPart, C.Param);
  EXPECT_EQ(U.HostPart, C.Host);
}

// The first '=' or '?' ends the name, and slashes behind it belong to the parameters: "/a/b=c/d"
// gives "/a/", "b" and "=c/d".
INSTANTIATE_TEST_SUITE_P(
    Origin, TargetSplit,
    ::testing::Values(SplitCase{"/a/b.htm", "/a/", "b.htm", "", ""},
                      SplitCase{"/a/b=c/d", "/a/", "b", "=c/d", ""},
                      SplitCase{"/a/b=c#x", "/a/", "b", "=c", ""},
                      SplitCase{"/a/b#x", "/a/", "b#x", "", ""},
                      SplitCase{"\\a\\b", "/a/", "b", "", ""},
                      SplitCase{"b.htm", "", "b.htm", "", ""},
                      SplitCase{"/", "/", "", "", ""},
                      SplitCase{"", "", "", "", ""},
                      SplitCase{"/s.htm?a=1&b=2", "/", "s.htm", "?a=1&b=2", ""},
                      SplitCase{"/d/s?x=/y/z", "/d/", "s", "?x=/y/z", ""},
                      SplitCase{"/q=1/r%20s.htm", "/", "q", "=1/r%20s.htm", ""},
                      SplitCase{"?x", "", "", "?x", ""}));

// Here '#' ends the name, unlike in the table above. In "/a/b#n?q#f" the parameters still start at
// '?', so "#n" drops out while the second '#' stays.
INSTANTIATE_TEST_SUITE_P(
    Absolute, TargetSplit,
    ::testing::Values(SplitCase{"http://user:pw@h:81/x/y.htm", "/x/", "y.htm", "", "h"},
                      SplitCase{"http://h", "/", "", "", "h"},
                      SplitCase{"http://h/", "/", "", "", "h"},
                      SplitCase{"http://h:8080/a/b.htm", "/a/", "b.htm", "", "h"},
                      SplitCase{"http://[::1]:8080/a", "/", "a", "", "::1"},
                      SplitCase{"http://h/a/b#frag", "/a/", "b", "", "h"},
                      SplitCase{"http://h/a/b?q#f", "/a/", "b", "?q", "h"},
                      SplitCase{"http://h/a/b#n?q#f", "/a/", "b", "?q#f", "h"},
                      SplitCase{"http:\\\\h\\a\\b", "/a/", "b", "", "h"}));

TEST(TargetSplit, AbsoluteFormKeepsTheOtherParts) {
  // The user name ends at the first colon, so the password may contain one.
  TIdURI U("https://ann:se:cret@[fe80::1]:8443/p/q.htm#top");
  EXPECT_EQ(U.ProtocolPart, "https");
  EXPECT_EQ(U.UserNamePart, "ann");
  EXPECT_EQ(U.PasswordPart, "se:cret");
  EXPECT_EQ(U.HostPart, "fe80::1");
  EXPECT_TRUE(U.IsIPv6);
  EXPECT_EQ(U.PortPart, "8443");
  EXPECT_EQ(U.FragmentPart, "top");
  TIdURI V("http://plain/x");
  EXPECT_FALSE(V.IsIPv6);
  EXPECT_EQ(V.PortPart, "");
  EXPECT_EQ(V.UserNamePart, "");
}
