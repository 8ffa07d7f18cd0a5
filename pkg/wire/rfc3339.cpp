/*
 * Converts between instants and RFC 3339 text with its own calendar arithmetic on day counts,
 * which also covers years before 1970. Formatting shifts the instant into the wanted zone and
 * splits it into days and seconds; parsing checks each field from left to right, then takes the
 * zone offset off again. Both directions use one constant, the start of year 1, to stand for an
 * unset time.
 */
#include "pkg/wire/rfc3339.h"

#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace quadrel::game {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 and February 11; five months from March take 153 days. January 1 gives (153 *
  // 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// The inverse of DaysFromCivil, through the same years that start in March.
constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives a year from 0 to 399: day
  // 135080 gives 134991 / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr std::int64_t kZeroTimeSeconds = DaysFromCivil(1, 1, 1) * 86400;

constexpr bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be from 1 to 12, as it indexes the table; the parser tests the month before it calls
// this.
constexpr unsigned DaysInMonth(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// The offset is the one in force at t, so daylight saving time counts when it applies at that
// instant.
std::int32_t LocalUtcOffset(clock::WallTime t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

std::string FormatRFC3339(const std::optional<clock::WallTime>& t, std::int32_t offset_seconds) {
  std::int64_t secs = kZeroTimeSeconds;
  std::int64_t nanos = 0;
  // The zero date-time is written in UTC whatever the caller's zone.
  if (!t) offset_seconds = 0;
  // Offsets are whole minutes in RFC 3339; real zones stay within a day.
  offset_seconds = std::clamp(offset_seconds / 60 * 60, -86340, 86340);
  if (t) {
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
    secs = ns / 1'000'000'000;
    nanos = ns % 1'000'000'000;
    // Rounds down for instants before 1970: -500000000 ns becomes second -1 plus 500000000 ns,
    // printed as 23:59:59.5.
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --secs;
    }
  }
  secs += offset_seconds;  // the local wall time of the zone
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    // Nanos are nonzero here, so a digit other than 0 is found: 5000000 prints as "005000000" and
    // is cut to "005".
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out.append(frac);
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is printed apart from the digits: -12600 gives 210 minutes, hence "-03:30".
    const std::int32_t m = std::abs(offset_seconds) / 60;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

std::expected<std::optional<clock::WallTime>, Error> ParseRFC3339(std::string_view s) {
  const auto bad = [&] {
    return std::unexpected(Errorf("invalid date-time \"{}\"", std::string(s.substr(0, 64))));
  };
  std::size_t pos = 0;
  // Reads exactly n digits and moves pos only on success.
  const auto digits = [&](std::size_t n, std::int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  const auto expect = [&](auto pred) {
    if (pos >= s.size() || !pred(s[pos])) return false;
    ++pos;
    return true;
  };
  const auto is = [](char want) { return [want](char c) { return c == want; }; };

  std::int64_t y, mo, d, h, mi, sec;
  if (!digits(4, y) || !expect(is('-')) || !digits(2, mo) || !expect(is('-')) || !digits(2, d) ||
      !expect([](char c) { return c == 'T' || c == 't'; }) || !digits(2, h) || !expect(is(':')) ||
      !digits(2, mi) || !expect(is(':')) || !digits(2, sec)) {
    return bad();
  }
  // The month is tested before DaysInMonth uses it. Second 60, a leap second, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || sec > 59) {
    return bad();
  }
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');  // digits past the ninth are cut
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" is 5 after one digit, and eight more steps make
    // it 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (expect([](char c) { return c == 'Z' || c == 'z'; })) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    std::int64_t oh, om;
    if (!digits(2, oh) || !expect(is(':')) || !digits(2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Local time minus this offset is UTC, so 12:00+02:00 becomes 10:00Z.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  const std::int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec - offset;
  // Must come before the range test, as year 1 lies far below -kMax. The comparison is made in
  // UTC, so 0001-01-01T01:00:00+01:00 is unset too.
  if (secs == kZeroTimeSeconds && nanos == 0) return std::optional<clock::WallTime>{};
  // The spare second leaves room for the nanoseconds added below without overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kMax || secs > kMax) {
    return std::unexpected(Errorf("date-time \"{}\" out of range", std::string(s.substr(0, 64))));
  }
  const auto since = std::chrono::nanoseconds(secs * 1'000'000'000 + nanos);
  return std::optional<clock::WallTime>(
      clock::WallTime(std::chrono::duration_cast<clock::WallTime::duration>(since)));
}

}  // namespace quadrel::game
