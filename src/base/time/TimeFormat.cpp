/*
 * Converts between date texts and seconds since 1970-01-01 UTC using its own integer calendar
 * arithmetic. Parsing runs a Cursor over the text, checks each field's range as it is read and
 * joins the fields in toEpoch. Formatting goes the other way: breakDown splits the seconds into a
 * date and a time of day, which are then printed in fixed-width fields. The public parsers of ISO
 * 8601 texts differ only in the rule for fractions that they pass to parseDateTime.
 */
#include "base/time/TimeFormat.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace qm::timefmt {

namespace {

// Proleptic Gregorian calendar arithmetic on days since 1970-01-01, so no
// result depends on the locale, the time zone or the platform's time_t.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Subtracting 399 first
  // makes the division round down for negative years: year -1 is in era -1, not 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0, 31, 61, 92 and so
  // on.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4, the
  // year of the era 369 and the day of the year 306, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil, through the same March-based eras. Day 0 becomes 719468: era 4,
// day 135080 of it, year 369, day of the year 306, month 10 counted from March, which is January
// 1. The year is then 369 + 1600 + 1 = 1970.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Taking out the leap days first (one per 1460 days, but not per century, except the last) lets
  // a plain division by 365 give the year.
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table.
unsigned daysInMonth(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

constexpr std::array<const char *, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char *, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// A forward-only reader over the text; every read checks the bounds.
class Cursor {
public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  bool peekIs(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // On a mismatch the position stays put, so a caller can try another literal at the same place.
  // The position never passes the end, which substr requires.
  bool literal(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) {
      return false;
    }
    pos_ += expected.size();
    return true;
  }

  // Either of two spellings of one character (RFC 3339 allows "t"/"z").
  bool oneOf(char a, char b) {
    if (peekIs(a) || peekIs(b)) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Exactly `count` decimal digits, bounded to [low, high].
  bool digits(unsigned count, unsigned low, unsigned high, unsigned &out) {
    // Cannot wrap, because the position is never beyond the size.
    if (text_.size() - pos_ < count) {
      return false;
    }
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') {
        return false;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // A value out of range fails like a missing digit: neither the position nor the output
    // changes.
    if (value < low || value > high) {
      return false;
    }
    pos_ += count;
    out = value;
    return true;
  }

  // One or more digits after the decimal point, as a fraction of a second.
  bool fraction(double &out) {
    std::int64_t nanos = 0;
    unsigned used = 0;
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Digits after the ninth are read but dropped, so a long fraction is cut, not rounded, and
      // cannot overflow the integer.
      if (used < 9) {
        nanos = nanos * 10 + (text_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    if (pos_ == start) {
      return false;
    }
    // Scales short fractions up to nanoseconds: ".5" reads 5, becomes 500000000 and gives 0.5.
    for (; used < 9; ++used) {
      nanos *= 10;
    }
    out = static_cast<double>(nanos) / 1e9;
    return true;
  }

  // Matches with exact case and gives the position in the table, counted from 0.
  bool threeLetters(const auto &names, unsigned &index) {
    for (unsigned i = 0; i < names.size(); ++i) {
      if (literal(names[i])) {
        index = i;
        return true;
      }
    }
    return false;
  }

private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whether a "." and digits may, must not or must follow the seconds.
enum class FractionRule { optional, forbidden, required };

// Takes the fields as UTC and counts every day as 86400 seconds, so there is no place for a leap
// second; the parsers refuse a second of 60.
std::int64_t toEpoch(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                     unsigned second) {
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<double> parseDateTime(std::string_view text, FractionRule rule) {
  Cursor in(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: || stops at the first failure, so daysInMonth is called only once the year
  // and a month of 1 to 12 have been read.
  if (!in.digits(4, 0, 9999, year) || !in.literal("-") || !in.digits(2, 1, 12, month) ||
      !in.literal("-") || !in.digits(2, 1, daysInMonth(year, month), day) || !in.oneOf('T', 't') ||
      !in.digits(2, 0, 23, hour) || !in.literal(":") || !in.digits(2, 0, 59, minute) ||
      !in.literal(":") || !in.digits(2, 0, 59, second)) {
    return std::nullopt;
  }
  double fraction = 0;
  if (in.literal(".")) {
    if (rule == FractionRule::forbidden || !in.fraction(fraction)) {
      return std::nullopt;
    }
  } else if (rule == FractionRule::required) {
    return std::nullopt;
  }
  std::int64_t offsetSeconds = 0;
  // Without a Z a signed offset must follow; a time with neither is refused, since its instant
  // would be unknown.
  if (!in.oneOf('Z', 'z')) {
    int sign = 0;
    if (in.literal("+")) {
      sign = 1;
    } else if (in.literal("-")) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    unsigned offsetHours = 0, offsetMinutes = 0;
    if (!in.digits(2, 0, 23, offsetHours) || !in.literal(":") ||
        !in.digits(2, 0, 59, offsetMinutes)) {
      return std::nullopt;
    }
    offsetSeconds = sign * static_cast<std::int64_t>(offsetHours * 3600 + offsetMinutes * 60);
  }
  // Trailing text, even a space, refuses the whole input.
  if (!in.atEnd()) {
    return std::nullopt;
  }
  // Local time = UTC + offset.
  const std::int64_t epoch = toEpoch(year, month, day, hour, minute, second) - offsetSeconds;
  // The fraction is added to the UTC seconds whatever the sign of the result: half a second after
  // -1 is -0.5.
  return static_cast<double>(epoch) + fraction;
}

// Seconds of 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the range a
// four-digit year can show.
constexpr std::int64_t kFirstFormattable = -62167219200;
constexpr std::int64_t kLastFormattable = 253402300799;

struct Broken {
  CivilDate date;
  unsigned hour, minute, second;
};

// Splits so that the time of day is never negative. Second -1 first divides into day 0 and rest
// -1, then becomes day -1 and rest 86399, which is 1969-12-31 at 23:59:59.
Broken breakDown(std::int64_t epochSeconds) {
  std::int64_t days = epochSeconds / 86400;
  std::int64_t rest = epochSeconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  return {civilFromDays(days), static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60)};
}

} // namespace

std::optional<double> parseISO8601(std::string_view text) {
  return parseDateTime(text, FractionRule::optional);
}

std::optional<double> parseISO8601WholeSeconds(std::string_view text) {
  return parseDateTime(text, FractionRule::forbidden);
}

std::optional<double> parseISO8601Fractional(std::string_view text) {
  return parseDateTime(text, FractionRule::required);
}

std::string formatISO8601(double epochSeconds) {
  // Instants outside what four year digits can show (and NaN) are clamped so
  // the output always has the fixed shape readers expect.
  std::int64_t seconds = 0;
  // Clamping comes before the cast, because converting a double that does not fit the integer is
  // undefined. NaN fails both comparisons and keeps the 0 set above, so it prints as
  // 1970-01-01T00:00:00Z.
  if (epochSeconds >= static_cast<double>(kLastFormattable)) {
    seconds = kLastFormattable;
  } else if (epochSeconds <= static_cast<double>(kFirstFormattable)) {
    seconds = kFirstFormattable;
  } else if (!std::isnan(epochSeconds)) {
    // floor rather than a plain cast, which would round -0.5 up to 0 and show an instant later
    // than the one given.
    seconds = static_cast<std::int64_t>(std::floor(epochSeconds));
  }
  const Broken t = breakDown(seconds);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                static_cast<long long>(t.date.year), t.date.month, t.date.day, t.hour, t.minute,
                t.second);
  return buffer;
}

// A 64-bit count of nanoseconds reaches about 292 years to either side of 1970, so the year has
// four digits without clamping. Milliseconds are cut, not rounded: -1 ns gives
// 1969-12-31T23:59:59.999Z.
std::string formatLogStamp(std::int64_t epochNanoseconds) {
  std::int64_t seconds = epochNanoseconds / 1000000000;
  std::int64_t nanos = epochNanoseconds % 1000000000;
  // Borrows a second so that the fraction counts forward, as breakDown does with days.
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  const Broken t = breakDown(seconds);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                static_cast<long long>(t.date.year), t.date.month, t.date.day, t.hour, t.minute,
                t.second, static_cast<unsigned>(nanos / 1000000));
  return buffer;
}

std::string formatLogInstant(double epochSeconds) {
  // Within years 1..9999, so the nanoseconds fit and the year has four digits.
  constexpr double limit = 253402300799.0;
  // Tested first, since NaN compares false with both limits and would slip past them.
  if (std::isnan(epochSeconds)) {
    return "nan";
  }
  if (epochSeconds > limit || epochSeconds < -62135596800.0) {
    return epochSeconds > 0 ? "inf" : "-inf";
  }
  return formatLogStamp(static_cast<std::int64_t>(std::floor(epochSeconds * 1e3)) * 1000000);
}

// Accepts one fixed form, "Sun, 06 Nov 1994 08:49:37 GMT", with exact case and single spaces. The
// weekday must be one of the seven names but is not compared with the date.
std::optional<double> parseHTTPDate(std::string_view text) {
  Cursor in(text);
  unsigned weekday = 0, day = 0, monthIndex = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!in.threeLetters(kDayNames, weekday) || !in.literal(", ") || !in.digits(2, 1, 31, day) ||
      !in.literal(" ") || !in.threeLetters(kMonthNames, monthIndex) || !in.literal(" ") ||
      !in.digits(4, 0, 9999, year) || !in.literal(" ") || !in.digits(2, 0, 23, hour) ||
      !in.literal(":") || !in.digits(2, 0, 59, minute) || !in.literal(":") ||
      !in.digits(2, 0, 59, second) || !in.literal(" GMT") || !in.atEnd()) {
    return std::nullopt;
  }
  const unsigned month = monthIndex + 1;
  // The day comes before its month and year in the text, so at first it is only held to 31; this
  // refuses 30 Feb.
  if (day > daysInMonth(year, month)) {
    return std::nullopt;
  }
  return static_cast<double>(toEpoch(year, month, day, hour, minute, second));
}

} // namespace qm::timefmt
