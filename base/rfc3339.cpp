/*
 * Writes and reads RFC 3339 text for Rfc3339Time, a count of whole UTC seconds plus a non-negative
 * count of nanoseconds. from splits a system clock time into these two parts, format_whole writes
 * the date and time of the seconds, and the two formatters add "Z", with or without the fraction.
 * parse_rfc3339 checks the fixed positions and ranges, then reads an optional fraction and the
 * zone, and subtracts the offset to get UTC.
 */
#include "base/rfc3339.h"

#include <fmt/format.h>

namespace base {

namespace {

using namespace std::chrono;

// The digits s[i, i+n) as a number; -1 when any is not a digit.
int digits(std::string_view s, size_t i, size_t n) {
  int v = 0;
  // The caller makes sure s holds i + n characters.
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

std::string format_whole(sys_seconds t) {
  // floor rounds toward earlier days, so a time before the epoch lands on the right date: -1 s
  // gives 1969-12-31 and a time of day of 23:59:59.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace

Rfc3339Time Rfc3339Time::from(SysTime t) {
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor keeps nanos non-negative: -1.5 s gives whole = -2 s and nanos = 500,000,000.
  const auto whole = floor<std::chrono::seconds>(ns);
  return Rfc3339Time{sys_seconds(whole.time_since_epoch()), ns - whole};
}

std::string format_rfc3339(const Rfc3339Time& t) { return format_whole(t.seconds) + "Z"; }

std::string format_rfc3339_nano(const Rfc3339Time& t) {
  std::string out = format_whole(t.seconds);
  if (t.nanos.count() > 0) {
    // The fraction is padded to nine digits and its trailing zeros are cut: 250,000,000 becomes
    // "250000000", then "25". nanos is above zero, so some digit is not '0' and find_last_not_of
    // finds it.
    std::string frac = fmt::format("{:09}", t.nanos.count());
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

std::optional<Rfc3339Time> parse_rfc3339(std::string_view s) {
  // 2006-01-02T15:04:05
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  // digits gives -1 for a sign or a space, so "+026" is refused; month and day are checked by
  // ymd.ok().
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Refuses impossible dates such as 2023-02-29, 2026-04-31 or month 13.
  if (!ymd.ok()) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
    if (n == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" has n = 1, so 5 × 10^8 = 500,000,000.
    for (; n < 9; ++n) nanos *= 10;
  }
  seconds offset{0};
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i + 6 <= s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone is refused.
  if (i != s.size()) return std::nullopt;
  const sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
  // Subtracting the offset converts to UTC: 11:30:00+02:00 gives 09:30:00Z, and a "-05:30" offset
  // adds 5 h 30 min.
  return Rfc3339Time{local - offset, nanoseconds(nanos)};
}

}  // namespace base
