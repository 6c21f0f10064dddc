#include "IfHeader.h"

#include <gtest/gtest.h>

namespace {

TIfCondition Token(std::string V, bool Not = false) { return {Not, false, std::move(V)}; }
TIfCondition Tag(std::string V, bool Not = false) { return {Not, true, std::move(V)}; }

TEST(IfHeader, ReadsUntaggedAndTaggedListsWithNotAndEntityTags) {
  struct TCase {
    const char* Header;
    std::vector<TIfList> Lists;
  };
  const TCase Cases[] = {
      {"(<opaquelocktoken:a-b>)", {{"", {Token("opaquelocktoken:a-b")}}}},
      {"  (<urn:x> [\"e1\"]) (Not <DAV:no-lock>)\t",
       {{"", {Token("urn:x"), Tag("\"e1\"")}}, {"", {Token("DAV:no-lock", true)}}}},
      {"(not<urn:x>)(NOT [W/\"w\"])", {{"", {Token("urn:x", true)}}, {"", {Tag("W/\"w\"", true)}}}},
      {"(Not[\"e\"])", {{"", {Tag("\"e\"", true)}}}},
      {"( [ \"sp\" ] )", {{"", {Tag("\"sp\"")}}}},
      {"<http://h:8080/a%20b/c> (<urn:t> [\"e\"]) (Not <DAV:no-lock>) </d> (<urn:u>)",
       {{"http://h:8080/a%20b/c", {Token("urn:t"), Tag("\"e\"")}},
        {"http://h:8080/a%20b/c", {Token("DAV:no-lock", true)}},
        {"/d", {Token("urn:u")}}}},
      {"", {}},
      {"   ", {}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Header);
    std::optional<std::vector<TIfList>> Lists = ParseIfHeader(C.Header);
    ASSERT_TRUE(Lists);
    EXPECT_EQ(*Lists, C.Lists);
    // What is written back reads as the same lists.
    EXPECT_EQ(ParseIfHeader(WriteIfHeader(*Lists)), Lists) << WriteIfHeader(*Lists);
  }
}

TEST(IfHeader, RefusesWhatTheGrammarDoesNotAllow) {
  for (const char* Header : {
           "()",                                // a list needs a condition
           "(<urn:x>",                          // open list
           "(<urn:x)",                          // open token
           "(<>)",                              // empty token
           "(<urn x>)",                         // blank inside a URI
           "([e])",                             // entity tag without quotes
           "([\"e\")",                          // bracket left open
           "([\"e\" \"f\"])",                   // two tags in one bracket
           "(Not)",                             // Not of nothing
           "(Nothing <urn:x>)",                 // a word that is no Not
           "<http://h/a>",                      // a tag without a list
           "<http://h/a> <http://h/b> (<u:x>)", // two tags in a row
           "(<u:x>) <http://h/a> (<u:y>)",      // untagged, then tagged
           "<http://h/a> (<u:x>) (<u:y>) junk", // text after the lists
           "urn:x",                             // no list at all
           "(<u:x>),(<u:y>)",                   // a comma is no separator here
           "(<u:\x01x>)",                       // a control character
       }) {
    SCOPED_TRACE(Header);
    EXPECT_FALSE(ParseIfHeader(Header));
  }
}

TEST(IfHeader, HoldsAtMostItsCapsOfListsAndConditions) {
  std::string Lists;
  for (size_t I = 0; I < MaxIfLists; ++I) Lists += "(<u:x>)";
  EXPECT_TRUE(ParseIfHeader(Lists));
  EXPECT_FALSE(ParseIfHeader(Lists + "(<u:x>)"));

  std::string Conditions = "(";
  for (size_t I = 0; I < MaxIfConditions; ++I) Conditions += "<u:x>";
  EXPECT_TRUE(ParseIfHeader(Conditions + ")"));
  EXPECT_FALSE(ParseIfHeader(Conditions + "<u:x>)"));
}

} // namespace
