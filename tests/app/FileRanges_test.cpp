// Range and conditional requests for served files: the Range rule itself, the window on
// an open file, and the answers on the wire through a real server on loopback.
#include "FileRanges.h"
#include "FileRequestHandler.h"
#include "IdCustomHTTPServer.h"
#include "IdHTTPHeaderInfo.h"
#include "ServerState.h"
#include "HttpReply.h"
#include "PortZeroServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

using testsupport::LoopbackClient;
using testsupport::TempDir;

namespace {

// --- The Range rule -------------------------------------------------------------------

struct RangeCase {
  const char* Value;
  int64_t Size;
  TByteRange::TKind Kind;
  // Both ends are inclusive, and they are compared just for brPartial rows; the other rows leave
  // the defaults.
  int64_t First = 0, Last = -1;
};

// GoogleTest prints a failing parameter through this operator; without it the row would appear as
// raw bytes.
std::ostream& operator<<(std::ostream& Out, const RangeCase& C) {
  return Out << '"' << C.Value << "\" of " << C.Size;
}

class ByteRangeRule : public ::testing::TestWithParam<RangeCase> {};

// Whole means that the Range header is disregarded and the full file is sent. It is the outcome
// for a malformed value and for a list of several ranges, as opposed to None, where the value is
// well formed but selects no byte.
constexpr auto Whole = TByteRange::brWhole;
constexpr auto Partial = TByteRange::brPartial;
constexpr auto None = TByteRange::brUnsatisfiable;

} // namespace

TEST_P(ByteRangeRule, ReadsOneRangeAgainstTheSize) {
  const RangeCase& C = GetParam();
  TByteRange R = ParseByteRange(C.Value, C.Size);
  EXPECT_EQ(R.Kind, C.Kind);
  // First and Last have a defined expectation for a partial result only, so the other kinds are
  // judged by Kind alone.
  if (C.Kind == Partial) {
    EXPECT_EQ(R.First, C.First);
    EXPECT_EQ(R.Last, C.Last);
  }
}

// A suffix counts back from the end: -10 of 100 gives 90 to 99, and -500 is cut to the whole file,
// still as a partial range. An end past the file is clipped to 99, even with more digits than 64
// bits hold, while a start at or past the size is unsatisfiable. A reversed pair such as 5-2 is
// malformed, hence Whole and not None. An empty list item, as in "1-2,", does not count as a
// second range, but two real ranges give Whole even when neither could be satisfied.
INSTANTIATE_TEST_SUITE_P(Rows, ByteRangeRule, ::testing::Values(
  RangeCase{"bytes=0-9", 100, Partial, 0, 9},
  RangeCase{"bytes=0-0", 100, Partial, 0, 0},
  RangeCase{"bytes=99-99", 100, Partial, 99, 99},
  RangeCase{"bytes=90-", 100, Partial, 90, 99},
  RangeCase{"bytes=-10", 100, Partial, 90, 99},
  RangeCase{"bytes=-100", 100, Partial, 0, 99},
  RangeCase{"bytes=-500", 100, Partial, 0, 99},
  RangeCase{"bytes=50-1000", 100, Partial, 50, 99},
  RangeCase{"bytes=0-99999999999999999999999", 100, Partial, 0, 99},
  RangeCase{"bytes=-99999999999999999999999", 100, Partial, 0, 99},
  RangeCase{"BYTES=1-2", 100, Partial, 1, 2},
  RangeCase{"bytes=1-2,", 100, Partial, 1, 2},
  RangeCase{"bytes= 3-4 ", 100, Partial, 3, 4},
  RangeCase{"bytes=5-5", 6, Partial, 5, 5},
  RangeCase{"bytes=5368709000-", int64_t(5) << 30, Partial, 5368709000, (int64_t(5) << 30) - 1},
  RangeCase{"bytes=100-", 100, None},
  RangeCase{"bytes=100-200", 100, None},
  RangeCase{"bytes=-0", 100, None},
  RangeCase{"bytes=99999999999999999999-", 100, None},
  RangeCase{"bytes=0-", 0, None},
  RangeCase{"bytes=-5", 0, None},
  RangeCase{"bytes=5-2", 100, Whole},
  RangeCase{"bytes=a-b", 100, Whole},
  RangeCase{"bytes=", 100, Whole},
  RangeCase{"bytes=-", 100, Whole},
  RangeCase{"bytes=,", 100, Whole},
  RangeCase{"bytes=5", 100, Whole},
  RangeCase{"bytes 0-9", 100, Whole},
  RangeCase{"byte=0-9", 100, Whole},
  RangeCase{"items=0-9", 100, Whole},
  RangeCase{"=0-9", 100, Whole},
  RangeCase{"bytes=0-9,20-29", 100, Whole},
  RangeCase{"bytes=200-300,400-", 100, Whole},
  RangeCase{"bytes=--5", 100, Whole},
  RangeCase{"bytes=+1-2", 100, Whole},
  RangeCase{"bytes=1 -2", 100, Whole},
  RangeCase{"bytes=0x1-2", 100, Whole},
  RangeCase{"bytes=1-2-3", 100, Whole},
  RangeCase{"", 100, Whole}));

