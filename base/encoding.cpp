/*
 * Turns bytes into hex, base64, three base32 alphabets and base58 text, and back again. Base64
 * goes through libsodium. Base32 packs bits through a small accumulator over whichever alphabet
 * the public wrapper passes in. Base58 treats the whole input as one big number and converts it by
 * repeated carrying. Each decoder rejects any character outside its alphabet with an "illegal ...
 * data" error, while the encoders never return an error.
 */
#include "base/encoding.h"

#include <sodium.h>

#include <array>
#include <cstring>

namespace base {

namespace {

Error bad_input(std::string_view kind) { return errorf("illegal {} data", kind); }

// Base32 without padding over a 32-character alphabet.
std::string b32_encode(BytesView b, const char* alphabet) {
  std::string out;
  out.reserve((b.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : b) {
    // Only the low bits not yet emitted matter; older bits shift out of the top of the unsigned
    // accumulator or are masked away by & 31.
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 31]);
    }
  }
  // Leftover bits are padded with zeros on the right: for "f" (0x66), the loop emits 01100 ('M')
  // and keeps 110, which becomes 11000 ('Y'), giving "MY".
  if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

Result<Bytes> b32_decode(std::string_view s, const char* alphabet) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (int i = 0; i < 32; ++i) rev[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  // A final group of 1, 3 or 6 characters cannot come from whole bytes.
  switch (s.size() % 8) {
    // The encoder ends with 2, 4, 5 or 7 characters for a final 1 to 4 bytes, so only remainders
    // 0, 2, 4, 5 and 7 get past this check.
    case 1: case 3: case 6: return bad_input("base32");
    default: break;
  }
  Bytes out;
  out.reserve(s.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return bad_input("base32");
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    // A byte is emitted as soon as eight bits have gathered; the fewer than eight bits left at the
    // end yield no byte, mirroring the zero fill the encoder adds.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

constexpr const char* kB32Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr const char* kB32Crock = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr const char* kB32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr const char* kB58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::string b64_encode(BytesView b, int variant) {
  if (sodium_init() < 0) return {};
  std::string out(sodium_base64_encoded_len(b.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), variant);
  // Cut at the first NUL, leaving exactly the text sodium_bin2base64 wrote into the buffer sized
  // by sodium_base64_encoded_len.
  out.resize(std::strlen(out.c_str()));
  return out;
}

Error b64_decode_into(std::string_view s, int variant, Bytes& out) {
  if (sodium_init() < 0) return Error::make("libsodium init failed");
  // Room for each full four-character group plus one partial group: "Zm9vYmFy" (8 characters) gets
  // 8/4*3+3 = 9 bytes, of which 6 are used.
  out.resize(s.size() / 4 * 3 + 3);
  size_t n = 0;
  const char* end = nullptr;
  // Besides libsodium's own failure, an end pointer short of the input, meaning text was left over
  // after what it decoded, also counts as malformed.
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &n, &end, variant) != 0 ||
      end != s.data() + s.size()) {
    out.clear();
    return bad_input("base64");
  }
  out.resize(n);
  return Error();
}

Result<Bytes> b64_decode(std::string_view s, int variant) {
  Bytes out;
  if (auto e = b64_decode_into(s, variant, out)) return e;
  return out;
}

}  // namespace

std::string hex_encode(BytesView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view s) {
  if (s.size() % 2 != 0) return Error::make("encoding/hex: odd length hex string");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return bad_input("hex");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64_std_encode(BytesView b) { return b64_encode(b, sodium_base64_VARIANT_ORIGINAL); }
Result<Bytes> base64_std_decode(std::string_view s) {
  return b64_decode(s, sodium_base64_VARIANT_ORIGINAL);
}
Error base64_std_decode_into(std::string_view s, Bytes& out) {
  return b64_decode_into(s, sodium_base64_VARIANT_ORIGINAL, out);
}
std::string base64_url_encode(BytesView b) {
  return b64_encode(b, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
Result<Bytes> base64_url_decode(std::string_view s) {
  return b64_decode(s, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string base32_std_encode(BytesView b) { return b32_encode(b, kB32Std); }
Result<Bytes> base32_std_decode(std::string_view s) { return b32_decode(s, kB32Std); }
std::string base32_crock_encode(BytesView b) { return b32_encode(b, kB32Crock); }
Result<Bytes> base32_crock_decode(std::string_view s) { return b32_decode(s, kB32Crock); }
std::string base32_lower_encode(BytesView b) { return b32_encode(b, kB32Lower); }
Result<Bytes> base32_lower_decode(std::string_view s) { return b32_decode(s, kB32Lower); }

std::string base58_encode(BytesView b) {
  size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve((b.size() - zeros) * 137 / 100 + 1);
  for (size_t i = zeros; i < b.size(); ++i) {
    // Each step multiplies the number held in digits by 256 and adds the byte: 0x61 (97) gives
    // digits 39 then 1, printed most significant first as "2g". A digit below 58 shifted by 8,
    // plus the carry, stays well inside 32 bits.
    uint32_t carry = b[i];
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Each leading zero byte becomes one '1', the alphabet's zero digit; those bytes add nothing to
  // digits, so an all-zero input yields only '1's.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kB58[*it]);
  return out;
}

Result<Bytes> base58_decode(std::string_view s) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (int i = 0; i < 58; ++i) rev[static_cast<uint8_t>(kB58[i])] = static_cast<int8_t>(i);
  size_t ones = 0;
  while (ones < s.size() && s[ones] == '1') ++ones;
  // Bytes, least significant first.
  std::vector<uint8_t> bytes;
  bytes.reserve((s.size() - ones) * 733 / 1000 + 1);
  for (size_t i = ones; i < s.size(); ++i) {
    int v = rev[static_cast<uint8_t>(s[i])];
    if (v < 0) return bad_input("base58");
    // Multiplies the little-endian byte number by 58 and adds the digit: for "2g" the digit 1
    // gives 1, then 39 + 1*58 = 97, the byte 0x61.
    uint32_t carry = static_cast<uint32_t>(v);
    for (auto& byte : bytes) {
      carry += static_cast<uint32_t>(byte) * 58;
      byte = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // Leading '1's come back as zero bytes ahead of the big-endian value.
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace base
