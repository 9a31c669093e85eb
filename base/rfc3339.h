// RFC 3339 times as Go's time package writes and reads them
// ("2006-01-02T15:04:05.999999999Z07:00"): written in UTC, read with a
// fraction of a second and a "Z" or numeric offset. A time here spans the
// years 0000 to 9999 that the form can hold, wider than a system clock's
// reading on POSIX (about 1678 to 2262), so that any text that parses can be
// compared and written back.
#pragma once

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace base {

struct Rfc3339Time {
  std::chrono::sys_seconds seconds{};  // whole seconds since the epoch, UTC
  std::chrono::nanoseconds nanos{0};   // within that second: 0 .. 999,999,999

  static Rfc3339Time from(SysTime t);
  friend auto operator<=>(const Rfc3339Time&, const Rfc3339Time&) = default;
  friend bool operator==(const Rfc3339Time&, const Rfc3339Time&) = default;
};

// Whole seconds in UTC, the fraction cut: "2026-05-01T09:30:00Z" (Go's
// time.RFC3339 of a UTC time).
std::string format_rfc3339(const Rfc3339Time& t);
inline std::string format_rfc3339(SysTime t) { return format_rfc3339(Rfc3339Time::from(t)); }

// With the nanoseconds, trailing zeros of the fraction left out and no dot
// for a whole second: "2026-05-01T09:30:00.25Z" (time.RFC3339Nano in UTC).
std::string format_rfc3339_nano(const Rfc3339Time& t);
inline std::string format_rfc3339_nano(SysTime t) { return format_rfc3339_nano(Rfc3339Time::from(t)); }

// "YYYY-MM-DDTHH:MM:SS", an optional "." and one or more digits (those past
// the ninth are ignored), then "Z" or "+hh:mm"/"-hh:mm"; every field of two
// digits (four for the year) and in range, the day within its month, upper
// case "T" and "Z", nothing before or after. The result is in UTC. None for
// anything else.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view s);

}  // namespace base
