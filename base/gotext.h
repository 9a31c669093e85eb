// Text forms that match Go's formatting, for log lines and messages shared with
// peers that print the same values.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// time.Duration.String: "1h2m3.5s", "2m0s", "0s", "850ms", "1.5µs", "-2s".
std::string go_duration(std::chrono::nanoseconds d);

// strconv.Quote (fmt's %q of a string): double-quoted with Go escapes; invalid
// UTF-8 bytes as \xNN, non-printable runes as \uNNNN or \UNNNNNNNN.
std::string go_quote(std::string_view s);

// fmt's %v of a []string: "[a b c]".
std::string go_list(const std::vector<std::string>& items);

// time.Duration.Round: to the nearest multiple of m, halves away from zero.
std::chrono::nanoseconds go_round(std::chrono::nanoseconds d, std::chrono::nanoseconds m);
inline std::chrono::nanoseconds round_seconds(std::chrono::nanoseconds d) {
  return go_round(d, std::chrono::seconds(1));
}

// unicode.IsPrint.
bool go_is_print(char32_t r);

}  // namespace base
