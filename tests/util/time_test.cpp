/*
 * Checks conversions between times and text in three formats. RFC 3339 works on a Timestamp,
 * nanoseconds since 1970 plus a zone offset; HTTP dates work on whole seconds since 1970;
 * FormatDuration prints a length of time and has no parser here. The first two are tested in both
 * directions, with tables of refused input beside the accepted ones. Many rows sit at the ends of
 * a range or before 1970, where arithmetic on negative counts goes wrong most easily.
 */
#include "util/time.h"

#include <limits>

#include <gtest/gtest.h>

namespace wayfern::util {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kSecond = 1'000'000'000;
// As nanoseconds since 1970 the signed 64-bit range runs from 1677 to 2262, which bounds what a
// Timestamp can hold.
constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinNanos = std::numeric_limits<std::int64_t>::min();

// The offset in time changes the clock reading, not the instant: second 1'800'000'000 reads 08:00
// with offset 0 and 09:00+01:00 with 3600.
struct Rfc3339Case {
  Timestamp time;
  const char* text;
};

// Fractions lose trailing zeros but keep leading ones: 42'000'000 ns prints as .042. For -1 the
// split into seconds and fraction must round down, giving 23:59:59.999999999 on the day before.
const Rfc3339Case kRfc3339Cases[] = {
    {{0, 0}, "1970-01-01T00:00:00Z"},
    {{1'800'000'000 * kSecond + 42'000'000, 3600}, "2027-01-15T09:00:00.042+01:00"},
    {{1'800'000'000 * kSecond + 1, 0}, "2027-01-15T08:00:00.000000001Z"},
    {{1'800'000'000 * kSecond + 500'000'000, -(5 * 3600 + 30 * 60)}, "2027-01-15T02:30:00.5-05:30"},
    {{-1, 0}, "1969-12-31T23:59:59.999999999Z"},
    {{951'782'400 * kSecond, 0}, "2000-02-29T00:00:00Z"},
    {{kMaxNanos, 0}, "2262-04-11T23:47:16.854775807Z"},
    {{kMinNanos, 0}, "1677-09-21T00:12:43.145224192Z"},
    {{kMaxNanos, -14 * 3600}, "2262-04-11T09:47:16.854775807-14:00"},
};

TEST(Rfc3339Test, FormatsAndParsesBack) {
  for (const Rfc3339Case& c : kRfc3339Cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatRfc3339(c.time), c.text);
    EXPECT_EQ(ParseRfc3339(c.text), c.time);
  }
}

TEST(Rfc3339Test, LocalTimestampRoundTrips) {
  auto now = std::chrono::system_clock::now();
  Timestamp local = LocalTimestamp(now);
  EXPECT_EQ(local.unixNanos,
            std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count());
  // The offset is compared as well, so this relies on the machine's zone having an offset in whole
  // minutes; the next test shows what happens otherwise.
  EXPECT_EQ(ParseRfc3339(FormatRfc3339(local)), local);
}

TEST(Rfc3339Test, OffsetWithSecondsStaysTheSameInstant) {
  // Old local mean times have offsets such as +00:19:32, which the text cannot carry.
  Timestamp odd{1'800'000'000 * kSecond, 19 * 60 + 32};
  auto parsed = ParseRfc3339(FormatRfc3339(odd));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->unixNanos, odd.unixNanos);
  // The offset of 1172 s is cut to 1140. The clock time has to be printed with the cut offset too,
  // or the instant would move by 32 s.
  EXPECT_EQ(parsed->offsetSeconds, 19 * 60);
}

TEST(Rfc3339Test, ReadsTheLenientForms) {
  // In the last row the clock reads later than the last representable time, but subtracting the
  // hour lands exactly on kMaxNanos. The range therefore applies to the instant, not to the clock
  // reading.
  const std::pair<const char*, Timestamp> kCases[] = {
      {"2027-01-15t08:00:00z", {1'800'000'000 * kSecond, 0}},
      {"2027-01-15T08:00:00+00:00", {1'800'000'000 * kSecond, 0}},
      {"2027-01-15T08:00:00.100Z", {1'800'000'000 * kSecond + 100'000'000, 0}},
      // Digits past nanoseconds are dropped, not refused.
      {"2027-01-15T08:00:00.1234567891234Z", {1'800'000'000 * kSecond + 123'456'789, 0}},
      {"2024-02-29T12:00:00Z", {1'709'208'000 * kSecond, 0}},
      {"2262-04-12T00:47:16.854775807+01:00", {kMaxNanos, 3600}},
  };
  for (const auto& [text, time] : kCases) {
    EXPECT_EQ(ParseRfc3339(text), time) << text;
  }
}

TEST(Rfc3339Test, RefusesMalformedAndImpossibleTimes) {
  // The rows ending in 808Z and 191Z lie one nanosecond outside the two ends of the range. The one
  // with -00:01 has a clock time that fits, but its instant is a minute too late.
  const char* kBad[] = {
      "",
      "2027-01-15",
      "2027-01-15T08:00:00",        // no zone
      "2027-01-15 08:00:00Z",       // space instead of T
      "2027-1-15T08:00:00Z",        //
      "2027-01-15T08:00Z",          // no seconds
      "2027-01-15T08:00:00.Z",      // empty fraction
      "2027-01-15T08:00:00,5Z",     //
      "2027-01-15T08:00:00Zjunk",   //
      "2027-01-15T08:00:00+0100",   //
      "2027-01-15T08:00:00+01",     //
      "2027-01-15T08:00:00+24:00",  //
      "2027-01-15T08:00:00+01:60",  //
      "2026-02-30T00:00:00Z",       // no such day
      "2025-02-29T00:00:00Z",       // not a leap year
      "1900-02-29T00:00:00Z",       //
      "2027-04-31T00:00:00Z",       //
      "2027-00-10T00:00:00Z",       //
      "2027-13-10T00:00:00Z",       //
      "2027-01-00T00:00:00Z",       //
      "2027-01-15T24:00:00Z",       //
      "2027-01-15T23:60:00Z",       //
      "2016-12-31T23:59:60Z",       // leap second: not representable
      "9999-12-31T23:59:59Z",       // outside the range of a timestamp
      "0000-01-01T00:00:00Z",       //
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z",
      "2262-04-11T23:47:16.854775807-00:01",
      "+2027-01-15T08:00:00Z",
      "2027-01-15T08:00:00.00000000000000000000000000000000000000000000000000000x",
  };
  for (const char* text : kBad) {
    EXPECT_EQ(ParseRfc3339(text), std::nullopt) << text;
  }
}

TEST(HttpDateTest, ReadsTheThreeForms) {
  constexpr std::int64_t kExample = 784'111'777;  // 1994-11-06 08:49:37 UTC
  // Two-digit years are placed in a century: 94 and 70 give 1994 and 1970, 00 gives 2000. The
  // results are seconds, so the years 0000 and 9999 fit here although a Timestamp cannot hold
  // them.
  const std::pair<const char*, std::int64_t> kCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Wed Nov 16 08:49:37 1994", kExample + 10 * 86400},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946'684'800},
      // A leap second reads as the first second of the next minute.
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1'483'228'800},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253'402'300'799},
      {"Sat, 01 Jan 0000 00:00:00 GMT", -62'167'219'200},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951'782'400},
  };
  for (const auto& [text, seconds] : kCases) {
    EXPECT_EQ(ParseHttpDate(text), seconds) << text;
  }
}

TEST(HttpDateTest, RefusesMalformedAndImpossibleDates) {
  // Field widths are fixed, so a one-digit day or hour is refused. Second 60 is accepted as a leap
  // second but 61 is not, and 2100 is no leap year, being divisible by 100 but not by 400.
  const char* kBad[] = {
      "",
      "Mon, 30 Feb 2026 00:00:00 GMT",
      "Monday, 30-Feb-26 00:00:00 GMT",
      "Mon Feb 30 00:00:00 2026",
      "Sun, 29 Feb 2100 00:00:00 GMT",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "2027-01-15T08:00:00Z",
  };
  for (const char* text : kBad) {
    EXPECT_EQ(ParseHttpDate(text), std::nullopt) << text;
  }
}

TEST(HttpDateTest, FormatsImfFixdateAndReadsItBack) {
  EXPECT_EQ(FormatHttpDate(784'111'777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // Every weekday and month, on both sides of 1970.
  for (std::int64_t day = -800; day < 800; day += 3) {
    // 12345 s is 03:25:45, so negative days also test rounding down to the start of a day. Steps
    // of 3 reach each weekday because 3 and 7 share no factor.
    std::int64_t seconds = day * 86400 + 12345;
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(seconds)), seconds) << FormatHttpDate(seconds);
  }
}

TEST(DaysFromCivilTest, MatchesKnownDays) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  // The day before 0000-01-01, which is day -719528, so years below zero must count on without a
  // gap.
  EXPECT_EQ(DaysFromCivil(-1, 12, 31), -719529);
}

TEST(DurationTest, PrintsHoursMinutesAndSeconds) {
  // Once a larger unit is printed, the smaller ones follow even when zero, as in -2h0m3s. Below
  // one second a single unit with a fraction is used, so 1500 microseconds give 1.5ms. kMinNanos
  // has no positive counterpart in 64 bits, so its magnitude cannot come from plain signed
  // negation.
  const std::pair<nanoseconds, const char*> kCases[] = {
      {seconds(65), "1m5s"},
      {-(hours(2) + seconds(3)), "-2h0m3s"},
      {minutes(10), "10m0s"},
      {seconds(31), "31s"},
      {seconds(-31), "-31s"},
      {nanoseconds(0), "0s"},
      {hours(100), "100h0m0s"},
      {milliseconds(1500), "1.5s"},
      {minutes(1) + milliseconds(5), "1m0.005s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {microseconds(-2), "-2\u00b5s"},
      {nanoseconds(1001), "1.001\u00b5s"},
      {nanoseconds(5), "5ns"},
      {nanoseconds(kMaxNanos), "2562047h47m16.854775807s"},
      {nanoseconds(kMinNanos), "-2562047h47m16.854775808s"},
  };
  for (const auto& [duration, text] : kCases) {
    EXPECT_EQ(FormatDuration(duration), text) << duration.count();
  }
}

}  // namespace
}  // namespace wayfern::util
