/*
 * Checks entity tags at three levels: matching a header's list against a tag, deriving a tag from
 * a file's stat data, and the status a file request gets from its conditional headers. The request
 * tests call ServeFileRequest directly on request and response objects, with no socket involved.
 * Their fixture computes the expected tag with EntityTagOf from the same file the handler serves,
 * so the two must agree. The file has to be written before it is measured, and a test that
 * rewrites it makes the stored tag stale on purpose.
 */
#include "EntityTag.h"
#include "FileRequestHandler.h"
#include "IdHTTPHeaderInfo.h"
#include "ServerState.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using testsupport::TempDir;

namespace {

// One header value and the expected result; Strong picks the comparison in which a W/ tag does not
// match.
struct TagCase {
  const char* List;
  bool Strong;
  bool Matches;
};

// The quotes are part of the tag, as they are in the header, so a bare a1-b2 is a different and
// malformed value.
const std::string Tag = "\"a1-b2\"";

class TagLists : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagLists, MatchAsTheirComparisonSays) {
  const TagCase& C = GetParam();
  EXPECT_EQ(TagListMatches(C.List, Tag, C.Strong, true), C.Matches) << C.List;
}

// Spaces around commas and empty list items are tolerated, but text that is not a tag spoils the
// match even after a fitting one: "a1-b2" followed by junk gives false.
INSTANTIATE_TEST_SUITE_P(Rows, TagLists, ::testing::Values(
    TagCase{"\"a1-b2\"", true, true}, TagCase{" \"x\" , \"a1-b2\" ", true, true},
    TagCase{"W/\"a1-b2\"", true, false},             // a weak tag never matches strongly
    TagCase{"W/\"a1-b2\"", false, true},             // but does for If-None-Match
    TagCase{"\"a1-b3\"", false, false}, TagCase{"*", true, true},
    TagCase{"a1-b2", false, false},                  // no quotes: malformed
    TagCase{"\"a1-b2\" junk", false, false}, TagCase{"\"a1-b2", false, false},
    TagCase{"", false, false}, TagCase{",,\"a1-b2\",", true, true}));

TEST(EntityTag, StarMatchesOnlyWhatExists) {
  EXPECT_TRUE(TagListMatches("*", Tag, true, true));
  EXPECT_FALSE(TagListMatches("*", "", true, false));
  EXPECT_FALSE(TagListMatches("\"a1-b2\"", "", false, false));
}

TEST(EntityTag, ChangesWithEveryPartOfTheFilesIdentityAndVersion) {
  // The word struct is needed because stat also names a function. The braces zero the remaining
  // fields, so the copies below differ from St in one field each.
  struct stat St {};
  St.st_dev = 1;
  St.st_ino = 2;
  St.st_size = 3;
  St.st_mtim = {4, 5};
  const std::string Base = EntityTagOf(St);
  EXPECT_TRUE(Base.starts_with('"') && Base.ends_with('"')) << Base;
  // Changes one field per pass to 9, a value none of the five starts with, so a tag that left that
  // field out would equal Base and fail.
  for (int Part = 0; Part < 5; ++Part) {
    struct stat Other = St;
    if (Part == 0) Other.st_dev = 9;
    if (Part == 1) Other.st_ino = 9;
    if (Part == 2) Other.st_size = 9;
    if (Part == 3) Other.st_mtim.tv_sec = 9;
    if (Part == 4) Other.st_mtim.tv_nsec = 9;   // a rewrite within the same second
    EXPECT_NE(EntityTagOf(Other), Base) << Part;
  }
}

class ConditionalGet : public ::testing::Test {
protected:
  // The file must exist before stat reads it, because FileTag is the reference value the tests
  // compare the handler's answers with.
  ConditionalGet() {
    Root.Write("a.txt", "0123456789");
    State.SetRootFolder(Root.Str());
    struct stat St {};
    ::stat((Root.Path() / "a.txt").c_str(), &St);
    FileTag = EntityTagOf(St);
  }

  struct Answer {
    int Status = 0;
    std::string ETag;
    bool Body = false;
  };

