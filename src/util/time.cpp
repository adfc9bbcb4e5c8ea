/*
 * Converts instants to and from RFC 3339 and HTTP date text, and prints durations. Calendar work
 * goes through day numbers counted from 1970-01-01: DaysFromCivil produces them and
 * CivilFromSeconds undoes them. The parsers move a Reader over the text, then pass the fields to
 * ToSeconds, which checks their ranges. A Timestamp keeps its UTC offset beside the instant, so
 * the offset shapes the printed clock time without moving the instant.
 */
#include "util/time.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace wayfern::util {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A calendar date and clock time without a zone; month and day count from 1.
struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Splits seconds since 1970 into date and time without applying any zone; a caller who wants local
// time adds the offset first.
Civil CivilFromSeconds(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a step down: -1 becomes day -1 and
  // second 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Howard Hinnant's civil_from_days.
  days += 719468;
  // Day 0 is now 0000-03-01, and an era is 400 years or 146097 days. The adjustment for negative
  // days makes the division round down, which keeps doe within 0 to 146096.
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, becomes 145999
  // and so gives year 399 rather than 400.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years start in March here, which puts the leap day at the very end; mp runs from 0 for March
  // to 11 for February.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return Civil{year + (month <= 2),
               month,
               day,
               static_cast<unsigned>(rest / 3600),
               static_cast<unsigned>(rest % 3600 / 60),
               static_cast<unsigned>(rest % 60)};
}

