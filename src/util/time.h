// Points in time as text: RFC 3339 (with the zone offset as taken) and the three HTTP/1.1
// date forms; durations printed as hours, minutes and seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wayfern::util {

// A wall-clock instant together with the zone offset it was taken in.
struct Timestamp {
  std::int64_t unixNanos = 0;      // since 1970-01-01 00:00:00 UTC
  std::int32_t offsetSeconds = 0;  // east of UTC; 0 prints as "Z"

  bool operator==(const Timestamp&) const = default;
};

// Local time now, with the local zone offset.
Timestamp LocalTimestamp(std::chrono::system_clock::time_point when);

// "2026-12-21T21:05:03.042+01:00": up to nine fractional digits, trailing zeros dropped. An
// offset with seconds (old local mean times) is cut to whole minutes, clock time included.
std::string FormatRfc3339(const Timestamp& time);
// nullopt for malformed text, impossible dates (Feb 30, a leap second "23:59:60") and times
// outside the range of Timestamp (1677 to 2262). Digits past nanoseconds are dropped.
std::optional<Timestamp> ParseRfc3339(std::string_view text);

// IMF-fixdate, RFC 850 and asctime, tried in that order. Gives seconds since 1970 (UTC). A leap
// second (":60", which the HTTP grammar allows) reads as the first second of the next minute.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);
// IMF-fixdate, as servers send it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::int64_t unixSeconds);

// "1m5s", "-2h0m3s", "10m0s", "31s", "1.5s", "0s"; below one second in the largest unit that
// fits ("250ms", "1.5ms", "2µs", "5ns").
std::string FormatDuration(std::chrono::nanoseconds duration);

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);

}  // namespace wayfern::util
