/*
 * Checks the HTTP request and response records on their own, with no socket or server running. On
 * the request side, header lines go into RawHeaders, ParseRawHeaders turns them into fields, and
 * the tests compare those fields. On the response side the path is reversed: fields are set first
 * and FillRawHeaders builds the line list from them. Tables of cases drive the parameterized
 * tests, so a new input usually needs just a new row. Stream ownership is watched through a probe
 * that sets a flag as it is destroyed.
 */
#include "IdHTTPHeaderInfo.h"

#include <cctype>

#include "IdGlobalProtocols.h"

#include <gtest/gtest.h>

namespace {
using Lines = std::vector<std::string>;
// The Server line expected from a response whose Server field was left at its default. It is built
// from IdServerToken, so a change of that token does not have to be repeated in the expected rows.
const std::string Token = std::string("Server: ") + IdServerToken;

// A stream that reports its own destruction.
class ProbeStream : public TMemoryStream {
public:
  // The content "probe" is five bytes long, and the Size() check in
  // StreamNotFreedByTheRecordIsOnlyForgotten depends on that length.
  explicit ProbeStream(bool* ADestroyed) : TMemoryStream("probe"), Destroyed(ADestroyed) {}
  ~ProbeStream() override { *Destroyed = true; }

private:
  // Not owned. The destructor writes through it, so the flag must outlive the stream; the tests
  // declare the flag first for that reason.
  bool* Destroyed;
};

// Each string becomes one raw line, exactly as it would arrive, so a string that begins with a
// blank continues the line before it. The record comes back in a unique_ptr; callers keep that
// holder alive while they work through a reference to the record.
std::unique_ptr<TIdHTTPRequestInfo> ParsedRequest(const Lines& Headers) {
  auto R = std::make_unique<TIdHTTPRequestInfo>();
  for (const auto& H : Headers) R->RawHeaders.Add(H);
  R->ParseRawHeaders();
  return R;
}
}  // namespace

// ---------------------------------------------------------------------------
// Requests

TEST(RequestRecord, NewRecordHasItsDefaults) {
  TIdHTTPRequestInfo R;
  EXPECT_EQ(R.CommandType, CommandUnknown);
  // -1 stands for "no count", which keeps a missing Content-Length apart from a declared length of
  // 0.
  EXPECT_EQ(R.ContentLength, -1);
  EXPECT_FALSE(R.ContentLengthKnown);
  EXPECT_FALSE(R.AuthExists);
  EXPECT_EQ(R.PostStream, nullptr);
  EXPECT_TRUE(R.Params.empty());
  EXPECT_TRUE(R.RawHeaders.Empty());
  EXPECT_TRUE(R.CustomHeaders.Empty());
  EXPECT_TRUE(R.CookieList.empty());
  EXPECT_EQ(R.RawHeaders.FoldWidth, 1024);
  EXPECT_TRUE(R.RawHeaders.FoldOnWrite);
  EXPECT_EQ(R.CustomHeaders.FoldWidth, 78);
  EXPECT_EQ(R.ContentType, "");
  EXPECT_EQ(R.Date, 0);
  for (auto* S : {&R.Command, &R.Document, &R.RemoteIP, &R.Version, &R.AuthUsername, &R.AuthPassword,
                  &R.QueryParams, &R.FormParams, &R.UnparsedParams, &R.RawCommandLine})
    EXPECT_EQ(*S, "");
}

struct CommandCase {
  std::string Method;
  THTTPCommandType Type;
};

class CommandTypes : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTypes, MethodWordGivesItsCode) { EXPECT_EQ(HTTPCommandTypeOf(GetParam().Method), GetParam().Type); }

// Case does not matter ("get" gives CommandGet), but the whole word must match: "GETX" is not
// taken as GET. An empty word and a method outside the list, such as PROPFIND, both give
// CommandUnknown rather than an error.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandTypes,
    ::testing::Values(CommandCase{"HEAD", CommandHead}, CommandCase{"GET", CommandGet}, CommandCase{"get", CommandGet},
                      CommandCase{"POST", CommandPost}, CommandCase{"DELETE", CommandDelete},
                      CommandCase{"PUT", CommandPut}, CommandCase{"TRACE", CommandTrace},
                      CommandCase{"OPTIONS", CommandOptions}, CommandCase{"UNKNOWN", CommandUnknown},
                      CommandCase{"PROPFIND", CommandUnknown}, CommandCase{"", CommandUnknown},
                      CommandCase{"GETX", CommandUnknown}));

// One set of header lines and the reading expected from it. Length is -1 in every row where Known
// is false, and no row has both Known and Malformed set.
struct LengthCase {
  Lines Headers;
  int64_t Length;
  bool Known;
  // Defaults to false, so rows for absent or well-formed counts can leave it out.
  bool Malformed = false;
};

