#include "IdCoderMIME.h"

#include "IdGlobal.h"

#include <gtest/gtest.h>

struct Base64Case {
  std::string In, Out;
};

class Base64Decode : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decode, DecodesWholeGroupsOnly) {
  TIdDecoderMIME D;
  EXPECT_EQ(D.DecodeText(GetParam().In), GetParam().Out);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Base64Decode,
    ::testing::Values(
        Base64Case{"dXNlcjpwYXNz", "user:pass"},
        Base64Case{"YQ==", "a"},
        Base64Case{"YWI=", "ab"},
        Base64Case{"YWJj", "abc"},
        Base64Case{"Pz8+", "?\?>"},
        Base64Case{"Pz8/", "?\?\?"},
        Base64Case{"", ""},
        Base64Case{"YWJ", ""},                    // fewer than four characters
        Base64Case{"YWJjZ", "abc"},               // five decode like the first four
        Base64Case{"YWJjZA", "abc"},
        Base64Case{"YQ==YWJj", "a"},              // fill ends the text
        Base64Case{"YWI=YWJj", "ab"},
        Base64Case{"AAAA", std::string(3, '\0')},  // NUL bytes are kept
        // Outside the alphabet counts as 255, blanks too; nothing is skipped.
        Base64Case{" AAA", std::string("\xFC\0\0", 3)},
        Base64Case{"A AA", std::string("\x0F\xF0\0", 3)},
        Base64Case{"Y=Jj", "\x6F\xF2\x63"},
        Base64Case{"YWJj\r\nYWJj", "abc\xFF\xF6\x16"}));

TEST(Base64Decode, CharacterOutsideTheTableIsARangeError) {
  TIdDecoderMIME D;
  for (const std::string& In : {std::string("YW\xC8j"), std::string("YWJj\x80""AAA"), std::string("Y\0Jj", 4)}) {
    SCOPED_TRACE(In);
    try {
      D.DecodeText(In);
      ADD_FAILURE() << "decoded";
    } catch (const ERangeError& E) {
      EXPECT_EQ(E.Message, "Range check error");
    }
  }
  // Characters of an ignored last group are never looked at.
  EXPECT_EQ(D.DecodeText("YWJj\xC8"), "abc");
  EXPECT_EQ(D.DecodeText("YQ==\xC8\xC8\xC8\xC8"), "a");
}
