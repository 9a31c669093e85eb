/*
 * Table-driven tests for the RFC 3339 functions. The first test feeds accepted and refused strings
 * to parse_rfc3339 and compares the epoch seconds and nanoseconds it gives. The second test
 * formats parsed times both ways, checks that the nanosecond form parses back to the same value,
 * and formats system clock times before and after the epoch.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Epoch seconds from GNU date (date -u -d TEXT +%s).
TEST(Rfc3339, ParsesFractionsAndOffsetsStrictly) {
  struct Case {
    const char* text;
    int64_t secs;  // -1 with nanos -1: refused
    int64_t nanos;
  };
  // The accepted cases include a time before the epoch with a fraction (-1 s plus 0.25 s), year 1
  // and year 9999. The refused cases cover each field's format, its range, the zone form and extra
  // characters.
  const Case cases[] = {
      {"2026-05-01T09:30:00Z", 1777627800, 0},
      {"2026-05-01T11:30:00+02:00", 1777627800, 0},
      {"1999-12-31T23:00:00-05:30", 946701000, 0},
      {"2024-02-29T12:00:00Z", 1709208000, 0},
      {"2026-05-01T09:30:00.5Z", 1777627800, 500000000},
      {"2026-05-01T09:30:00.123456789+00:00", 1777627800, 123456789},
      {"2026-05-01T09:30:00.1234567891234Z", 1777627800, 123456789},  // past the ninth digit ignored
      {"1969-12-31T23:59:59.25Z", -1, 250000000},
      {"0001-01-01T00:00:00Z", -62135596800, 0},  // beyond a POSIX system clock
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      // Refused.
      {"", -1, -1},
      {"2026-05-01", -1, -1},
      {"2026-05-01T09:30:00", -1, -1},         // no zone
      {"2026-05-01 09:30:00Z", -1, -1},
      {"2026-05-01t09:30:00Z", -1, -1},
      {"2026-05-01T09:30:00z", -1, -1},
      {"2026-05-01T9:30:00Z", -1, -1},         // one-digit hour
      {"2026-5-01T09:30:00Z", -1, -1},
      {"2026-13-01T09:30:00Z", -1, -1},
      {"2023-02-29T09:30:00Z", -1, -1},        // not a leap year
      {"2026-04-31T09:30:00Z", -1, -1},
      {"2026-05-01T24:00:00Z", -1, -1},
      {"2026-05-01T09:60:00Z", -1, -1},
      {"2026-05-01T09:30:60Z", -1, -1},
      {"2026-05-01T09:30:00.Z", -1, -1},       // a dot without digits
      {"2026-05-01T09:30:00,5Z", -1, -1},
      {"2026-05-01T09:30:00+0200", -1, -1},
      {"2026-05-01T09:30:00+24:00", -1, -1},
      {"2026-05-01T09:30:00+02:60", -1, -1},
      {"2026-05-01T09:30:00Z ", -1, -1},
      {" 2026-05-01T09:30:00Z", -1, -1},
      {"+026-05-01T09:30:00Z", -1, -1},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    // Refusal is marked by nanos alone, because secs = -1 is a real value (1969-12-31T23:59:59).
    if (c.nanos < 0) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    // ASSERT stops this test before t is dereferenced on an unexpected refusal.
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->seconds.time_since_epoch().count(), c.secs) << c.text;
    EXPECT_EQ(t->nanos.count(), c.nanos) << c.text;
  }
}

TEST(Rfc3339, FormatsInUtcWithAndWithoutTheFraction) {
  struct Case {
    const char* in;
    const char* whole;
    const char* nano;
  };
  // The "-01:00" case moves the time forward an hour in UTC. The 1969 case shows the fraction of a
  // time before the epoch written as it reads.
  const Case cases[] = {
      {"2026-05-01T11:30:00+02:00", "2026-05-01T09:30:00Z", "2026-05-01T09:30:00Z"},
      {"2026-05-01T09:30:00.250Z", "2026-05-01T09:30:00Z", "2026-05-01T09:30:00.25Z"},
      {"2026-05-01T09:30:59.999999999Z", "2026-05-01T09:30:59Z", "2026-05-01T09:30:59.999999999Z"},
      {"2026-05-01T09:30:00.000000001-01:00", "2026-05-01T10:30:00Z", "2026-05-01T10:30:00.000000001Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(format_rfc3339(*t), c.whole) << c.in;
    EXPECT_EQ(format_rfc3339_nano(*t), c.nano) << c.in;
    // Parsing the nanosecond form back must give the same seconds and nanos, so no precision is
    // lost in the round trip.
    EXPECT_EQ(parse_rfc3339(format_rfc3339_nano(*t)), t) << c.in;
  }
  // From the system clock, before and after the epoch.
  const SysTime t = SysTime(1777627800s) + 1500ms;
  EXPECT_EQ(format_rfc3339_nano(t), "2026-05-01T09:30:01.5Z");
  EXPECT_EQ(format_rfc3339(t), "2026-05-01T09:30:01Z");
  // -1500 ms splits into whole second -2 and 500 ms, so the time is 23:59:58.5 on the day before
  // the epoch.
  EXPECT_EQ(format_rfc3339_nano(SysTime(-1500ms)), "1969-12-31T23:59:58.5Z");
  EXPECT_EQ(Rfc3339Time::from(t), parse_rfc3339("2026-05-01T09:30:01.5Z"));
}

}  // namespace
}  // namespace base