class RequestContentLength : public ::testing::TestWithParam<LengthCase> {};

// Checks the same lines by two routes: the fields that ParseRawHeaders stored, and a fresh call of
// ReadDeclaredLength on the record's raw lines. If the two ever drift apart, code that uses one
// would frame a body differently from code that uses the other.
TEST_P(RequestContentLength, ReadsOne64BitCount) {
  auto RHolder = ParsedRequest(GetParam().Headers);
  auto& R = *RHolder;
  EXPECT_EQ(R.ContentLength, GetParam().Length);
  EXPECT_EQ(R.ContentLengthKnown, GetParam().Known);
  EXPECT_EQ(R.ContentLengthMalformed, GetParam().Malformed);
  // The record holds exactly what the one reading gives.
  const TIdDeclaredLength Declared = ReadDeclaredLength(R.RawHeaders);
  EXPECT_EQ(Declared.Count, GetParam().Length);
  // The two flags map onto three states. Malformed is looked at first, because Known is false for
  // a malformed count as well and would otherwise be mistaken for Absent.
  EXPECT_EQ(Declared.State, GetParam().Malformed ? TIdDeclaredLength::TState::Malformed
                            : GetParam().Known   ? TIdDeclaredLength::TState::Count
                                                 : TIdDeclaredLength::TState::Absent);
}

// The limit is on the value and not on the number of digits: the long run of zeros before 12 still
// reads as 12, while 9223372036854775808, one past INT64_MAX, is malformed instead of wrapping to
// a negative number. Repeated counts are compared as numbers, so "3" and "003" agree, even with
// another header between them. A single differing element, as in "3, 3" followed by "4", spoils
// the whole reading. Signs are refused even where the value would be harmless, as in "-0".
INSTANTIATE_TEST_SUITE_P(
    Rows, RequestContentLength,
    ::testing::Values(LengthCase{{}, -1, false}, LengthCase{{"Content-Length: 0"}, 0, true},
                      LengthCase{{"content-length:17"}, 17, true}, LengthCase{{"Content-Length: abc"}, -1, false, true},
                      LengthCase{{"Content-Length: 2147483647"}, 2147483647, true},
                      LengthCase{{"Content-Length: 2147483648"}, 2147483648, true},
                      LengthCase{{"Content-Length: 5368709120"}, 5368709120, true},
                      LengthCase{{"Content-Length: 9223372036854775807"}, INT64_MAX, true},
                      LengthCase{{"Content-Length: 9223372036854775808"}, -1, false, true},
                      LengthCase{{"Content-Length: 00000000000000000000000000012"}, 12, true},
                      LengthCase{{"Content-Length: -5"}, -1, false, true},
                      LengthCase{{"Content-Length: +5"}, -1, false, true},
                      LengthCase{{"Content-Length: -0"}, -1, false, true},
                      LengthCase{{"Content-Length: \t12 \x01"}, 12, true},   // the list trims the ends
                      LengthCase{{"Content-Length: 1 2"}, -1, false, true},
                      LengthCase{{"Content-Length: 1\x0b2"}, -1, false, true},
                      LengthCase{{"Content-Length: "}, -1, false, true},
                      LengthCase{{"Content-Length: ,"}, -1, false, true},
                      LengthCase{{"Content-Length: 3", "Content-Length: 9"}, -1, false, true},
                      LengthCase{{"Content-Length: 3", "X: y", "content-length: 003"}, 3, true},
                      LengthCase{{"Content-Length: 3 ,\t3,3"}, 3, true},
                      LengthCase{{"Content-Length: 3, 3", "Content-Length: 4"}, -1, false, true},
                      LengthCase{{"Content-Length: 3", " 4"}, -1, false, true},   // folded: "3 4"
                      LengthCase{{"Content-Length-X: 3"}, -1, false}));

