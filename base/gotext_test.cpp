/*
 * Compares go_duration, go_round, go_quote and go_list against the strings Go prints for the same
 * inputs, including the int64 extremes and invalid UTF-8.
 */
#include "base/gotext.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

// Each case must match byte for byte, including the two-byte micro sign and the 25-byte texts of
// the int64 extremes.
TEST(GoText, DurationMatchesGo) {
  // Go's time.Duration.String, including its own test table.
  const std::pair<ns, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {2200us, "2.2ms"},
      {850ms, "850ms"},
      {999ms, "999ms"},
      {1234ms, "1.234s"},
      {3300ms, "3.3s"},
      {45s, "45s"},
      {2min, "2m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {ns(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {ns(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(go_duration(d), want) << d.count();
}

// Covers halves away from zero in both signs, non-positive multiples returned unchanged, and
// saturation at both int64 bounds.
TEST(GoText, RoundMatchesGo) {
  const auto max = ns(std::numeric_limits<int64_t>::max());
  const auto min = ns(std::numeric_limits<int64_t>::min());
  struct C {
    ns d, m, want;
  } cases[] = {
      {0ns, 1s, 0ns},
      {499ms, 1s, 0s},
      {500ms, 1s, 1s},  // halves away from zero
      {1500ms, 1s, 2s},
      {2500ms, 1s, 3s},
      {-1500ms, 1s, -2s},
      {-1499ms, 1s, -1s},
      {1h + 15min + 30918273645ns, 1s, 1h + 15min + 31s},
      {1h + 15min + 30918273645ns, 1ms, 1h + 15min + 30918ms},
      {7s, 0s, 7s},
      {7s, -1s, 7s},
      {max, 2h, max},  // saturates
      {min, 2h, min},
  };
  for (const auto& c : cases) EXPECT_EQ(go_round(c.d, c.m), c.want) << c.d.count();
  // 65.4s rounds down to 65s, printed as one minute and five seconds.
  EXPECT_EQ(go_duration(round_seconds(65400ms)), "1m5s");
}

TEST(GoText, QuoteMatchesStrconvQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\u263a", "\"\u263a\""},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\x04", R"("\x04")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x7f", R"("\x7f")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad\u200d\ufeff\u2028", R"("\u00ad\u200d\ufeff\u2028")"},
      {"\u0378", R"("\u0378")"},          // unassigned
      {"\ue000", R"("\ue000")"},          // private use
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
      {"\xe2\x98", R"("\xe2\x98")"},      // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},      // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\u0301", "\"\u0301\""},           // a combining mark is printable
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(go_quote(in), want) << want;
}

TEST(GoText, List) {
  EXPECT_EQ(go_list({}), "[]");
  EXPECT_EQ(go_list({"a"}), "[a]");
  // Items are not quoted, and an empty last item leaves a space before ']'.
  EXPECT_EQ(go_list({"/ip4/1.2.3.4/tcp/1", "b", ""}), "[/ip4/1.2.3.4/tcp/1 b ]");
}

}  // namespace
}  // namespace base
