/*
 * Reproduces Go's text for durations, rounding, printability and quoted strings. go_duration fills
 * a stack buffer from the right with fmt_frac and fmt_int. go_quote walks the input one UTF-8
 * sequence at a time through decode_rune, then picks a literal rune, a named escape or a hex
 * escape. It asks go_is_print, which binary-searches the kPrintable ranges.
 */
#include "base/gotext.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace base {

namespace {

// Writes backwards into buf ending at w, as Go's Duration.format does.
size_t fmt_frac(char* buf, size_t w, uint64_t& v, int prec) {
  // print turns on at the first nonzero digit from the right, so trailing zeros are dropped, and
  // so is the '.' when every digit is zero. v leaves divided by 10^prec: for v = 1500 and prec 3
  // it writes ".5" and leaves v = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmt_int(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

struct Range {
  char32_t lo, hi;
};
constexpr Range kPrintable[] = {
#include "base/gotext_printable.inc"
};

// One UTF-8 sequence at the start of s: the rune and its length, or (0xFFFD, 1)
// for an invalid or truncated sequence, as utf8.DecodeRuneInString.
std::pair<char32_t, size_t> decode_rune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t r;
  // The second byte's bounds narrow for four lead bytes: 0xE0 and 0xF0 reject overlong forms, 0xED
  // rejects surrogates and 0xF4 stops at U+10FFFF. Stray continuation bytes, 0xC0, 0xC1 and bytes
  // from 0xF5 up take the invalid branch.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1};
  }
  // Only one byte is consumed on failure, so go_quote escapes each bad byte in turn, e.g.
  // "\xe2\x98" as two \x escapes.
  if (s.size() < n) return {0xFFFD, 1};
  for (size_t i = 1; i < n; ++i) {
    uint8_t x = b(i);
    if (i == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return {0xFFFD, 1};
    r = (r << 6) | (x & 0x3F);
  }
  return {r, n};
}

void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string go_duration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec;
    buf[--w] = 's';
    // Reserves the unit slot; prec is how many fraction digits the unit hides: 0 for ns, 3 for µs,
    // 6 for ms. For 2,200,000 ns fmt_frac writes ".2" and leaves 2, giving "2.2ms".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1'000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      --w;  // the micro sign U+00B5 takes two bytes
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmt_frac(buf, w, u, prec);
    w = fmt_int(buf, w, u);
  } else {
    // From one second up the unit is seconds with up to nine fraction digits. The m part appears
    // once the duration reaches a minute, and the h part, never reduced, once it reaches an hour,
    // so one hour prints "1h0m0s".
    buf[--w] = 's';
    w = fmt_frac(buf, w, u, 9);
    w = fmt_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmt_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmt_int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::chrono::nanoseconds go_round(std::chrono::nanoseconds dur, std::chrono::nanoseconds mul) {
  int64_t d = dur.count(), m = mul.count();
  if (m <= 0) return dur;
  int64_t r = d % m;
  auto less_than_half = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  using L = std::numeric_limits<int64_t>;
  if (d < 0) {
    // % truncates toward zero, so for negative d the remainder is negative and is flipped to its
    // size. For -1500ms by 1s, r = 500ms is not under half, so the result is -1500 - 1000 + 500 =
    // -2000ms.
    r = -r;
    if (less_than_half(r, m)) return std::chrono::nanoseconds(d + r);
    if (d - L::min() >= m - r) return std::chrono::nanoseconds(d - m + r);
    return std::chrono::nanoseconds(L::min());
  }
  if (less_than_half(r, m)) return std::chrono::nanoseconds(d - r);
  if (L::max() - d >= m - r) return std::chrono::nanoseconds(d + m - r);
  return std::chrono::nanoseconds(L::max());
}

bool go_is_print(char32_t r) {
  // Finds the first range starting above r; the one before it is the only range that could contain
  // r, which needs kPrintable sorted by lo and non-overlapping.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& x) { return v < x.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string go_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, width] = decode_rune(s);
    // A genuine U+FFFD in the input decodes with width 3, so only invalid bytes take this branch.
    if (width == 1 && r == 0xFFFD) {
      uint8_t c = static_cast<uint8_t>(s[0]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (go_is_print(r)) {
      append_utf8(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7f) {
          out += "\\x";
          out.push_back(kHex[(r >> 4) & 15]);
          out.push_back(kHex[r & 15]);
        } else if (r < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string go_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace base
