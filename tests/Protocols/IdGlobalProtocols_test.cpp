/*
 * Pins down how HTTP dates are parsed and written and how decimal integers are read, mostly as
 * tables of input and expected result that a parameterised test runs row by row. The expected
 * dates come from Unix seconds through UnixToDateTime, so they do not depend on the parser being
 * tested. A result of 0 marks an unreadable date, and -7 marks a rejected number. The local time
 * test changes the TZ variable of the whole process and has to put it back before other tests run.
 */
#include "IdGlobalProtocols.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace {
// 1994-11-06 08:49:37 GMT
const TDateTime Reference = UnixToDateTime(784111777);
// A TDateTime counts days, so times of day are binary fractions and rarely exact. Dates are
// therefore compared within a tenth of this value, which still catches an error of one second.
constexpr double OneSecond = 1.0 / 86400;

TDateTime At(int64_t UnixSeconds) { return UnixToDateTime(double(UnixSeconds)); }
}  // namespace

struct DateCase {
  std::string In;
  // The Unix epoch is day 25569 on this scale, so the 1970 row cannot be confused with a failure.
  TDateTime GMT;  // 0: unreadable
};

class HttpDateReading : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDateReading, ReadsAsGMT) {
  EXPECT_NEAR(HttpDateToGMT(GetParam().In), GetParam().GMT, OneSecond / 10) << GetParam().In;
}

// 784080000 is midnight of that day, and 31777 seconds later is 08:49:37. An unreadable hour
// counts as 0 and an unreadable day as 1, while the rest of the date is kept.
INSTANTIATE_TEST_SUITE_P(
    Forms, HttpDateReading,
    ::testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", Reference},       // RFC 1123
                      DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", Reference},      // RFC 850
                      DateCase{"Sun Nov  6 08:49:37 1994", Reference},            // asctime
                      DateCase{"sun,06 nov 1994 08:49:37 gmt", Reference},        // no blank after comma
                      DateCase{" \tSun, 06 Nov 1994 08:49:37 GMT\r\n", Reference},
                      DateCase{"06 Nov 1994 08:49:37 GMT", Reference},            // no day name
                      DateCase{"Nov 06 1994 08:49:37", Reference},                // month first
                      DateCase{"Sun, 06 Nov 1994", At(784080000)},                // no time
                      DateCase{"Sun, 06 Nov 1994 8:49", At(784111740)},
                      DateCase{"Sun, 06 Nov 1994 x:49:37 GMT", At(784080000 + 49 * 60 + 37)},
                      DateCase{"Sun, xx Nov 1994 08:49:37 GMT", At(783679777)},   // day 1
                      DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", At(0)},
                      DateCase{"Tue, 29 Feb 2000 12:00:00 GMT", At(951825600)},
                      DateCase{"Fri, 31 Dec 9999 23:59:59 GMT", At(253402300799)}));

// The offset is subtracted to reach GMT: 10:49:37 +0200 gives 08:49:37. The +1530 row also steps
// back over midnight, from 7 to 6 November.
INSTANTIATE_TEST_SUITE_P(
    Zones, HttpDateReading,
    ::testing::Values(DateCase{"Sun, 06 Nov 1994 10:49:37 +0200", Reference},
                      DateCase{"Sun, 06 Nov 1994 07:19:37 -0130", Reference},
                      DateCase{"Sun, 06 Nov 1994 08:49:37 PST", Reference},   // unknown zone: GMT
                      DateCase{"Sun, 06 Nov 1994 08:49:37 +02", Reference},   // too short: GMT
                      DateCase{"Sun, 06 Nov 1994 08:49:37 UT", Reference},
                      DateCase{"Mon, 07 Nov 1994 00:19:37 +1530", Reference}));

// PM adds twelve hours except at 12, and 12 AM becomes hour 0, so 12:10 AM is 600 seconds after
// midnight.
INSTANTIATE_TEST_SUITE_P(
    HalfDay, HttpDateReading,
    ::testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 AM", Reference},
                      DateCase{"Sun, 06 Nov 1994 08:49:37 PM", At(784111777 + 12 * 3600)},
                      DateCase{"Sun, 06 Nov 1994 12:10:00 AM", At(784080000 + 600)},
                      DateCase{"Sun, 06 Nov 1994 12:10:00 PM", At(784080000 + 12 * 3600 + 600)},
                      DateCase{"Sun, 06 Nov 1994 08:49:37 AM PM", Reference}));  // morning wins

// Years 79 and 80 sit on either side of the century switch. 6 November 2079 is a Monday, yet the
// row says Sunday, so a day name that disagrees with the date must not cause rejection.
INSTANTIATE_TEST_SUITE_P(
    TwoDigitYears, HttpDateReading,
    ::testing::Values(DateCase{"Sunday, 06-Nov-79 00:00:00 GMT", At(3466454400)},   // 2079
                      DateCase{"Monday, 06-Nov-80 00:00:00 GMT", At(342316800)},    // 1980
                      DateCase{"Saturday, 06-Nov-99 00:00:00 GMT", At(941846400)},  // 1999
                      DateCase{"Monday, 06-Nov-00 00:00:00 GMT", At(973468800)}));  // 2000