  // Headers is a list of pairs rather than a map, so a test can send the same header twice and
  // keep the order of the lines.
  Answer Get(const std::vector<std::pair<std::string, std::string>>& Headers, const std::string& Method = "GET") {
    TIdHTTPRequestInfo Rq;
    Rq.Command = Method;
    Rq.CommandType = HTTPCommandTypeOf(Method);
    Rq.Document = "/a.txt";
    Rq.RemoteIP = "127.0.0.1";
    for (const auto& [Name, Value] : Headers) Rq.RawHeaders.Add(Name + ": " + Value);
    TIdHTTPResponseInfo Rs(nullptr);
    ServeFileRequest(State, nullptr, Rq, Rs);
    // Body tells whether a content stream was attached, not whether bytes were sent. That is why a
    // HEAD answered with 200 is expected to have it as well.
    return {Rs.ResponseNo, Rs.CustomHeaders.HeaderValue("ETag"), Rs.ContentStream != nullptr};
  }

  TempDir Root;
  TUserTable Users;
  THistoryModel History;
  // Built from Users and History, so it has to be declared after them: members are constructed in
  // declaration order.
  TServerState State{Users, History};
  std::string FileTag;
};

TEST_F(ConditionalGet, TheFileCarriesItsTagAndTheConditionsAnswerByIt) {
  const Answer Plain = Get({});
  EXPECT_EQ(Plain.Status, 200);
  EXPECT_EQ(Plain.ETag, FileTag);
  EXPECT_TRUE(Plain.Body);

  struct Row {
    const char* Header;
    std::string Value;
    int Status;
  };
  const std::string Future = "Fri, 01 Jan 2100 00:00:00 GMT", Past = "Thu, 01 Jan 1970 00:00:00 GMT";
  // The same weak tag has opposite effects: If-None-Match compares weakly and answers 304, while
  // If-Match compares strongly, finds no match and answers 412.
  for (const Row& R : std::vector<Row>{
           {"If-None-Match", FileTag, 304},
           {"If-None-Match", "W/" + FileTag, 304},
           {"If-None-Match", "*", 304},
           {"If-None-Match", "\"other\"", 200},
           {"If-Match", FileTag, 200},
           {"If-Match", "*", 200},
           {"If-Match", "\"other\"", 412},
           {"If-Match", "W/" + FileTag, 412},
       }) {
    SCOPED_TRACE(std::string(R.Header) + ": " + R.Value);
    for (const char* Method : {"GET", "HEAD"}) {
      const Answer A = Get({{R.Header, R.Value}}, Method);
      EXPECT_EQ(A.Status, R.Status) << Method;
      EXPECT_EQ(A.Body, R.Status == 200) << Method;
      EXPECT_EQ(A.ETag, FileTag) << Method;
    }
  }
  // If-None-Match decides alone when it comes: a date that would say "not modified" does not.
  EXPECT_EQ(Get({{"If-None-Match", "\"other\""}, {"If-Modified-Since", Future}}).Status, 200);
  // The 1970 date alone would call the file modified and give 200, but the matching tag wins and
  // gives 304.
  EXPECT_EQ(Get({{"If-None-Match", FileTag}, {"If-Modified-Since", Past}}).Status, 304);
  EXPECT_EQ(Get({{"If-Modified-Since", Future}}).Status, 304);
  // Several lines of one header are one list.
  EXPECT_EQ(Get({{"If-None-Match", "\"x\""}, {"If-None-Match", FileTag}}).Status, 304);
}

TEST_F(ConditionalGet, IfRangeWithATagGivesThePartOnlyForThisVersion) {
  EXPECT_EQ(Get({{"Range", "bytes=0-3"}, {"If-Range", FileTag}}).Status, 206);
  EXPECT_EQ(Get({{"Range", "bytes=0-3"}, {"If-Range", "\"other\""}}).Status, 200);
  // If-Range needs a strong match, so even the weak form of the current tag gets the whole file.
  EXPECT_EQ(Get({{"Range", "bytes=0-3"}, {"If-Range", "W/" + FileTag}}).Status, 200);
}

TEST_F(ConditionalGet, AChangedFileGetsANewTag) {
  // One more byte takes the size from 10 to 11, so the tag changes even if both writes carry the
  // same timestamp.
  Root.Write("a.txt", "0123456789!");
  const Answer A = Get({{"If-None-Match", FileTag}});
  EXPECT_EQ(A.Status, 200);
  EXPECT_NE(A.ETag, FileTag);
}

} // namespace