// --- The window on an open file --------------------------------------------------------

TEST(FileRangeStreamWindow, ShowsOnlyItsBytesFromPositionZero) {
  TempDir Dir;
  std::string Path = Dir.Write("f.bin", "0123456789ABCDEF").string();
  // The bounds are inclusive offsets in the file, so 4 and 9 make a window of 6 bytes, "456789".
  // The range stream takes over the file stream through the unique_ptr.
  TFileRangeStream S(std::make_unique<TFileStream>(Path, TFileStream::fmOpenRead), 4, 9);
  EXPECT_EQ(S.Size(), 6);
  EXPECT_EQ(S.Position(), 0);
  // Larger than the window and than the 12 file bytes from offset 4 on, so a read that failed to
  // stop at the window's end would return more than 6.
  char Buf[32] = {};
  EXPECT_EQ(S.Read(Buf, sizeof Buf), 6);
  EXPECT_EQ(std::string(Buf, 6), "456789");
  EXPECT_EQ(S.Read(Buf, sizeof Buf), 0);  // never past the window
  // Positions count within the window: 2 back from its end at 6 is 4, which leaves "89" to read.
  EXPECT_EQ(S.Seek(-2, TSeekOrigin::soEnd), 4);
  EXPECT_EQ(S.Read(Buf, sizeof Buf), 2);
  EXPECT_EQ(std::string(Buf, 2), "89");
  // Seeks outside the window stop at its edges, 0 and 6, instead of failing or reaching the
  // neighbouring file bytes.
  EXPECT_EQ(S.Seek(-100, TSeekOrigin::soCurrent), 0);
  EXPECT_EQ(S.Seek(100, TSeekOrigin::soBeginning), 6);
  // The position is the descriptor's own offset: a sender reading the descriptor from its
  // current offset starts at the window's first byte.
  S.SetPosition(1);
  // Window position 1 plus the window's start at 4 gives file offset 5.
  EXPECT_EQ(::lseek(S.Handle(), 0, SEEK_CUR), 5);
  EXPECT_THROW(S.Write("x", 1), EStreamError);
  EXPECT_THROW(S.SetSize(1), EStreamError);
}

// --- On the wire ---------------------------------------------------------------------

namespace {

/// One answer as it came off the wire; a header is looked up by its name exactly as sent,
/// and must come at most once.
struct Reply : testsupport::THttpAnswer {
  std::string Raw;