// Covers name matching without regard to case ("connection") and the joining of a folded line.
// CustomHeaders must stay empty, since parsed lines are not copied into it.
TEST(RequestRecord, ParseRawHeadersFillsEveryFieldFromItsLine) {
  auto RHolder = ParsedRequest({"connection: keep-alive", "Content-Version: 2", "Content-Encoding: gzip",
                          "Content-Language: es", "Content-Type: text/plain; charset=latin1", "Pragma: no-cache",
                          "Cache-Control: max-age=0", "Accept: text/html,", "  image/png", "Accept-Charset: utf-8",
                          "Accept-Encoding: br", "Accept-Language: es-ES", "Host: example:8080", "From: a@b",
                          "Referer: http://r/", "User-Agent: probe/1", "Range: bytes=0-499"});
  auto& R = *RHolder;
  EXPECT_EQ(R.Connection, "keep-alive");
  EXPECT_EQ(R.ContentVersion, "2");
  EXPECT_EQ(R.ContentEncoding, "gzip");
  EXPECT_EQ(R.ContentLanguage, "es");
  EXPECT_EQ(R.ContentType, "text/plain; charset=latin1");
  EXPECT_EQ(R.Pragma, "no-cache");
  EXPECT_EQ(R.CacheControl, "");  // not read from requests
  // The line "  image/png" begins with blanks, so it continues Accept. Its two leading blanks come
  // out as a single one in the joined value.
  EXPECT_EQ(R.Accept, "text/html, image/png");
  EXPECT_EQ(R.AcceptCharSet, "utf-8");
  EXPECT_EQ(R.AcceptEncoding, "br");
  EXPECT_EQ(R.AcceptLanguage, "es-ES");
  EXPECT_EQ(R.Host, "example:8080");
  EXPECT_EQ(R.From, "a@b");
  EXPECT_EQ(R.Referer, "http://r/");
  EXPECT_EQ(R.UserAgent, "probe/1");
  // Just the part behind the equals sign is kept: "bytes=0-499" gives "0-499", so the unit is no
  // longer there for whoever reads this field.
  EXPECT_EQ(R.Range, "0-499");
  EXPECT_EQ(R.CustomHeaders.Count(), 0);
}

// Parsing assigns the fields even when their line is missing. Without that, a record parsed a
// second time would carry values over from the earlier request.
TEST(RequestRecord, ParseRawHeadersEmptiesFieldsWhoseLineIsAbsent) {
  TIdHTTPRequestInfo R;
  R.Host = "stale";
  R.Range = "stale";
  R.ContentType = "stale";
  R.Date = 5;
  // With no equals sign there is nothing to cut behind, so the field ends up empty rather than
  // holding the whole text.
  R.RawHeaders.Add("Range: no-equals-sign");
  R.ParseRawHeaders();
  EXPECT_EQ(R.Host, "");
  EXPECT_EQ(R.Range, "");
  EXPECT_EQ(R.ContentType, "");
  EXPECT_EQ(R.Date, 0);
}

// The three numbers expected from a Content-Range line. A part that is missing or unreadable is 0,
// so a start of 0 alone does not tell "from the first byte" from "not given".
struct RangeCase {
  Lines Headers;
  int64_t Start, End, Instance;
};

class RequestContentRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RequestContentRange, CutsUnitRangeAndInstanceLength) {
  auto RHolder = ParsedRequest(GetParam().Headers);
  auto& R = *RHolder;
  EXPECT_EQ(R.ContentRangeStart, GetParam().Start);
  EXPECT_EQ(R.ContentRangeEnd, GetParam().End);
  EXPECT_EQ(R.ContentRangeInstanceLength, GetParam().Instance);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RequestContentRange,
    ::testing::Values(RangeCase{{}, 0, 0, 0}, RangeCase{{"Content-Range: bytes 0-499/1234"}, 0, 499, 1234},
                      RangeCase{{"Content-Range: bytes 5000000000-5368709119/5368709120"}, 5000000000LL,
                                5368709119LL, 5368709120LL},
                      RangeCase{{"Content-Range: bytes */1234"}, 0, 0, 1234},
                      RangeCase{{"Content-Range: bytes 10-20/30 extra"}, 10, 20, 30},
                      RangeCase{{"Content-Range: bytes 10-"}, 10, 0, 0},
                      RangeCase{{"Content-Range: bytes 7"}, 7, 0, 0},
                      RangeCase{{"Content-Range: nonsense"}, 0, 0, 0},
                      RangeCase{{"Content-Range: bytes a-b/c"}, 0, 0, 0}));

