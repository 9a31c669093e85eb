/*
 * Checks every codec against known vectors, malformed text, random round trips and buffer reuse. A
 * name-keyed table of encoder and decoder pairs lets one loop drive each test over all seven
 * codecs.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <functional>

namespace base {
namespace {

struct Codec {
  const char* name;
  std::function<std::string(BytesView)> enc;
  std::function<Result<Bytes>(std::string_view)> dec;
};

struct Case {
  const char* codec;
  Bytes bin;
  std::string text;
};

// Built once on first use; the order of entries does not matter because codec() looks them up by
// name.
const std::vector<Codec>& codecs() {
  static const std::vector<Codec> all = {
      {"hex", hex_encode, hex_decode},
      {"b64std", base64_std_encode, base64_std_decode},
      {"b64url", base64_url_encode, base64_url_decode},
      {"b32std", base32_std_encode, base32_std_decode},
      {"b32crock", base32_crock_encode, base32_crock_decode},
      {"b32lower", base32_lower_encode, base32_lower_decode},
      {"b58", base58_encode, base58_decode},
  };
  return all;
}

const Codec& codec(std::string_view name) {
  for (const auto& c : codecs())
    if (name == c.name) return c;
  // An unknown name in a case table throws, failing the test rather than silently skipping the
  // case.
  throw std::runtime_error("no codec");
}

Bytes B(std::string_view s) { return to_bytes(s); }
// Dereferences without checking, so it is only for literal, well-formed hex in the tables.
Bytes H(std::string_view s) { return *hex_decode(s); }

TEST(Encoding, KnownVectorsRoundTrip) {
  // RFC 4648 section 10, the Bitcoin base58 test vectors, and a CID.
  const std::vector<Case> cases = {
      {"hex", B(""), ""},
      {"hex", H("00ff10ab"), "00ff10ab"},
      {"b64std", B(""), ""},
      {"b64std", B("f"), "Zg=="},
      {"b64std", B("fo"), "Zm8="},
      {"b64std", B("foo"), "Zm9v"},
      {"b64std", B("foob"), "Zm9vYg=="},
      {"b64std", B("fooba"), "Zm9vYmE="},
      {"b64std", B("foobar"), "Zm9vYmFy"},
      {"b64std", H("fbfffe"), "+//+"},
      {"b64url", H("fbfffe"), "-__-"},
      {"b64url", B("f"), "Zg"},
      {"b64url", B("fo"), "Zm8"},
      {"b32std", B(""), ""},
      {"b32std", B("f"), "MY"},
      {"b32std", B("fo"), "MZXQ"},
      {"b32std", B("foo"), "MZXW6"},
      {"b32std", B("foob"), "MZXW6YQ"},
      {"b32std", B("fooba"), "MZXW6YTB"},
      {"b32std", B("foobar"), "MZXW6YTBOI"},
      {"b32crock", B("foobar"), "CSQPYRK1E8"},
      {"b32lower", H("01701220c3c4733ec8affd06cf9e9ff50ffc6bcd2ec85a6170004bb709669c31de94391a"),
       "afybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi"},
      {"b58", B(""), ""},
      {"b58", H("61"), "2g"},
      {"b58", H("626262"), "a3gV"},
      {"b58", H("636363"), "aPEr"},
      {"b58", H("73696d706c792061206c6f6e6720737472696e67"), "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"b58", H("00eb15231dfceb60925886b67d065299925915aeb172c06647"),
       "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"b58", H("516b6fcd0f"), "ABnLTmg"},
      {"b58", H("bf4f89001e670274dd"), "3SEo3LWLoPntC"},
      {"b58", H("572e4794"), "3EFU7m"},
      {"b58", H("ecac89cad93923c02321"), "EJDM8drfXA6uyA"},
      {"b58", H("10c8511e"), "Rt5zm"},
      {"b58", H("00000000000000000000"), "1111111111"},
  };
  // Each vector is checked both ways: the encoder must produce exactly the text, and the decoder
  // must return the original bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.text);
    const Codec& k = codec(c.codec);
    EXPECT_EQ(k.enc(c.bin), c.text);
    auto back = k.dec(c.text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.bin);
  }
}

TEST(Encoding, HexDecodesEitherCase) {
  EXPECT_EQ(*hex_decode("ABcd"), H("abcd"));
}

TEST(Encoding, RejectsMalformedText) {
  // Each entry must fail for one reason. The reasons are odd length or non-hex digits, base64
  // missing padding, a stray character, text after padding, padding in the unpadded variant, or
  // the other variant's alphabet. For base32 they are remainders of 1 or 3 characters, '='
  // padding, the wrong case, or letters the alphabet leaves out ('U', 'O', 'I'). For base58 they
  // are the excluded '0', 'O' and 'l'.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"hex", "abc"},           {"hex", "zz"},
      {"b64std", "Zg"},         {"b64std", "Zm9v!"},     {"b64std", "Zg==Zg=="},
      {"b64url", "Zg=="},       {"b64url", "+//+"},
      {"b32std", "M"},          {"b32std", "MZX"},       {"b32std", "MY======"},
      {"b32std", "my"},         {"b32crock", "CSQPYRK1EU"}, {"b32crock", "OI"},
      {"b32lower", "MY"},
      {"b58", "0"},             {"b58", "2gO"},          {"b58", "l"},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(std::string(name) + " " + text);
    EXPECT_FALSE(codec(name).dec(text).ok());
  }
}

TEST(Encoding, RandomRoundTripAllCodecs) {
  // A fixed-seed linear congruential sequence, so every run tests the same bytes; each byte is
  // taken from bits 16 and up of x.
  uint32_t x = 12345;
  for (size_t len = 0; len < 70; ++len) {
    Bytes b(len);
    for (auto& c : b) {
      x = x * 1103515245 + 12345;
      c = static_cast<uint8_t>(x >> 16);
    }
    // Every fifth length starts with a zero byte, exercising base58's '1' prefix.
    if (len % 5 == 0 && len > 0) b[0] = 0;  // leading zeros for base58
    for (const auto& k : codecs()) {
      SCOPED_TRACE(std::string(k.name) + " len " + std::to_string(len));
      auto back = k.dec(k.enc(b));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, b);
    }
  }
}

TEST(Encoding, Base64DecodesIntoABufferItReuses) {
  // Starts larger than any decoded result and filled with 0xee, so a stale byte left behind would
  // make the comparison fail.
  Bytes out(64, 0xee);  // what was there before is replaced, never kept
  for (std::string_view text : {"Zm9vYmFy", "Zg==", "", "+//+"}) {
    ASSERT_FALSE(base64_std_decode_into(text, out)) << text;
    EXPECT_EQ(out, *base64_std_decode(text)) << text;
  }
  out.assign(8, 1);
  // "Zm9vY" is five characters, not a whole group, so decoding fails; the returned Error converts
  // to true, and out must come back empty.
  EXPECT_TRUE(base64_std_decode_into("Zm9vY", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace base