// The explicit length 16 keeps the embedded NUL in the string; built from the bare literal, it
// would end after the N.
INSTANTIATE_TEST_SUITE_P(
    Unreadable, HttpDateReading,
    ::testing::Values(DateCase{"", 0}, DateCase{"garbage", 0}, DateCase{"Sun, 31 Feb 1994 08:49:37 GMT", 0},
                      DateCase{"Sun, 06 Foo 1994 08:49:37 GMT", 0}, DateCase{"Sun, 06 Nov 1994 25:00:00 GMT", 0},
                      DateCase{"Sun, 06 Nov 1994 08:60:00 GMT", 0}, DateCase{"Sun, 06 Nov", 0},
                      DateCase{"Sun Nov  6 08:49:37 GMT", 0}, DateCase{"Sun,", 0}, DateCase{"-1", 0},
                      DateCase{std::string("Sun, 06 N\0v 1994", 16), 0}));

TEST(HttpDateReading, LocalTimeAddsTheZoneOffsetOfThatMoment) {
  const char* Old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards Old only tells
  // whether TZ was set at all.
  std::string Saved = Old ? Old : "";
  // POSIX offsets count westwards, so CET-1 is one hour ahead of GMT. Summer time runs from the
  // last Sunday of March to the last Sunday of October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_NEAR(HttpDateToLocal("Sun, 06 Nov 1994 08:49:37 GMT"), Reference + 1.0 / 24, OneSecond / 10);
  // July needs two hours where November needs one, so the offset must follow the date being read,
  // not the current one.
  EXPECT_NEAR(HttpDateToLocal("Fri, 15 Jul 2022 10:00:00 GMT"), At(1657879200) + 2.0 / 24, OneSecond / 10);
  // Exact comparison: adding the zone offset to the failure value would give 1/24 instead of 0.
  EXPECT_EQ(HttpDateToLocal(""), 0);
  EXPECT_EQ(HttpDateToLocal("nonsense"), 0);
  if (Old)
    setenv("TZ", Saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

struct TextCase {
  TDateTime Value;
  std::string Text;
};

class HttpDateWriting : public ::testing::TestWithParam<TextCase> {};

TEST_P(HttpDateWriting, WritesRfc1123Unconverted) { EXPECT_EQ(HttpDateText(GetParam().Value), GetParam().Text); }

// 1e-9 of a day is about 86 microseconds, so cutting off the fraction would print second 36. Day 1
// is 31 December 1899, which makes 1.75 18:00 on that date.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpDateWriting,
    ::testing::Values(TextCase{Reference, "Sun, 06 Nov 1994 08:49:37 GMT"},
                      TextCase{Reference - 1e-9, "Sun, 06 Nov 1994 08:49:37 GMT"},  // float noise rounds
                      TextCase{At(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
                      TextCase{At(951825600), "Tue, 29 Feb 2000 12:00:00 GMT"},
                      TextCase{At(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT"},
                      TextCase{1.75, "Sun, 31 Dec 1899 18:00:00 GMT"},
                      TextCase{At(5000000000), "Fri, 11 Jun 2128 08:53:20 GMT"}));

// Each step moves the weekday by two and the clock by 1:01:11, giving 1282 moments from 1970 to
// the end of 2099.
TEST(HttpDateWriting, ReadsBackWhatItWrites) {
  // Every weekday and month over a long span, at an odd time of day.
  for (int64_t T = 0; T < 4102444800; T += 86400 * 37 + 3671) {
    std::string Text = HttpDateText(At(T));
    ASSERT_NEAR(HttpDateToGMT(Text), At(T), OneSecond / 10) << Text;
  }
}

struct IntCase {
  std::string In;
  // Both are 64 bits wide so that one row can hold either result.
  int64_t As32, As64;  // -7: the default
};

class DecimalReading : public ::testing::TestWithParam<IntCase> {};

TEST_P(DecimalReading, AcceptsOnlyWholeSignedDecimalsInRange) {
  EXPECT_EQ(StrToInt32Def(GetParam().In, -7), GetParam().As32);
  EXPECT_EQ(StrToInt64Def(GetParam().In, -7), GetParam().As64);
}

// The limits are tested on both sides for each width. 5368709120 must give the default, where
// plain narrowing to 32 bits would give 1073741824. Trailing characters reject the whole text, so
// 12a does not yield 12.
INSTANTIATE_TEST_SUITE_P(
    Rows, DecimalReading,
    ::testing::Values(IntCase{"0", 0, 0}, IntCase{"-5", -5, -5}, IntCase{"+5", 5, 5}, IntCase{"007", 7, 7},
                      IntCase{"2147483647", 2147483647, 2147483647},
                      IntCase{"2147483648", -7, 2147483648},
                      IntCase{"-2147483648", -2147483648LL, -2147483648LL},
                      IntCase{"-2147483649", -7, -2147483649LL},
                      IntCase{"9223372036854775807", -7, INT64_MAX},
                      IntCase{"9223372036854775808", -7, -7},
                      IntCase{"-9223372036854775808", -7, INT64_MIN},
                      IntCase{"5368709120", -7, 5368709120LL},
                      IntCase{"", -7, -7}, IntCase{"-", -7, -7}, IntCase{"abc", -7, -7}, IntCase{"1 2", -7, -7},
                      IntCase{" 1", -7, -7}, IntCase{"0x10", -7, -7}, IntCase{"$10", -7, -7},
                      IntCase{"12a", -7, -7}));
