#include "base/base64.h"

#include <array>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BASE64_AVX2 1
#endif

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

#ifdef BASE64_AVX2
// Where the processor has AVX2 (chosen at run time), both ways go 32
// characters at a time by the method of Muła and Lemire ("Faster Base64
// Encoding and Decoding Using AVX2 Instructions"), about five times the
// table coder's speed, with the same text and the same answers: a block it
// can't take is left to the table loop.
const bool kAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// 32 characters into 24 bytes at a time: a block that holds anything but
// the alphabet is left to the table loop, which finds the character; the
// others are mapped to their values by an offset looked up by the high
// nibble and packed by two multiply-adds. Each block's 32-byte store reaches
// 8 bytes past its 24, so it runs while 48 characters are left and the
// output has room for that. How many characters it took.
__attribute__((target("avx2"))) size_t decode_avx2(const char* in, size_t n, uint8_t* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                          0x1b, 0x1b, 0x1b, 0x1a,  //
                                          0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                          0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10,  //
                                          0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t i = 0;
  for (; n - i >= 48; i += 32, out += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(v, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq_2f = _mm256_cmpeq_epi8(v, mask_2f);
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles)));
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_shuffle_epi8(v, pack);
    v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return i;
}

// 24 bytes into 32 characters at a time: each 3 bytes spread over a 32-bit
// word, its four 6-bit values moved into its bytes by two multiplies, then
// mapped onto the alphabet by an offset looked up by range. It runs while 10
// groups are left (the second half's load reads 4 bytes past the 24 it
// uses). How many groups it did.
__attribute__((target("avx2"))) size_t encode_avx2(char* out, const uint8_t* in, size_t groups) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t done = 0;
  for (; groups - done >= 10; done += 8, in += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(ac, bd);  // a 6-bit value in each byte
    // 1..12 for the values 52..63, 13 for 0..25, 0 for 26..51.
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), v), _mm256_set1_epi8(13)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return done;
}
#endif

// Full groups of three bytes into four characters each.
inline void encode_full(char* out, const uint8_t* in, size_t groups) {
#ifdef BASE64_AVX2
  if (kAvx2 && groups >= 10) {
    const size_t done = encode_avx2(out, in, groups);
    out += 4 * done;
    in += 3 * done;
    groups -= done;
  }
#endif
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
#ifdef BASE64_AVX2
      if (kAvx2 && n - i >= 48) {
        const size_t took = decode_avx2(p + i, n - i, o);
        i += took;
        o += took / 4 * 3;
      }
#endif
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
