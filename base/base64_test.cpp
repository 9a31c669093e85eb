#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

#include "base/encoding.h"

namespace base {
namespace {

// The bytes (i * 151 + n * 7 + 13) & 255 of length n, and their text as
// Node's Buffer.toString("base64") wrote it.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 151 + n * 7 + 13) & 255);
  return b;
}

struct Vector {
  size_t n;
  const char* text;
};

const Vector kNode[] = {
    {0, ""},
    {1, "FA=="},
    {2, "G7I="},
    {3, "IrlQ"},
    {4, "KcBX7g=="},
    {5, "MMde9Yw="},
    {6, "N85l/JMq"},
    {7, "PtVsA5oxyA=="},
    {8, "RdxzCqE4z2Y="},
    {9, "TON6Eag/1m0E"},
    {10, "U+qBGK9G3XQLog=="},
    {47, "Vu2EG7JJ4HcOpTzTagGYL8Zd9IsiuVDnfhWsQ9pxCJ82zWT7kinAV+6FHLNK4Xg="},
    {48, "XfSLIrlQ534VrEPacQifNs1k+5IpwFfuhRyzSuF4D6Y91GsCmTDHXvWMI7pR6H8W"},
    {49, "ZPuSKcBX7oUcs0rheA+mPdRrApkwx171jCO6Ueh/Fq1E23IJoDfOZfyTKsFY74YdtA=="},
    {50, "awKZMMde9YwjulHofxatRNtyCaA3zmX8kyrBWO+GHbRL4nkQpz7VbAOaMchf9o0ku1I="},
};

// RFC 4648, section 10.
const std::pair<const char*, const char*> kRfc[] = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesTheStandardVectorsAndNodes) {
  for (const auto& [plain, text] : kRfc) {
    EXPECT_EQ(base64_encode(as_bytes(std::string_view(plain))), text);
    Bytes out;
    ASSERT_FALSE(base64_decode_into(text, out)) << text;
    EXPECT_EQ(to_string(out), plain);
  }
  for (const auto& v : kNode) {
    EXPECT_EQ(base64_encode(pattern(v.n)), v.text) << v.n;
    Bytes out;
    ASSERT_FALSE(base64_decode_into(v.text, out)) << v.n;
    EXPECT_EQ(out, pattern(v.n));
  }
}

// libsodium's coder is the one the rest of the program uses: over ASCII
// this one takes exactly the texts it takes and gives the same bytes. Every
// ASCII character in the last two places of a group; every text of up to
// five characters over characters that reach each rule (the alphabet's ends,
// values with low bits set or not, padding, white space); one-character
// changes of longer texts.
TEST(Base64, TakesWhatLibsodiumTakes) {
  const std::string chars = "AQgw/+=a\n ";
  auto same = [](const std::string& t) {
    Bytes ours;
    const Error e = base64_decode_into(t, ours);
    auto theirs = base64_std_decode(t);
    ASSERT_EQ(!e, theirs.ok()) << '"' << t << '"';
    if (theirs) EXPECT_EQ(ours, *theirs) << t;
    else EXPECT_EQ(e.message(), theirs.error().message());
  };
  for (int c = 0; c < 0x80; ++c) {
    same("AAA" + std::string(1, char(c)));
    same("AA" + std::string(1, char(c)) + "=");
  }
  std::vector<std::string> texts = {""};
  for (size_t len = 1; len <= 5; ++len) {
    std::vector<std::string> longer;
    for (const auto& t : texts)
      if (t.size() == len - 1)
        for (char c : chars) longer.push_back(t + c);
    for (auto& t : longer) {
      same(t);
      texts.push_back(std::move(t));
    }
  }
  std::mt19937 rng(7);
  for (size_t n = 0; n < 200; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const std::string t = base64_std_encode(b);
    ASSERT_EQ(base64_encode(b), t);
    same(t);
    for (int k = 0; k < 4 && !t.empty(); ++k) {
      std::string m = t;
      m[rng() % m.size()] = chars[rng() % chars.size()];
      same(m);
    }
  }
}

// Any split of a text into pieces decodes as the whole; what is held between
// pieces is what the encoding of the bytes so far leaves out; a bad character
// is found where it is, whatever piece it is in.
TEST(Base64, DecodesInPiecesAsWhole) {
  const Bytes b = pattern(50);
  const std::string text = base64_encode(b);
  for (size_t cut1 = 0; cut1 <= text.size(); ++cut1)
    for (size_t cut2 = cut1; cut2 <= text.size(); cut2 += 3) {
      Base64Decoder d;
      Bytes out;
      size_t taken = 0;
      for (auto piece : {text.substr(0, cut1), text.substr(cut1, cut2 - cut1), text.substr(cut2)}) {
        ASSERT_EQ(d.feed(piece, out), piece.size());
        taken += piece.size();
        ASSERT_EQ(base64_encode(out) + std::string(d.pending()), text.substr(0, taken));
      }
      ASSERT_TRUE(d.finish(out));
      ASSERT_EQ(out, b);
    }
  std::string bad = text;
  bad[21] = '.';
  for (size_t cut = 0; cut <= bad.size(); ++cut) {
    Base64Decoder d;
    Bytes out;
    const size_t first = d.feed(std::string_view(bad).substr(0, cut), out);
    const size_t second = d.feed(std::string_view(bad).substr(cut), out);
    EXPECT_EQ(cut <= 21 ? cut + second : first, 21u) << cut;
    EXPECT_TRUE(d.failed());
    EXPECT_FALSE(d.finish(out));
  }
}

// A character outside the alphabet in any place of a long text, where the
// coder takes 32 characters at a time: what came before it is taken, it is
// not (but "=" where a group may end, the character after it), and the
// decoder has failed; the same text without it decodes whole.
TEST(Base64, FindsAnyBadByteInALongText) {
  const Bytes b = pattern(150);
  const std::string text = base64_encode(b);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t at = 0; at < 104; ++at)
    for (int c = 0; c < 256; ++c) {
      if (alphabet.find(char(c)) != std::string_view::npos) continue;
      std::string bad = text;
      bad[at] = char(c);
      Base64Decoder d;
      Bytes out;
      const size_t taken = at + (c == '=' && at % 4 >= 2);
      ASSERT_EQ(d.feed(bad, out), taken) << at << " " << c;
      ASSERT_TRUE(d.failed());
      ASSERT_EQ(base64_encode(out) + std::string(d.pending()), bad.substr(0, taken));
    }
  Bytes out;
  ASSERT_FALSE(base64_decode_into(text, out));
  EXPECT_EQ(out, b);
}

TEST(Base64, EncodesAnyRangeOfTheText) {
  for (size_t n : {0, 1, 2, 3, 10, 11, 100}) {
    const Bytes b = pattern(n);
    const std::string text = base64_encode(b);
    for (size_t from = 0; from <= text.size(); ++from)
      for (size_t count = 0; from + count <= text.size(); ++count) {
        std::string part(count, '?');
        base64_encode_part(part.data(), b, from, count);
        ASSERT_EQ(part, text.substr(from, count)) << n << " " << from << " " << count;
      }
  }
}

}  // namespace
}  // namespace base