bool IsLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table.
unsigned DaysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// A small cursor over the text for the fixed-layout date forms.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // A mismatch leaves the position alone, so callers can try alternatives in turn. The position
  // only moves past characters that were matched, so substr never starts beyond the end.
  bool Literal(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }
  // Exactly `digits` decimal digits.
  bool Number(int digits, unsigned& out) {
    // Unlike Literal, a failure after the first digit leaves the earlier digits consumed. Callers
    // must give up then, or read one digit at a time.
    unsigned value = 0;
    for (int i = 0; i < digits; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    out = value;
    return true;
  }
  // The index counts from 0, so the callers add 1 to get a month number.
  bool OneOf(const std::array<std::string_view, 12>& names, unsigned& index) {
    for (unsigned i = 0; i < names.size(); ++i) {
      if (Literal(names[i])) {
        index = i;
        return true;
      }
    }
    return false;
  }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// The name is consumed but not compared with the date that follows.
bool DayName(Reader& reader, const std::array<std::string_view, 7>& names) {
  for (auto name : names) {
    if (reader.Literal(name)) return true;
  }
  return false;
}

std::optional<std::int64_t> ToSeconds(std::int64_t year, unsigned month, unsigned day,
                                      unsigned hour, unsigned minute, unsigned second) {
  // The month is tested first because DaysInMonth relies on it; the short circuit keeps a bad
  // month away from the table.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute:
  // 23:59:60 equals 00:00:00 of the next day.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Checks the layout only; 99:99:99 passes here and is refused by ToSeconds.
bool ReadClockTime(Reader& reader, unsigned& hour, unsigned& minute, unsigned& second) {
  return reader.Number(2, hour) && reader.Literal(":") && reader.Number(2, minute) &&
         reader.Literal(":") && reader.Number(2, second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> ParseImfFixdate(std::string_view text) {
  Reader r(text);
  unsigned day, month, year, hour, minute, second;
  if (!DayName(r, kShortDays) || !r.Literal(", ") || !r.Number(2, day) || !r.Literal(" ") ||
      !r.OneOf(kMonths, month) || !r.Literal(" ") || !r.Number(4, year) || !r.Literal(" ") ||
      !ReadClockTime(r, hour, minute, second) || !r.Literal(" GMT") || !r.AtEnd()) {
    return std::nullopt;
  }
  return ToSeconds(year, month + 1, day, hour, minute, second);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years below 70 are taken as 20xx.
std::optional<std::int64_t> ParseRfc850(std::string_view text) {
  Reader r(text);
  unsigned day, month, year, hour, minute, second;
  if (!DayName(r, kLongDays) || !r.Literal(", ") || !r.Number(2, day) || !r.Literal("-") ||
      !r.OneOf(kMonths, month) || !r.Literal("-") || !r.Number(2, year) || !r.Literal(" ") ||
      !ReadClockTime(r, hour, minute, second) || !r.Literal(" GMT") || !r.AtEnd()) {
    return std::nullopt;
  }
  // So 69 means 2069 and 70 means 1970.
  return ToSeconds(year < 70 ? 2000 + year : 1900 + year, month + 1, day, hour, minute, second);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> ParseAsctime(std::string_view text) {
  Reader r(text);
  unsigned day, month, year, hour, minute, second;
  if (!DayName(r, kShortDays) || !r.Literal(" ") || !r.OneOf(kMonths, month) || !r.Literal(" ")) {
    return std::nullopt;
  }
  // The day fills two columns. One space was read after the month, so a second one announces a
  // single digit, as in "Nov  6" against "Nov 16".
  bool day_ok = r.Literal(" ") ? r.Number(1, day) : r.Number(2, day);
  if (!day_ok || !r.Literal(" ") || !ReadClockTime(r, hour, minute, second) || !r.Literal(" ") ||
      !r.Number(4, year) || !r.AtEnd()) {
    return std::nullopt;
  }
  return ToSeconds(year, month + 1, day, hour, minute, second);
}

// value / unit as a decimal with the trailing zeros of its fraction dropped: 1500, 1000 -> "1.5".
std::string WithFraction(std::uint64_t value, std::uint64_t unit) {
  std::string out = std::to_string(value / unit);
  std::uint64_t fraction = value % unit;
  if (fraction == 0) return out;
  std::size_t width = 0;
  // Counts the zeros of the unit, which must be a power of ten: 1000 gives three fraction digits.
  for (std::uint64_t rest = unit; rest > 1; rest /= 10) ++width;
  std::string digits = std::to_string(fraction);
  // Leading zeros carry the place value: 1050 over 1000 leaves 50, padded to "050" and trimmed to
  // "05", which gives "1.05". The fraction is not zero here, so the trimming stops at a digit.
  digits.insert(0, width - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

// Counts days from 1970-01-01, negative before it, with years that start in March. For 1970-01-01
// the year becomes 1969, era 4 and yoe 369; doy is 306 and doe 135080, and 584388 + 135080 -
// 719468 gives 0. Month and day are taken as given, so callers check them first.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  unsigned yoe = static_cast<unsigned>(year - era * 400);
  unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Timestamp LocalTimestamp(std::chrono::system_clock::time_point when) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // Writes into the local struct instead of a buffer shared between threads. tm_gmtoff is the
  // offset east of UTC in force at that instant, daylight saving included.
  localtime_r(&seconds, &local);
  return Timestamp{nanos.count(), static_cast<std::int32_t>(local.tm_gmtoff)};
}

std::string FormatRfc3339(const Timestamp& time) {
  std::int64_t seconds = time.unixNanos / kNanosPerSecond;
  std::int64_t nanos = time.unixNanos % kNanosPerSecond;
  // The fraction must count forward from a whole second: -1 nanosecond becomes second -1 plus
  // 999999999.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  // The text carries whole minutes of offset only; the clock time must use the same offset
  // or the text would name another instant.
  int offset = time.offsetSeconds / 60 * 60;
  Civil c = CivilFromSeconds(seconds + offset);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buffer;
  // A whole second prints no fraction, and 500000000 shrinks to ".5". Some digit is not zero here,
  // so the trimming ends before it reaches the point.
  if (nanos != 0) {
    std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(nanos));
    std::string fraction = buffer;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is already kept, so the division works on a positive number: -12600 gives "-03:30".
  if (offset < 0) offset = -offset;
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, offset / 3600, offset % 3600 / 60);
  return out + buffer;
}

std::optional<Timestamp> ParseRfc3339(std::string_view text) {
  Reader r(text);
  unsigned year, month, day, hour, minute, second;
  if (!r.Number(4, year) || !r.Literal("-") || !r.Number(2, month) || !r.Literal("-") ||
      !r.Number(2, day) || !(r.Literal("T") || r.Literal("t")) ||
      !ReadClockTime(r, hour, minute, second)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (r.Literal(".")) {
    // Any number of digits is valid text; those past nanoseconds are dropped.
    int digits = 0;
    unsigned digit;
    // Reading one digit at a time means that the failing read consumes nothing, so the zone that
    // follows is still there.
    for (; r.Number(1, digit); ++digits) {
      if (digits < 9) nanos = nanos * 10 + digit;
    }
    if (digits == 0) return std::nullopt;
    // Scales short fractions up to nanoseconds: ".5" is read as 5 and multiplied by ten eight
    // times, to 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (!(r.Literal("Z") || r.Literal("z"))) {
    // The sign has to be looked at before Literal consumes it below.
    bool negative = r.Peek('-');
    unsigned offset_hours, offset_minutes;
    if (!(r.Literal("+") || r.Literal("-")) || !r.Number(2, offset_hours) || !r.Literal(":") ||
        !r.Number(2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset = static_cast<std::int32_t>(offset_hours * 3600 + offset_minutes * 60);
    if (negative) offset = -offset;
  }
  // ToSeconds would accept second 60, so this form refuses it here.
  if (!r.AtEnd() || second > 59) return std::nullopt;
  auto local = ToSeconds(year, month, day, hour, minute, second);
  if (!local) return std::nullopt;
  // Years 0000 to 9999 reach well past what 64 bits of nanoseconds hold (1677 to 2262).
  // Before 1970 the fraction is taken from the next second up, so that the earliest instant
  // does not overflow on its way.
  std::int64_t seconds = *local - offset;
  // The earliest instant arrives as second -9223372037 plus 145224192 nanoseconds. It becomes
  // -9223372036 and -854775808, whose product and sum both fit.
  if (seconds < 0 && nanos > 0) {
    ++seconds;
    nanos -= kNanosPerSecond;
  }
  std::int64_t unix_nanos;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &unix_nanos) ||
      __builtin_add_overflow(unix_nanos, nanos, &unix_nanos)) {
    return std::nullopt;
  }
  return Timestamp{unix_nanos, offset};
}

// Each attempt starts a fresh Reader at the beginning of the text, so a form that failed halfway
// leaves nothing behind for the next.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  if (auto seconds = ParseImfFixdate(text)) return seconds;
  if (auto seconds = ParseRfc850(text)) return seconds;
  return ParseAsctime(text);
}

std::string FormatHttpDate(std::int64_t unixSeconds) {
  Civil c = CivilFromSeconds(unixSeconds);
  // Rounds down, so that any second before 1970 counts to the day it lies in: -1 gives day -1.
  std::int64_t days = unixSeconds / 86400 - (unixSeconds % 86400 < 0);
  // The remainder lies between -6 and 6, and adding 11 makes it positive. Day 0 gives 4, Thursday,
  // and day -1 gives 3, Wednesday.
  int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buffer[64];
  // The names are string views, while %s needs a terminator; the temporary strings supply it and
  // live until the call returns.
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04lld %02u:%02u:%02u GMT",
                std::string(kShortDays[weekday]).c_str(), c.day,
                std::string(kMonths[c.month - 1]).c_str(), static_cast<long long>(c.year), c.hour,
                c.minute, c.second);
  return buffer;
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  std::int64_t nanos = duration.count();
  if (nanos == 0) return "0s";
  std::string out = nanos < 0 ? "-" : "";
  // Negated as unsigned, because the smallest 64-bit value has no positive signed counterpart.
  std::uint64_t magnitude =
      nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  // Below one second: the largest unit under it, with a fraction ("1.5ms", "250ms", "2µs").
  if (magnitude < static_cast<std::uint64_t>(kNanosPerSecond)) {
    if (magnitude < 1'000) return out + std::to_string(magnitude) + "ns";
    if (magnitude < 1'000'000) return out + WithFraction(magnitude, 1'000) + "\u00b5s";
    return out + WithFraction(magnitude, 1'000'000) + "ms";
  }
  std::uint64_t seconds = magnitude / kNanosPerSecond;
  std::uint64_t hours = seconds / 3600;
  std::uint64_t minutes = seconds % 3600 / 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are printed, the minutes follow even at zero: one hour gives "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // The remainder under a minute keeps its nanoseconds, so 3661.5 seconds end as "1h1m1.5s".
  return out + WithFraction(magnitude % (60 * kNanosPerSecond), kNanosPerSecond) + "s";
}

}  // namespace wayfern::util