// The three lines write the same instant in the three date forms of HTTP: the usual one, the older
// one with a two-digit year, and the C asctime form.
TEST(RequestRecord, DatesAreReadAsLocalTime) {
  auto RHolder = ParsedRequest({"Date: Sun, 06 Nov 1994 08:49:37 GMT", "Last-Modified: Sunday, 06-Nov-94 08:49:37 GMT",
                          "Expires: Sun Nov  6 08:49:37 1994"});
  auto& R = *RHolder;
  // The expected value goes through the same conversion to local time, so the test does not depend
  // on the time zone of the machine. The ASSERT below it matters: 0 also means "no date", and
  // without it a converter that failed on everything would pass the comparisons.
  const TDateTime Local = HttpDateToLocal("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_NE(Local, 0);
  EXPECT_NEAR(R.Date, Local, 1e-6);
  EXPECT_NEAR(R.LastModified, Local, 1e-6);
  EXPECT_NEAR(R.Expires, Local, 1e-6);
  // "-1" is not taken as a number of seconds, so Expires becomes 0 and not a moment just before
  // now. LastModified has no line here and is 0 as well.
  auto BadHolder = ParsedRequest({"Date: yesterday", "Expires: -1"});
  auto& Bad = *BadHolder;
  EXPECT_EQ(Bad.Date, 0);
  EXPECT_EQ(Bad.Expires, 0);
  EXPECT_EQ(Bad.LastModified, 0);
}

// A plain number in Expires is an offset in seconds. TDateTime counts days, so 3600 adds 3600 /
// 86400, about 0.0417. The clock is read before and after parsing, and the result must fall
// between the two readings, with 1e-6 of a day (under a tenth of a second) allowed for rounding.
TEST(RequestRecord, ExpiresAsSecondsCountsFromNow) {
  const TDateTime Before = NowLocal();
  auto RHolder = ParsedRequest({"Expires: 3600"});
  auto& R = *RHolder;
  const TDateTime After = NowLocal();
  EXPECT_GE(R.Expires, Before + 3600.0 / 86400 - 1e-6);
  EXPECT_LE(R.Expires, After + 3600.0 / 86400 + 1e-6);
}

struct ParamsCase {
  std::string Text;
  Lines Params;
};

class RequestParams : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(RequestParams, DecodeParamsCutsAtAmpersandsAndDecodes) {
  TIdHTTPRequestInfo R;
  // An old entry is put in first to show that DecodeParams replaces the list instead of adding to
  // it.
  R.Params = {"old"};
  R.DecodeParams(GetParam().Text);
  EXPECT_EQ(R.Params, GetParam().Params);
}

// The text is cut at ampersands before anything is decoded, so "a%26b=c" stays one parameter whose
// name contains an ampersand. In "a=1&&b=x+y%2B" the doubled ampersand leaves an empty entry, the
// plus becomes a blank, and %2B becomes a plus that is not turned into a blank afterwards. An
// ampersand at the very end opens no further entry: "a=1&" gives one and "&" gives a single empty
// one. Broken escapes are dropped, so "n=%41%zz%" gives "n=A".
INSTANTIATE_TEST_SUITE_P(
    Rows, RequestParams,
    ::testing::Values(ParamsCase{"", {}}, ParamsCase{"x=1", {"x=1"}},
                      ParamsCase{"a=1&&b=x+y%2B", {"a=1", "", "b=x y+"}}, ParamsCase{"a=1&", {"a=1"}},
                      ParamsCase{"&a", {"", "a"}}, ParamsCase{"&", {""}},
                      ParamsCase{"n=%41%zz%", {"n=A"}}, ParamsCase{"a%26b=c", {"a&b=c"}}));

TEST(RequestRecord, DestroyingTheRecordDestroysItsBodyStream) {
  bool Destroyed = false;
  {
    TIdHTTPRequestInfo R;
    R.PostStream = std::make_unique<ProbeStream>(&Destroyed);
  }
  EXPECT_TRUE(Destroyed);
}

// ---------------------------------------------------------------------------
// Responses

TEST(ResponseRecord, NewRecordHasItsDefaults) {
  TIdHTTPResponseInfo R(nullptr);
  EXPECT_EQ(R.ResponseNo, 200);
  EXPECT_EQ(R.ResponseText, "OK");
  EXPECT_EQ(R.ContentType, "text/html");
  EXPECT_EQ(R.ContentLength, -1);
  // On by default, so a stream handed to the record belongs to it unless the caller clears this
  // flag.
  EXPECT_TRUE(R.FreeContentStream);
  EXPECT_FALSE(R.HeaderHasBeenWritten);
  EXPECT_FALSE(R.CloseConnection);
  EXPECT_EQ(R.Connection, "");
  EXPECT_EQ(R.ContentText, "");
  EXPECT_EQ(R.ContentStream, nullptr);
  EXPECT_EQ(R.AuthRealm, "");
  EXPECT_EQ(R.Location, "");
  EXPECT_EQ(R.AcceptRanges, "");
  EXPECT_EQ(R.TcpConnection, nullptr);
  // Off here but on for a request's list. The LongValueOneLine row relies on it: a Location of
  // over 2000 characters, well past the fold width, must still come out as one line.
  EXPECT_FALSE(R.RawHeaders.FoldOnWrite);
  EXPECT_EQ(R.RawHeaders.FoldWidth, 1024);
  EXPECT_TRUE(R.CustomHeaders.Empty());
  EXPECT_EQ(R.Server, IdServerToken);
}

TEST(ResponseRecord, ServerTokenIsProductSlashThreePartVersion) {
  // One word, a slash, three dotted numbers.
  const std::string T = IdServerToken;
  const size_t Slash = T.find('/');
  ASSERT_NE(Slash, std::string::npos);
  ASSERT_GT(Slash, 0u);
  // The cast is needed because isalpha is undefined for negative values, which a plain char can
  // hold.
  for (size_t I = 0; I < Slash; ++I) EXPECT_TRUE(std::isalpha((unsigned char)T[I])) << T;
  // Starts with one empty part, and each dot opens another, so "1.2.3" gives three. Two dots in a
  // row would leave a part empty, which the loop after the size check reports.
  std::vector<std::string> Parts{""};
  for (char C : T.substr(Slash + 1)) {
    if (C == '.') Parts.emplace_back();
    else if (std::isdigit((unsigned char)C)) Parts.back() += C;
    else ADD_FAILURE() << T;
  }
  ASSERT_EQ(Parts.size(), 3u) << T;
  for (const auto& P : Parts) EXPECT_FALSE(P.empty()) << T;
  EXPECT_EQ(std::string(IdServerToken), std::string("Tarvelo/") + TARVELO_VERSION);
}

// The record may store the pointer but must not use it while being built or destroyed, since the
// address used here has no object behind it.
TEST(ResponseRecord, KeepsTheConnectionItWasGiven) {
  auto* Fake = reinterpret_cast<TIdTCPConnection*>(0x1000);  // never dereferenced
  TIdHTTPResponseInfo R(Fake);
  EXPECT_EQ(R.TcpConnection, Fake);
}

struct StatusCase {
  int Number;
  std::string Text;
};

class StatusTextTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTextTable, AssignStatusSetsNumberAndText) {
  TIdHTTPResponseInfo R(nullptr);
  R.AssignStatus(GetParam().Number);
  EXPECT_EQ(R.ResponseNo, GetParam().Number);
  EXPECT_EQ(R.ResponseText, GetParam().Text);
  // The table is asked directly with the same number, including -200 and 600 from the unlisted
  // rows, so its subscript has to answer any int and not just positions inside an array.
  EXPECT_EQ(StatusTexts[GetParam().Number], GetParam().Text);
  // Only 404 closes the connection.
  EXPECT_EQ(R.CloseConnection, GetParam().Number == 404);
  EXPECT_EQ(R.Connection, GetParam().Number == 404 ? "close" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Listed, StatusTextTable,
    ::testing::Values(
        StatusCase{100, "Continue"}, StatusCase{200, "OK"}, StatusCase{201, "Created"}, StatusCase{202, "Accepted"},
        StatusCase{203, "Non-authoritative Information"}, StatusCase{204, "No Content"},
        StatusCase{205, "Reset Content"}, StatusCase{206, "Partial Content"}, StatusCase{301, "Moved Permanently"},
        StatusCase{302, "Moved Temporarily"}, StatusCase{303, "See Other"}, StatusCase{304, "Not Modified"},
        StatusCase{305, "Use Proxy"}, StatusCase{400, "Bad Request"}, StatusCase{401, "Unauthorized"},
        StatusCase{403, "Forbidden"}, StatusCase{404, "Not Found"}, StatusCase{405, "Method not allowed"},
        StatusCase{406, "Not Acceptable"}, StatusCase{407, "Proxy Authentication Required"},
        StatusCase{408, "Request Timeout"}, StatusCase{409, "Conflict"}, StatusCase{410, "Gone"},
        StatusCase{411, "Length Required"}, StatusCase{412, "Precondition Failed"},
        StatusCase{413, "Request Entity To Long"}, StatusCase{414, "Request-URI Too Long. 256 Chars max"},
        StatusCase{415, "Unsupported Media Type"}, StatusCase{416, "Requested Range Not Satisfiable"},
        StatusCase{500, "Internal Server Error"}, StatusCase{501, "Not Implemented"},
        StatusCase{502, "Bad Gateway"}, StatusCase{503, "Service Unavailable"}, StatusCase{504, "Gateway timeout"},
        StatusCase{505, "HTTP version not supported"}));

// Covers a gap between listed codes (402), the numbers just outside the listed runs (99, 417,
// 506), and zero and a negative. The number is still stored as given; only the text falls back.
INSTANTIATE_TEST_SUITE_P(
    Unlisted, StatusTextTable,
    ::testing::Values(StatusCase{402, "Unknown Response Code"}, StatusCase{0, "Unknown Response Code"},
                      StatusCase{600, "Unknown Response Code"}, StatusCase{99, "Unknown Response Code"},
                      StatusCase{506, "Unknown Response Code"}, StatusCase{-200, "Unknown Response Code"},
                      StatusCase{417, "Unknown Response Code"}));

// AssignCloseConnection sets the flag and the Connection text together. A decision already made
// survives 401 and 500 in both directions, whereas 404 turns an earlier keep-alive back into
// close.
TEST(ResponseRecord, OtherStatusesLeaveTheClosingDecisionAlone) {
  TIdHTTPResponseInfo R(nullptr);
  R.AssignCloseConnection(true);
  R.AssignStatus(401);
  R.AssignStatus(500);
  EXPECT_TRUE(R.CloseConnection);
  EXPECT_EQ(R.Connection, "close");
  R.AssignCloseConnection(false);
  EXPECT_FALSE(R.CloseConnection);
  EXPECT_EQ(R.Connection, "keep-alive");
  R.AssignStatus(500);
  EXPECT_FALSE(R.CloseConnection);
  R.AssignStatus(404);
  EXPECT_TRUE(R.CloseConnection);
  EXPECT_EQ(R.Connection, "close");
  R.ResponseText = "Custom";  // a later direct assignment wins
  EXPECT_EQ(R.ResponseNo, 404);
  EXPECT_EQ(R.ResponseText, "Custom");
}

TEST(ResponseRecord, UnsentStreamIsDestroyedWithTheRecord) {
  bool Destroyed = false;
  {
    TIdHTTPResponseInfo R(nullptr);
    R.ContentStream = std::make_unique<ProbeStream>(&Destroyed);
  }
  EXPECT_TRUE(Destroyed);
}

TEST(ResponseRecord, StreamNotFreedByTheRecordIsOnlyForgotten) {
  bool Destroyed = false;
  auto Owned = std::make_unique<ProbeStream>(&Destroyed);
  {
    TIdHTTPResponseInfo R(nullptr);
    // Must be cleared before the stream is let go. ContentStream is a unique_ptr, and from the
    // next line on it holds the same pointer as Owned, so an ordinary reset would delete the
    // stream twice.
    R.FreeContentStream = false;
    R.ContentStream.reset(Owned.get());
    R.DropContentStream();
    EXPECT_EQ(R.ContentStream, nullptr);
    // Handed over a second time so that the record's destructor is tried too; the first round went
    // through DropContentStream.
    R.ContentStream.reset(Owned.get());  // and again at destruction
  }
  EXPECT_FALSE(Destroyed);
  EXPECT_EQ(Owned->Size(), 5);  // still alive and readable
  Owned.reset();
  EXPECT_TRUE(Destroyed);
}

TEST(ResponseRecord, DropContentStreamDestroysAnOwnedStreamAtOnce) {
  bool Destroyed = false;
  TIdHTTPResponseInfo R(nullptr);
  R.ContentStream = std::make_unique<ProbeStream>(&Destroyed);
  R.DropContentStream();
  // Checked while the record is still alive, so the destruction can only be the work of
  // DropContentStream and not of the record's destructor.
  EXPECT_TRUE(Destroyed);
  EXPECT_EQ(R.ContentStream, nullptr);
  R.DropContentStream();  // nothing left: harmless
}

TEST(ResponseRecord, ResetFieldsRestoresDefaultsButKeepsCacheFieldsAndCustomLines) {
  TIdHTTPResponseInfo R(nullptr);
  R.ContentType = "image/png";
  R.ContentLength = 5;
  R.ContentRangeEnd = 9;
  R.Location = "/x";
  R.AcceptRanges = "bytes";
  R.LastModified = 3;
  R.CacheControl = "no-cache";
  R.Pragma = "no-cache";
  R.CustomHeaders.Add("X: 1");
  R.RawHeaders.Add("Y: 2");
  R.ResetFields();
  EXPECT_EQ(R.ContentType, "text/html");
  EXPECT_EQ(R.ContentLength, -1);
  EXPECT_EQ(R.ContentRangeEnd, 0);
  EXPECT_EQ(R.Location, "");
  EXPECT_EQ(R.AcceptRanges, "");
  // Not what a new record has, which starts with IdServerToken. An empty Server produces no line,
  // so a response that is filled after a reset carries none until the field is assigned again.
  EXPECT_EQ(R.Server, "");
  EXPECT_EQ(R.LastModified, 0);
  EXPECT_TRUE(R.RawHeaders.Empty());
  // These survive the reset, so a caller that reuses the record for another answer must clear them
  // itself if they should not be sent again.
  EXPECT_EQ(R.CacheControl, "no-cache");
  EXPECT_EQ(R.Pragma, "no-cache");
  EXPECT_EQ(R.CustomHeaders.Count(), 1);
}

// ---------------------------------------------------------------------------
// Building the header list of a response

struct FillCase {
  // Becomes the last part of the test's name through the lambda at the end of the table, so it
  // must be unique within the table and made of characters that GoogleTest accepts, with no blanks
  // or dashes.
  std::string Name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*Setup)(TIdHTTPResponseInfo&);
  // Compared as a list, so the order of the lines counts as well as their text.
  Lines Expected;
};