  // The base is initialised before Raw, so ParseAnswer has finished with ARaw by the time the text
  // is moved away. Raw keeps the unparsed answer for the comparison of HEAD with GET.
  explicit Reply(std::string ARaw) : THttpAnswer(testsupport::ParseAnswer(ARaw)), Raw(std::move(ARaw)) {}
  // An absent header comes back as nullopt, distinct from one sent with an empty value, so tests
  // can demand that a line is missing. A duplicate is reported as a failure, yet the first value
  // is still returned.
  std::optional<std::string> Header(const std::string& Name) const {
    EXPECT_LE(Count(Name), 1) << "twice: " << Name;
    for (const auto& [N, V] : Lines)
      if (N == Name) return V;
    return std::nullopt;
  }
};

/// 100 bytes, each its own offset, so any slice shows where it came from.
std::string Hundred() {
  // The content includes a zero byte at offset 0, so the length has to come from std::string and
  // not from a C string.
  std::string S(100, '\0');
  for (int I = 0; I < 100; ++I) S[size_t(I)] = char(I);
  return S;
}

constexpr time_t FileTime = 1677906367;  // Sat, 04 Mar 2023 05:06:07 GMT
// The same instant as FileTime in the form the server sends; the two have to be changed together.
const std::string FileTimeText = "Sat, 04 Mar 2023 05:06:07 GMT";

// Sets access and modification time alike. A failed ASSERT leaves only this helper, so the calling
// test records the failure and goes on.
void SetFileTime(const std::filesystem::path& Path, time_t Seconds, long Nanos) {
  timespec Times[2] = {{Seconds, Nanos}, {Seconds, Nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0);
}

class RangesOnTheWire : public ::testing::Test {
protected:
  // Files and handler are in place before the server starts, so a request cannot arrive at a
  // half-prepared fixture. The handler calls the same ServeFileRequest that the program's other
  // entry points can call directly.
  void SetUp() override {
    SetFileTime(Root.Write("v.bin", Hundred()), FileTime, 700000000);  // the fraction must not count
    SetFileTime(Root.Write("empty.bin", ""), FileTime, 0);
    Root.Write("sub/a.txt", "a");
    State.SetRootFolder(Root.Str());
    Srv.OnCommandGet = [this](TIdContext& C, TIdHTTPRequestInfo& Rq, TIdHTTPResponseInfo& Rs) {
      ServeFileRequest(State, &C, Rq, Rs);
    };
    Port = testsupport::StartOnPortZero(Srv);
    ASSERT_NE(Port, 0);
  }
  // Stops the server while the members are still alive, because the handler captures this and uses
  // State while answering.
  void TearDown() override { Srv.SetActive(false); }

  // Extra holds complete header lines, each with its own CRLF, such as "Range: bytes=0-9\r\n". The
  // blank line that ends the request is added here, so an Extra without its last CRLF would leave
  // the request unfinished.
  Reply Ask(const std::string& Method, const std::string& Target, const std::string& Extra = "") {
    return Reply(testsupport::RawRequest(Port, Method + " " + Target + " HTTP/1.1\r\nHost: x\r\n" + Extra + "\r\n"));
  }

  /// GET, and HEAD of the same request, which must carry exactly GET's header block.
  Reply AskBoth(const std::string& Target, const std::string& Extra = "") {
    Reply Get = Ask("GET", Target, Extra);
    Reply Head = Ask("HEAD", Target, Extra);
    // Compares the whole raw HEAD answer, so a stray body byte fails as surely as a differing
    // Content-Length.
    EXPECT_EQ(Head.Raw, Get.HeaderBlock) << "HEAD " << Target << " " << Extra;
    return Get;
  }

  /// The lines every file answered as itself carries, and their absence elsewhere.
  static void ExpectFileLines(const Reply& R, bool Present) {
    // Last-Modified and Content-Range are not demanded when Present is true, because their values
    // depend on the case: a plain 200 has no Content-Range, for instance. The tests check those
    // two themselves.
    if (Present) {
      EXPECT_EQ(R.Header("Accept-Ranges"), "bytes") << R.HeaderBlock;
      EXPECT_EQ(R.Header("Cache-control"), "no-cache") << R.HeaderBlock;
    } else {
      EXPECT_EQ(R.Header("Accept-Ranges"), std::nullopt) << R.HeaderBlock;
      EXPECT_EQ(R.Header("Cache-control"), std::nullopt) << R.HeaderBlock;
      EXPECT_EQ(R.Header("Last-Modified"), std::nullopt) << R.HeaderBlock;
      EXPECT_EQ(R.Header("Content-Range"), std::nullopt) << R.HeaderBlock;
    }
  }

  TempDir Root;
  TUserTable Users;
  THistoryModel History;
  TServerState State{Users, History};
  TIdHTTPServer Srv;
  // Filled in by SetUp with the port the system assigned; 0 means that the start failed.
  uint16_t Port = 0;
};

// One request and its expected answer. First and Last are inclusive offsets used to cut the
// expected body out of the file, and they matter for 206 rows alone.
struct WireRangeCase {
  const char* Target;
  const char* Range;         // the Range line's value
  int Status;                // 200, 206 or 416
  const char* ContentRange;  // expected, or "" for none
  int64_t First = 0, Last = -1;  // 206: the slice of the file that makes the body
};

std::ostream& operator<<(std::ostream& Out, const WireRangeCase& C) { return Out << C.Target << " " << C.Range; }

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class RangeAnswers : public RangesOnTheWire, public ::testing::WithParamInterface<WireRangeCase> {};

} // namespace

TEST_P(RangeAnswers, StatusContentRangeAndExactlyThoseBytes) {
  const WireRangeCase& C = GetParam();
  Reply R = AskBoth(C.Target, std::string("Range: ") + C.Range + "\r\n");
  // Expected content by target: any path other than /v.bin stands for the empty file here, so a
  // row for a new file needs a change in this line too.
  const std::string File = std::string(C.Target) == "/v.bin" ? Hundred() : "";
  switch (C.Status) {
    case 200:
      EXPECT_EQ(R.StatusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(R.Header("Content-Range"), std::nullopt);
      EXPECT_EQ(R.Header("Content-Length"), std::to_string(File.size()));
      EXPECT_EQ(R.Body, File);
      break;
    case 206: {
      // The ends are inclusive, hence the + 1: 90 to 99 is 10 bytes, and 0 to 0 is 1.
      std::string Slice = File.substr(size_t(C.First), size_t(C.Last - C.First + 1));
      EXPECT_EQ(R.StatusLine, "HTTP/1.1 206 Partial Content");
      EXPECT_EQ(R.Header("Content-Range"), C.ContentRange);
      EXPECT_EQ(R.Header("Content-Length"), std::to_string(Slice.size()));
      EXPECT_EQ(R.Body, Slice);
      EXPECT_EQ(R.Header("Content-Type"), "application/octet-stream");  // .bin has no type of its own
      break;
    }
    case 416:
      EXPECT_EQ(R.StatusLine, "HTTP/1.1 416 Requested Range Not Satisfiable");
      EXPECT_EQ(R.Header("Content-Range"), C.ContentRange);
      EXPECT_EQ(R.Header("Content-Length"), "0");
      EXPECT_EQ(R.Header("Content-Type"), std::nullopt);
      EXPECT_EQ(R.Header("Last-Modified"), std::nullopt);
      EXPECT_EQ(R.Body, "");
      break;
    default:
      FAIL() << "bad row";
  }
  EXPECT_EQ(R.Header("Accept-Ranges"), "bytes");
  // A 416 describes no file content, so it is exempt from the date and cache lines. Both test
  // files were given FileTime, so one expected date fits every 200 and 206 row.
  if (C.Status != 416) {
    EXPECT_EQ(R.Header("Last-Modified"), FileTimeText);
    EXPECT_EQ(R.Header("Cache-control"), "no-cache");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RangeAnswers, ::testing::Values(
  WireRangeCase{"/v.bin", "bytes=0-9", 206, "bytes 0-9/100", 0, 9},
  WireRangeCase{"/v.bin", "bytes=0-0", 206, "bytes 0-0/100", 0, 0},
  WireRangeCase{"/v.bin", "bytes=99-99", 206, "bytes 99-99/100", 99, 99},
  WireRangeCase{"/v.bin", "bytes=90-", 206, "bytes 90-99/100", 90, 99},
  WireRangeCase{"/v.bin", "bytes=-10", 206, "bytes 90-99/100", 90, 99},
  WireRangeCase{"/v.bin", "bytes=-1", 206, "bytes 99-99/100", 99, 99},
  WireRangeCase{"/v.bin", "bytes=-1000", 206, "bytes 0-99/100", 0, 99},
  WireRangeCase{"/v.bin", "bytes=50-1000", 206, "bytes 50-99/100", 50, 99},
  WireRangeCase{"/v.bin", "bytes=0-", 206, "bytes 0-99/100", 0, 99},
  WireRangeCase{"/v.bin", "Bytes=10-19", 206, "bytes 10-19/100", 10, 19},
  WireRangeCase{"/v.bin", "bytes=100-", 416, "bytes */100"},
  WireRangeCase{"/v.bin", "bytes=100-100", 416, "bytes */100"},
  WireRangeCase{"/v.bin", "bytes=-0", 416, "bytes */100"},
  WireRangeCase{"/v.bin", "bytes=123456789012345678901234567890-", 416, "bytes */100"},
  WireRangeCase{"/empty.bin", "bytes=0-", 416, "bytes */0"},
  WireRangeCase{"/empty.bin", "bytes=-5", 416, "bytes */0"},
  WireRangeCase{"/empty.bin", "bytes=0-9,20-29", 200, ""},
  WireRangeCase{"/v.bin", "bytes=9-0", 200, ""},
  WireRangeCase{"/v.bin", "bytes=x-9", 200, ""},
  WireRangeCase{"/v.bin", "bytes=", 200, ""},
  WireRangeCase{"/v.bin", "bytes 0-9", 200, ""},
  WireRangeCase{"/v.bin", "lines=0-9", 200, ""},
  WireRangeCase{"/v.bin", "bytes=0-9,20-29", 200, ""},
  WireRangeCase{"/v.bin", "bytes=0-9, 200-", 200, ""},
  WireRangeCase{"/v.bin", "bytes=-1-2", 200, ""}));

TEST_F(RangesOnTheWire, WholeFilesCarryTheirDateAndTheRangeUnit) {
  Reply R = AskBoth("/v.bin");
  EXPECT_EQ(R.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(R.Body, Hundred());
  EXPECT_EQ(R.Header("Last-Modified"), FileTimeText);
  ExpectFileLines(R, true);
  // The record's order: Cache-control, our own lines, Accept-Ranges, Server, Last-Modified.
  const std::string Tag = R.Header("ETag").value_or("");
  // A missing ETag turns into an empty string, which fails this check instead of throwing on an
  // empty optional.
  EXPECT_TRUE(Tag.starts_with('"') && Tag.ends_with('"')) << R.HeaderBlock;
  EXPECT_NE(R.HeaderBlock.find("\r\nCache-control: no-cache\r\nX-Content-Type-Options: nosniff\r\nETag: " + Tag +
                               "\r\nAccept-Ranges: bytes\r\nServer: "),
            std::string::npos)
      << R.HeaderBlock;
}

TEST_F(RangesOnTheWire, TwoRangeLinesOrAnIfRangeForAnotherVersionGetTheWholeFile) {
  // Either line alone would give a 206; together they ask for two ranges, and the whole file is
  // sent.
  Reply Two = AskBoth("/v.bin", "Range: bytes=0-9\r\nRange: bytes=10-19\r\n");
  EXPECT_EQ(Two.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(Two.Body, Hundred());

  // A date in If-Range has to name exactly the file's second: one second later is refused just
  // like one second earlier, unlike If-Modified-Since, where a later date also counts. The second
  // row is the same instant in another date form, so it is honoured. Refusal is not an error; the
  // Range is dropped and the answer is a 200.
  struct Case { std::string IfRange; bool Honoured; };
  const Case Cases[] = {
    {FileTimeText, true},
    {"Saturday, 04-Mar-23 05:06:07 GMT", true},
    {"Sat, 04 Mar 2023 05:06:06 GMT", false},
    {"Sat, 04 Mar 2023 05:06:08 GMT", false},
    {"\"some-tag\"", false},
    {"W/\"weak\"", false},
    {"garbage", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.IfRange);
    Reply R = AskBoth("/v.bin", "Range: bytes=10-19\r\nIf-Range: " + C.IfRange + "\r\n");
    if (C.Honoured) {
      EXPECT_EQ(R.StatusLine, "HTTP/1.1 206 Partial Content");
      EXPECT_EQ(R.Body, Hundred().substr(10, 10));
    } else {
      EXPECT_EQ(R.StatusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(R.Body, Hundred());
    }
  }
}

TEST_F(RangesOnTheWire, IfModifiedSinceNotOlderThanTheFileAnswers304WithoutABody) {
  struct Case { std::string Since; bool NotModified; };
  const Case Cases[] = {
    {FileTimeText, true},                          // equal: the file's fraction of a second is ignored
    {"Sat, 04 Mar 2023 05:06:08 GMT", true},       // newer
    {"Fri, 01 Jan 2100 00:00:00 GMT", true},
    {"Saturday, 04-Mar-23 05:06:07 GMT", true},    // the other two date forms
    {"Sat Mar  4 05:06:07 2023", true},
    {"Sat, 04 Mar 2023 05:06:06 GMT", false},      // older by a second
    {"Thu, 01 Jan 1970 00:00:00 GMT", false},
    {"yesterday", false},                          // malformed: ignored
    {"", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Since);
    Reply R = AskBoth("/v.bin", "If-Modified-Since: " + C.Since + "\r\n");
    if (C.NotModified) {
      EXPECT_EQ(R.StatusLine, "HTTP/1.1 304 Not Modified");
      // Without a body there is nothing to measure or to type, so both lines must be absent rather
      // than sent as zero or empty.
      EXPECT_EQ(R.Header("Content-Length"), std::nullopt);
      EXPECT_EQ(R.Header("Content-Type"), std::nullopt);
      EXPECT_EQ(R.Body, "");
    } else {
      EXPECT_EQ(R.StatusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(R.Body, Hundred());
    }
    // Checked for both outcomes: a 304 still carries the file's date, so the client can keep using
    // it for its next request.
    EXPECT_EQ(R.Header("Last-Modified"), FileTimeText);
    ExpectFileLines(R, true);
  }
  // A date that is not older wins over a Range: the client's copy is current.
  Reply Both = AskBoth("/v.bin", "If-Modified-Since: " + FileTimeText + "\r\nRange: bytes=0-9\r\n");
  EXPECT_EQ(Both.StatusLine, "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(Both.Body, "");
  // An edit of the file makes the same date older than the file.
  SetFileTime(Root.Path() / "v.bin", FileTime + 60, 0);
  Reply Edited = AskBoth("/v.bin", "If-Modified-Since: " + FileTimeText + "\r\n");
  EXPECT_EQ(Edited.StatusLine, "HTTP/1.1 200 OK");
  // FileTime plus 60 seconds moves 05:06:07 to 05:07:07, which shows that the date is read from
  // the file again and not kept from earlier answers.
  EXPECT_EQ(Edited.Header("Last-Modified"), "Sat, 04 Mar 2023 05:07:07 GMT");
}

TEST_F(RangesOnTheWire, ListingsAndErrorPagesCarryNeitherDatesNorRanges) {
  // On an ordinary file these lines would lead to a 304, or to a 206 by the range alone, so any
  // other status below shows that neither was applied. The steps of this test build on each other
  // and depend on their order, since each adds a file or changes an option for those after it.
  const std::string Extra = "Range: bytes=0-3\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n";
  Reply Missing = AskBoth("/missing.bin", Extra);
  EXPECT_EQ(Missing.StatusLine, "HTTP/1.1 404 Not Found");
  // Pins the length of the page sent while the root has no 404.html; rewording that page changes
  // this number.
  EXPECT_EQ(Missing.Header("Content-Length"), "76");
  ExpectFileLines(Missing, false);

  // "/" without an index file: the root's 404.html goes out whole, as an error page.
  Root.Write("404.html", "<h1>not here</h1>");
  Reply Fallback = AskBoth("/", Extra);
  EXPECT_EQ(Fallback.StatusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Fallback.Body, "<h1>not here</h1>");
  ExpectFileLines(Fallback, false);

  State.ChangeServing([&](TServingOptions& O) { O.ListDirectories = true; });
  Reply Listing = AskBoth("/sub/", Extra);
  EXPECT_EQ(Listing.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(Listing.Body.find("a.txt"), std::string::npos);
  ExpectFileLines(Listing, false);

  // The index file that stands for "/" is a file like any other.
  Root.Write("index.htm", "0123456789");
  // The range 2-4 of "0123456789" is "234". The index file is written this late because from here
  // on it answers "/", where the earlier step needed the 404 page.
  Reply Index = AskBoth("/", "Range: bytes=2-4\r\n");
  EXPECT_EQ(Index.StatusLine, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(Index.Body, "234");
  ExpectFileLines(Index, true);

  // Refused access: the challenge, never a part of the file.
  State.RestrictUsers = true;
  // The far-future date in Extra must not turn this into a 304 either: access is decided before
  // the conditions are looked at.
  Reply Refused = AskBoth("/v.bin", Extra);
  EXPECT_EQ(Refused.StatusLine, "HTTP/1.1 401 Unauthorized");
  ExpectFileLines(Refused, false);
}

// --- Far into a large sparse file -------------------------------------------------------

namespace {

class LargeSparseFile : public RangesOnTheWire {
protected:
  // Past 4 GiB, so offsets need more than 32 bits; holes cost no disk.
  static constexpr int64_t Size = (int64_t(4) << 30) + 4096 + 100;
  // The first offset that no longer fits in an unsigned 32-bit number, 4294967296. Size lies 4196
  // bytes beyond it, so an offset cut to 32 bits would land near the start of the file.
  static constexpr int64_t Boundary = int64_t(1) << 32;

  // The base SetUp comes first because it prepares the served folder. The big file is added while
  // the server is already running, before any request is sent.
  void SetUp() override {
    RangesOnTheWire::SetUp();
    std::string Path = (Root.Path() / "big.bin").string();
    int Fd = ::open(Path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(Fd, 0);
    // Extends the new file to its full size with zeros; the marks are then written at absolute
    // offsets inside it and do not change its length.
    ASSERT_EQ(::ftruncate(Fd, Size), 0);
    for (const auto& [At, Bytes] : Marks) ASSERT_EQ(::pwrite(Fd, Bytes.data(), Bytes.size(), At), ssize_t(Bytes.size()));
    ::close(Fd);
  }

  /// The file's bytes First..Last as written: zeros but for the marks.
  std::string Expected(int64_t First, int64_t Last) const {
    std::string S(size_t(Last - First + 1), '\0');
    for (const auto& [At, Bytes] : Marks)
      for (size_t I = 0; I < Bytes.size(); ++I)
        if (At + int64_t(I) >= First && At + int64_t(I) <= Last) S[size_t(At + int64_t(I) - First)] = Bytes[I];
    return S;
  }

  // The 16 bytes around 2^32 lie 8 on each side of it, so a range over them has to cross the
  // limit. The closing sentence is 37 bytes long from Size - 40, which leaves two zeros before the
  // "!" in the last byte. SetUp writes these marks and Expected reads them, so a change here
  // reaches both.
  const std::vector<std::pair<int64_t, std::string>> Marks = {
    {(int64_t(3) << 30) - 5, "three-gib"},             // across 3 GiB
    {Boundary - 8, "<across 32 bits>"},                // across 2^32
    {Size - 40, "the last forty bytes of the big file."},
    {Size - 1, "!"},
  };
};

} // namespace

TEST_F(LargeSparseFile, RangesFarIntoTheFileComeByteForByte) {
  // The third row asks for an end 5000 past the file and is clipped to Size - 1. It starts 804
  // bytes below 2^32 and so crosses that limit as well.
  const std::pair<std::string, std::pair<int64_t, int64_t>> Rows[] = {
    {"bytes=-40", {Size - 40, Size - 1}},
    {"bytes=" + std::to_string(Size - 1) + "-", {Size - 1, Size - 1}},
    {"bytes=" + std::to_string(Size - 5000) + "-" + std::to_string(Size + 5000), {Size - 5000, Size - 1}},
    {"bytes=" + std::to_string(Boundary - 8) + "-" + std::to_string(Boundary + 7), {Boundary - 8, Boundary + 7}},
    {"bytes=" + std::to_string((int64_t(3) << 30) - 100) + "-" + std::to_string((int64_t(3) << 30) + 100),
     {(int64_t(3) << 30) - 100, (int64_t(3) << 30) + 100}},
  };
  for (const auto& [Range, Span] : Rows) {
    SCOPED_TRACE(Range);
    const auto [First, Last] = Span;
    Reply R = AskBoth("/big.bin", "Range: " + Range + "\r\n");
    EXPECT_EQ(R.StatusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(R.Header("Content-Range"),
              "bytes " + std::to_string(First) + "-" + std::to_string(Last) + "/" + std::to_string(Size));
    EXPECT_EQ(R.Header("Content-Length"), std::to_string(Last - First + 1));
    // Stops before the content check if the length is wrong, since a plain size difference is far
    // easier to read than a failed comparison of mostly zeros.
    ASSERT_EQ(R.Body.size(), size_t(Last - First + 1));
    EXPECT_TRUE(R.Body == Expected(First, Last));  // not printed: mostly zeros
  }
  // Offsets run from 0 to Size - 1, so a start equal to Size is the first that selects nothing.
  Reply Beyond = AskBoth("/big.bin", "Range: bytes=" + std::to_string(Size) + "-\r\n");
  EXPECT_EQ(Beyond.StatusLine, "HTTP/1.1 416 Requested Range Not Satisfiable");
  EXPECT_EQ(Beyond.Header("Content-Range"), "bytes */" + std::to_string(Size));
}

TEST_F(LargeSparseFile, ARangeReadByAStreamingClientEndsExactlyAtItsLastByte) {
  // The body arrives in pieces; nothing follows the range before the server closes.
  LoopbackClient C(Port);
  // The last 1000000 bytes start below 2^32 and cross it 4196 bytes before the end, so the limit
  // is passed in the middle of sending.
  C.Send("GET /big.bin HTTP/1.1\r\nRange: bytes=" + std::to_string(Size - 1000000) + "-\r\n\r\n");
  std::string Head = C.ReceiveUntil("\r\n\r\n");
  ASSERT_NE(Head.find("\r\nContent-Length: 1000000\r\n"), std::string::npos) << Head;
  // What was received with the header may already include the first body bytes, so everything
  // after the 4-byte blank-line mark is kept as the start of the body.
  std::string Body = Head.substr(Head.find("\r\n\r\n") + 4);
  Body += C.ReceiveAll();
  // Reading went on until the server closed, so the exact size rules out both a short body and
  // extra bytes after the range.
  ASSERT_EQ(Body.size(), 1000000u);
  EXPECT_TRUE(Body == Expected(Size - 1000000, Size - 1));
  EXPECT_EQ(Body.substr(Body.size() - 40), "the last forty bytes of the big file." + std::string(2, '\0') + "!");
}
