#include "base/base64.h"

#include <array>
#include <cstring>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two characters for each 12 bits.
struct PairTable {
  std::array<char, 8192> t{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      t[2 * i] = kAlphabet[i >> 6];
      t[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

constexpr uint32_t kBad = 0xff000000u;

// The value of each character shifted to its place in a group of four;
// kBad for a character outside the alphabet.
constexpr std::array<uint32_t, 256> decode_table(int shift) {
  std::array<uint32_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (uint32_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i << shift;
  return t;
}
constexpr auto kD0 = decode_table(18);
constexpr auto kD1 = decode_table(12);
constexpr auto kD2 = decode_table(6);
constexpr auto kD3 = decode_table(0);

inline uint32_t value_of(char c) { return kD3[static_cast<uint8_t>(c)]; }

// Full groups of three bytes into four characters each.
inline void encode_full(char* out, const uint8_t* in, size_t groups) {
  for (size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    const uint32_t v = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
    std::memcpy(out, &kPairs.t[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs.t[2 * (v & 0xfff)], 2);
  }
}

// The last one or two bytes as a padded group.
inline void encode_tail(char* out, const uint8_t* in, size_t n) {
  const uint32_t v = uint32_t(in[0]) << 16 | (n > 1 ? uint32_t(in[1]) << 8 : 0);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

// Groups [g, g + count) of the text of b.
void encode_groups(char* out, BytesView b, size_t g, size_t count) {
  const size_t full = b.size() / 3;
  const size_t end = g + count;
  if (g < full) {
    const size_t n = std::min(end, full) - g;
    encode_full(out, b.data() + 3 * g, n);
    out += 4 * n;
    g += n;
  }
  if (g < end) encode_tail(out, b.data() + 3 * full, b.size() - 3 * full);
}

}  // namespace

void base64_encode_to(char* out, BytesView b) { encode_groups(out, b, 0, base64_len(b.size()) / 4); }

void base64_encode_part(char* out, BytesView b, size_t from, size_t count) {
  if (count == 0) return;
  size_t g = from / 4;
  if (const size_t skip = from % 4; skip != 0) {  // the end of a group
    char tmp[4];
    encode_groups(tmp, b, g, 1);
    const size_t n = std::min(count, 4 - skip);
    std::memcpy(out, tmp + skip, n);
    out += n;
    count -= n;
    ++g;
  }
  encode_groups(out, b, g, count / 4);
  out += count / 4 * 4;
  if (const size_t rest = count % 4; rest != 0) {  // the start of a group
    char tmp[4];
    encode_groups(tmp, b, g + count / 4, 1);
    std::memcpy(out, tmp, rest);
  }
}

std::string base64_encode(BytesView b) {
  std::string out(base64_len(b.size()), '\0');
  base64_encode_to(out.data(), b);
  return out;
}

size_t Base64Decoder::feed(std::string_view s, Bytes& out) {
  if (failed_) return 0;
  const size_t at = out.size();
  out.resize(at + (s.size() + held_n_) / 4 * 3 + 3);
  uint8_t* o = out.data() + at;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (held_n_ == 0 && pad_ == 0) {
      for (; i + 4 <= n; i += 4, o += 3) {
        const uint32_t v = kD0[static_cast<uint8_t>(p[i])] | kD1[static_cast<uint8_t>(p[i + 1])] |
                           kD2[static_cast<uint8_t>(p[i + 2])] | kD3[static_cast<uint8_t>(p[i + 3])];
        if (v & kBad) break;
        o[0] = static_cast<uint8_t>(v >> 16);
        o[1] = static_cast<uint8_t>(v >> 8);
        o[2] = static_cast<uint8_t>(v);
      }
      if (i >= n) break;
    }
    // One character the long way: padding, a group that spans two pieces,
    // or a character that ends the text.
    const char c = p[i];
    bool ok;
    if (pad_ > 0) ok = c == '=' && held_n_ == 2 && pad_ == 1;
    else if (c == '=') ok = held_n_ >= 2;
    else ok = (value_of(c) & kBad) == 0;
    if (!ok) {
      failed_ = true;
      break;
    }
    held_[held_n_ + pad_] = c;
    if (c == '=') {
      ++pad_;
    } else if (++held_n_ == 4) {
      const uint32_t v = value_of(held_[0]) << 18 | value_of(held_[1]) << 12 | value_of(held_[2]) << 6 |
                         value_of(held_[3]);
      o[0] = static_cast<uint8_t>(v >> 16);
      o[1] = static_cast<uint8_t>(v >> 8);
      o[2] = static_cast<uint8_t>(v);
      o += 3;
      held_n_ = 0;
    }
    ++i;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return i;
}

bool Base64Decoder::finish(Bytes& out) {
  if (failed_) return false;
  if (held_n_ == 0 && pad_ == 0) return true;
  // A final group: two characters and "==", or three and "=", with the bits
  // past the last byte zero.
  const bool whole = (held_n_ == 2 && pad_ == 2) || (held_n_ == 3 && pad_ == 1);
  const uint32_t v = value_of(held_[0]) << 18 | value_of(held_[1]) << 12 | (held_n_ == 3 ? value_of(held_[2]) << 6 : 0);
  const uint32_t unused = held_n_ == 2 ? v & 0xffff : v & 0xff;
  if (!whole || unused != 0) {
    failed_ = true;
    return false;
  }
  out.push_back(static_cast<uint8_t>(v >> 16));
  if (held_n_ == 3) out.push_back(static_cast<uint8_t>(v >> 8));
  held_n_ = pad_ = 0;
  return true;
}

Error base64_decode_into(std::string_view s, Bytes& out) {
  out.clear();
  out.reserve(s.size() / 4 * 3 + 3);
  Base64Decoder d;
  if (d.feed(s, out) != s.size() || !d.finish(out)) {
    out.clear();
    return Error::make("illegal base64 data");
  }
  return Error();
}

}  // namespace base