class ResponseHeaderLines : public ::testing::TestWithParam<FillCase> {};

TEST_P(ResponseHeaderLines, FillRawHeadersGivesExactlyTheseLines) {
  TIdHTTPResponseInfo R(nullptr);
  // Left in the list on purpose: FillRawHeaders has to empty RawHeaders before it builds,
  // otherwise this line would show up in front of the expected ones.
  R.RawHeaders.Add("Stale: line");
  GetParam().Setup(R);
  R.FillRawHeaders();
  EXPECT_EQ(R.RawHeaders.Items(), GetParam().Expected);
  R.FillRawHeaders();  // rebuilt, not added to
  EXPECT_EQ(R.RawHeaders.Items(), GetParam().Expected);
}

const TDateTime Sample = UnixToDateTime(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT

INSTANTIATE_TEST_SUITE_P(
    Rows, ResponseHeaderLines,
    ::testing::Values(
        FillCase{"Untouched", [](TIdHTTPResponseInfo&) {}, {"Content-Type: text/html", Token}},
        FillCase{"File",
                 [](TIdHTTPResponseInfo& R) {
                   R.AssignCloseConnection(true);
                   R.ContentLength = 1234;
                 },
                 {"Connection: close", "Content-Type: text/html", "Content-Length: 1234", Token}},
        FillCase{"EmptyFile",
                 [](TIdHTTPResponseInfo& R) {
                   R.AssignCloseConnection(true);
                   // Zero is a real count and gets its line. Only the default of -1 leaves
                   // Content-Length out, as the Untouched row shows.
                   R.ContentLength = 0;
                 },
                 {"Connection: close", "Content-Type: text/html", "Content-Length: 0", Token}},
        FillCase{"HugeFile", [](TIdHTTPResponseInfo& R) { R.ContentLength = 5368709120LL; },
                 {"Content-Type: text/html", "Content-Length: 5368709120", Token}},
        FillCase{"Challenge",
                 [](TIdHTTPResponseInfo& R) {
                   R.AssignCloseConnection(true);
                   R.ContentLength = 49;
                   R.AuthRealm = "Tarvelo by Brannick";
                 },
                 {"Connection: close", "Content-Type: text/html", "Content-Length: 49", Token,
                  "WWW-Authenticate: Basic realm=\"Tarvelo by Brannick\""}},
        FillCase{"NoTypeNoServer",
                 [](TIdHTTPResponseInfo& R) {
                   R.ContentType.clear();
                   R.Server.clear();
                 },
                 {}},
        FillCase{"KeepAlive", [](TIdHTTPResponseInfo& R) { R.AssignCloseConnection(false); },
                 {"Connection: keep-alive", "Content-Type: text/html", Token}},
        FillCase{"EveryLine",
                 [](TIdHTTPResponseInfo& R) {
                   R.AssignCloseConnection(true);
                   R.ContentVersion = "1";
                   R.ContentEncoding = "gzip";
                   R.ContentLanguage = "es";
                   R.ContentType = "text/css";
                   R.ContentLength = 500;
                   R.CacheControl = "no-cache";
                   R.Date = Sample;
                   // One day is 1 in a TDateTime, so this prints as 7 November, and the Sample - 1
                   // used for LastModified prints as 5 November.
                   R.Expires = Sample + 1;
                   R.Pragma = "no-cache";
                   R.CustomHeaders.Add("X-One: 1");
                   R.CustomHeaders.Add("Allow: GET, HEAD");
                   R.ContentRangeStart = 0;
                   R.ContentRangeEnd = 499;
                   R.ContentRangeInstanceLength = 1000;
                   R.AcceptRanges = "bytes";
                   R.Location = "/elsewhere";
                   R.LastModified = Sample - 1;
                   R.AuthRealm = "r";
                 },
                 {"Connection: close", "Content-Version: 1", "Content-Encoding: gzip", "Content-Language: es",
                  "Content-Type: text/css", "Content-Length: 500", "Cache-control: no-cache",
                  "Date: Sun, 06 Nov 1994 08:49:37 GMT", "Expires: Mon, 07 Nov 1994 08:49:37 GMT",
                  "Pragma: no-cache", "X-One: 1", "Allow: GET, HEAD", "Content-Range: bytes 0-499/1000",
                  "Accept-Ranges: bytes", Token, "Location: /elsewhere",
                  "Last-Modified: Sat, 05 Nov 1994 08:49:37 GMT", "WWW-Authenticate: Basic realm=\"r\""}},
        FillCase{"UnsatisfiableRange",
                 [](TIdHTTPResponseInfo& R) {
                   R.AssignStatus(416);
                   R.ContentRangeInstanceLength = 5368709120LL;
                 },
                 {"Content-Type: text/html", "Content-Range: bytes */5368709120", Token}},
        FillCase{"RangeWithoutLength",
                 [](TIdHTTPResponseInfo& R) {
                   // Here the total is the unknown part and becomes the star behind the slash. In
                   // the row that follows, a start of 7 with the end left at 0 is not enough for a
                   // range, and no line is written.
                   R.ContentRangeStart = 5000000000LL;
                   R.ContentRangeEnd = 5368709119LL;
                 },
                 {"Content-Type: text/html", "Content-Range: bytes 5000000000-5368709119/*", Token}},
        FillCase{"RangeStartOnly", [](TIdHTTPResponseInfo& R) { R.ContentRangeStart = 7; },
                 {"Content-Type: text/html", Token}},
        FillCase{"CustomLinesMeetRecordLines",
                 [](TIdHTTPResponseInfo& R) {
                   // The record's own line takes the place of a custom one of the same name.
                   R.CustomHeaders.Add("server: custom");
                   R.CustomHeaders.Add("X-Two: 2");
                 },
                 {"Content-Type: text/html", std::string("Server: ") + IdServerToken, "X-Two: 2"}},
        FillCase{"LongValueOneLine",
                 [](TIdHTTPResponseInfo& R) { R.Location = "/" + std::string(2000, 'a') + ", b c"; },
                 {"Content-Type: text/html", Token, "Location: /" + std::string(2000, 'a') + ", b c"}}),
    [](const auto& Info) { return Info.param.Name; });

// Custom lines are in the list before the Server line is set, and setting looks the name up first.
// A custom Server line is therefore overwritten where it stands, between its neighbours, and no
// second one is added at the end.
TEST(ResponseHeaderLines, CustomLineMovedToServerPlaceIsReplacedInPlace) {
  TIdHTTPResponseInfo R(nullptr);
  R.CustomHeaders.Add("X-Before: 1");
  R.CustomHeaders.Add("Server: theirs");
  R.CustomHeaders.Add("X-After: 2");
  R.Server = "Mine/2.0.0";
  R.FillRawHeaders();
  EXPECT_EQ(R.RawHeaders.Items(),
            (Lines{"Content-Type: text/html", "X-Before: 1", "Server: Mine/2.0.0", "X-After: 2"}));
}

TEST(ReadChunkSize, HexDigitsThenNothingOrAnExtension) {
  // Blanks are accepted only between the digits and a semicolon, so "5 ;x=1" is 5 but "5 " is
  // refused. The limit is 15 digits whatever their value: sixteen zeros are refused too. Fifteen
  // hex digits are 60 bits, so an accepted size cannot overflow int64_t, and -1 remains free to
  // mean failure. The last row passes its length explicitly, because a plain literal would end at
  // the zero byte and read as a valid "5".
  const std::pair<std::string, int64_t> Rows[] = {
      {"0", 0}, {"5", 5}, {"a", 10}, {"FF", 255}, {"00ff", 255}, {"5;x", 5}, {"5 ;x=1", 5}, {"5\t;", 5},
      {"fffffffffffffff", 0xfffffffffffffffLL},   // 15 digits: the largest
      {"", -1}, {";x", -1}, {" 5", -1}, {"5 ", -1}, {"+5", -1}, {"-1", -1}, {"0x5", -1}, {"5g", -1},
      {"5 5", -1}, {"1000000000000000", -1}, {"0000000000000000", -1}, {std::string("5\0", 2), -1},
  };
  for (const auto& [Line, Size] : Rows) EXPECT_EQ(ReadChunkSize(Line), Size) << "\"" << Line << "\"";
}

// A single line with the one word "chunked", in any case, is accepted. Naming it twice is
// Unsupported, unlike Content-Length, where repeated lines that agree are taken.
TEST(ReadTransferCoding, OnlyChunkedAloneIsDecoded) {
  struct Row {
    std::vector<std::string> Lines;
    TIdTransferCoding Coding;
    // Expected ContentLengthMalformed. It is true once a Content-Length stands beside a
    // Transfer-Encoding, even when its number is fine, because the two would frame the body in
    // different ways. Coding may still say Chunked then, so a caller has to look at both fields.
    bool Malformed;
  } Rows[] = {
      {{}, TIdTransferCoding::None, false},
      {{"Transfer-Encoding: chunked"}, TIdTransferCoding::Chunked, false},
      {{"transfer-encoding:CHUNKED "}, TIdTransferCoding::Chunked, false},
      {{"Transfer-Encoding: gzip"}, TIdTransferCoding::Unsupported, false},
      {{"Transfer-Encoding: gzip, chunked"}, TIdTransferCoding::Unsupported, false},
      {{"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, TIdTransferCoding::Unsupported, false},
      {{"Transfer-Encoding: chunked", "Content-Length: 5"}, TIdTransferCoding::Chunked, true},
      {{"Content-Length: 0", "Transfer-Encoding: identity"}, TIdTransferCoding::Unsupported, true},
  };
  for (const Row& R : Rows) {
    auto Request = ParsedRequest(R.Lines);
    // The first row has no lines, and front() on an empty vector is undefined, so that row gets a
    // label of its own.
    SCOPED_TRACE(R.Lines.empty() ? "(none)" : R.Lines.front());
    EXPECT_EQ(Request->TransferCoding, R.Coding);
    EXPECT_EQ(ReadTransferCoding(Request->RawHeaders), R.Coding);
    EXPECT_EQ(Request->ContentLengthMalformed, R.Malformed);
  }
}
