#include "app/platform/clip_formats.h"

#include <gtest/gtest.h>

#include "app/platform/image_codec.h"
#include "base/encoding.h"

namespace tarnel::platform {
namespace {

base::Bytes hex(std::string_view h) { return *base::hex_decode(h); }

void put16(base::Bytes& b, size_t off, uint16_t v) {
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
void put32(base::Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

// A bitmap header of `size` bytes (zeros past the fields set), with room for
// `extra` bytes after it.
base::Bytes dib_header(uint32_t size, int32_t w, int32_t h, uint16_t bits, uint32_t compression,
                       uint32_t colours_used = 0, size_t extra = 0) {
  base::Bytes b(size + extra, 0);
  put32(b, 0, size);
  put32(b, 4, uint32_t(w));
  put32(b, 8, uint32_t(h));
  put16(b, 12, 1);
  put16(b, 14, bits);
  put32(b, 16, compression);
  put32(b, 32, colours_used);
  return b;
}

TEST(Utf16, ConvertsBothWaysAndReplacesWhatCantBeRead) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case both_ways[] = {
      {"", u""},
      {"abc", u"abc"},
      {"Grüße", u"Grüße"},
      {"\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},  // U+1F600
  };
  for (const auto& c : both_ways) {
    EXPECT_EQ(utf16_of(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf8_of(c.utf16), c.utf8) << c.utf8;
  }
  // A lone surrogate, either half, reads as U+FFFD; a pair split by a letter too.
  EXPECT_EQ(utf8_of(std::u16string{char16_t(0xD800), u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_of(std::u16string{u'x', char16_t(0xDC00)}), "x\xEF\xBF\xBD");
  EXPECT_EQ(utf8_of(std::u16string{char16_t(0xD83D)}), "\xEF\xBF\xBD");
  // Bytes that are not UTF-8 (a stray continuation, an overlong form, an
  // encoded surrogate, a cut sequence) become U+FFFD each.
  EXPECT_EQ(utf16_of("a\x80z"), u"a\uFFFDz");
  EXPECT_EQ(utf16_of("\xC0\xAF"), u"\uFFFD\uFFFD");
  EXPECT_EQ(utf16_of("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(utf16_of("\xE2\x82"), u"\uFFFD\uFFFD");
  // A zero character can't go onto the clipboard.
  EXPECT_EQ(utf16_of(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(utf16_from_le(hex("4100e90001")), u"A\u00e9");
}

// The tray's fixed buffers: a tooltip of 128 units, a balloon title of 64 and
// a text of 256, each holding its terminating zero.
TEST(Utf16, CopyIntoAFixedBufferCutsBeforeASplitPair) {
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two units
  struct Case {
    std::string text;
    size_t buf;
    size_t copied;
  };
  const Case cases[] = {
      {std::string(127, 'a'), 128, 127},            // fits exactly
      {std::string(200, 'a'), 128, 127},            // cut at the buffer
      {std::string(126, 'a') + smile, 128, 126},    // the pair would be split: before it
      {std::string(125, 'a') + smile, 128, 127},    // the pair fits whole
      {std::string(125, 'a') + smile + "z", 128, 127},
      {std::string(62, 'a') + smile, 64, 62},
      {std::string(254, 'a') + smile + smile, 256, 254},
      {smile, 2, 0},                                // nothing but the zero fits a whole pair
      {"", 128, 0},
  };
  for (const auto& c : cases) {
    std::vector<char16_t> buf(c.buf, u'#');
    const size_t n = copy_utf16(c.text, buf);
    EXPECT_EQ(n, c.copied) << c.text.size() << " into " << c.buf;
    EXPECT_EQ(buf[n], 0) << c.text.size() << " into " << c.buf;
    EXPECT_EQ(buf.back(), 0);
    const std::u16string got(buf.data(), n);
    EXPECT_EQ(got, utf16_of(c.text)->substr(0, n));
    // What is left is whole text: it reads back without a replacement mark.
    EXPECT_EQ(utf8_of(got).find("\xEF\xBF\xBD"), std::string::npos) << c.text.size() << " into " << c.buf;
  }
  // A zero character copies nothing: an empty text, whatever was there.
  std::vector<char16_t> buf(8, u'#');
  EXPECT_EQ(copy_utf16(std::string("a\0b", 3), buf), 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf.back(), 0);
  EXPECT_EQ(copy_utf16("abc", std::span<char16_t>{}), 0u);
}

TEST(DropFiles, BlockIsHeaderPathsAndOneFinalZeroByteForByte) {
  // Two paths, the second with U+1F600 (a surrogate pair) in it.
  auto block = drop_files_block({"C:\\a", "D:\\\xF0\x9F\x98\x80"});
  ASSERT_TRUE(block);
  EXPECT_EQ(base::hex_encode(*block),
            "14000000" "00000000" "00000000" "00000000" "01000000"
            "43003a005c0061000000"
            "44003a005c003dd800de0000"
            "0000");
  auto back = parse_drop_files(*block);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(utf8_of((*back)[0]), "C:\\a");
  EXPECT_EQ(utf8_of((*back)[1]), "D:\\\xF0\x9F\x98\x80");

  // A path with a zero character is left out; with none left there is no block.
  auto one = drop_files_block({std::string("C:\\x\0y", 6), "C:\\b"});
  ASSERT_TRUE(one);
  EXPECT_EQ(parse_drop_files(*one), std::vector<std::u16string>{u"C:\\b"});
  EXPECT_EQ(drop_files_block({std::string("\0", 1)}), std::nullopt);
}

TEST(DropFiles, ParserStaysInsideTheBlockAndHonoursTheHeader) {
  using Names = std::optional<std::vector<std::u16string>>;
  struct Case {
    const char* what;
    std::string block_hex;
    Names want;
  };
  const Case cases[] = {
      {"narrow names", "1400000000000000000000000000000000000000" "61620063" "0000", Names{{u"ab", u"c"}}},
      {"names after a longer header", "1800000000000000000000000000000001000000" "ffffffff" "7a0000000000",
       Names{{u"z"}}},
      {"empty list", "14000000000000000000000000000000010000000000", std::vector<std::u16string>{}},
      // What another program put there is read no further than its block:
      // a list that is not ended inside it gives nothing.
      {"last name without its zero", "1400000000000000000000000000000001000000" "610062000000" "6300", std::nullopt},
      {"no empty entry after the last name", "1400000000000000000000000000000001000000" "610062000000",
       std::nullopt},
      {"odd byte at the end", "1400000000000000000000000000000001000000" "6100000000" "00", Names{{u"a"}}},
      {"name cut inside a unit", "1400000000000000000000000000000001000000" "610062", std::nullopt},
      {"narrow list not ended", "1400000000000000000000000000000000000000" "616200", std::nullopt},
      {"list starting at the block's end", "1400000000000000000000000000000001000000", std::nullopt},
      {"offset past the block", "ff00000000000000000000000000000001000000" "7a000000", std::nullopt},
      {"offset inside the header", "0400000000000000000000000000000001000000" "7a000000", std::nullopt},
      {"header cut short", "14000000000000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_drop_files(hex(c.block_hex)), c.want) << c.what;
}

TEST(Dib, PixelOffsetCountsColourTableAndMasksByHeader) {
  struct Case {
    const char* what;
    base::Bytes dib;
    uint32_t want;
  };
  const Case cases[] = {
      {"8-bit, colours used 0", dib_header(40, 2, 2, 8, 0), 14 + 40 + 1024},
      {"8-bit, 16 colours used", dib_header(40, 2, 2, 8, 0, 16), 14 + 40 + 64},
      {"4-bit, colours used 0", dib_header(40, 2, 2, 4, 0), 14 + 40 + 64},
      {"1-bit, colours used 0", dib_header(40, 2, 2, 1, 0), 14 + 40 + 8},
      {"24-bit", dib_header(40, 2, 2, 24, 0), 54},
      {"24-bit naming colours used (no table counted)", dib_header(40, 2, 2, 24, 0, 5), 54},
      {"32-bit, 40-byte header, bit fields", dib_header(40, 2, 2, 32, 3), 66},
      {"32-bit, 40-byte header, alpha bit fields", dib_header(40, 2, 2, 32, 6), 70},
      {"32-bit, 52-byte header, bit fields inside", dib_header(52, 2, 2, 32, 3), 14 + 52},
      {"32-bit, 56-byte header, bit fields inside", dib_header(56, 2, 2, 32, 3), 14 + 56},
      {"32-bit, V4 header, bit fields inside", dib_header(108, 2, 2, 32, 3), 14 + 108},
      {"32-bit, V5 header, bit fields inside", dib_header(124, 2, 2, 32, 3), 138},
      {"8-bit, V5 header", dib_header(124, 2, 2, 8, 0), 14 + 124 + 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dib_pixel_offset(c.dib), c.want) << c.what;
    auto bmp = dib_to_bmp(c.dib);
    ASSERT_EQ(bmp.size(), c.dib.size() + 14) << c.what;
    EXPECT_EQ(base::hex_encode(base::BytesView(bmp).first(6)).substr(0, 4), "424d") << c.what;
    EXPECT_EQ(uint32_t(bmp[2] | bmp[3] << 8 | bmp[4] << 16 | bmp[5] << 24), c.dib.size() + 14) << c.what;
    EXPECT_EQ(uint32_t(bmp[10] | bmp[11] << 8 | bmp[12] << 16 | bmp[13] << 24), c.want) << c.what;
  }
  EXPECT_EQ(dib_pixel_offset(base::Bytes(39, 0)), std::nullopt);
}

TEST(Dib, ClaimsLargerThanTheBlockAreRefusedBeforeDecoding) {
  auto cut = [](base::Bytes b, size_t n) { return base::Bytes(b.begin(), b.begin() + n); };
  struct Case {
    const char* what;
    base::Bytes dib;
    bool ok;
  };
  // 2 × 2 at 24 bits: rows of 8 bytes (padded to 4), 16 bytes of pixels.
  const Case cases[] = {
      {"2×2 24-bit, every row", dib_header(40, 2, 2, 24, 0, 0, 16), true},
      {"2×2 24-bit, a byte short", dib_header(40, 2, 2, 24, 0, 0, 15), false},
      {"top-down 2×2 24-bit", dib_header(40, 2, -2, 24, 0, 0, 16), true},
      {"2×2 8-bit needs its palette too", dib_header(40, 2, 2, 8, 0, 0, 8), false},
      {"2×2 8-bit with palette and rows", dib_header(40, 2, 2, 8, 0, 0, 1024 + 8), true},
      {"2×2 32-bit bit fields: masks and rows", dib_header(40, 2, 2, 32, 3, 0, 12 + 16), true},
      {"2×2 32-bit bit fields without its masks", dib_header(40, 2, 2, 32, 3, 0, 16), false},
      {"50,000 × 50,000 in a 40-byte block", dib_header(40, 50000, 50000, 32, 0), false},
      {"50,000 × 50,000 run-length, past the cap", dib_header(40, 50000, 50000, 8, 1, 0, 2048), false},
      {"run-length holds fewer bytes than its rows", dib_header(40, 100, 100, 8, 1, 0, 1024 + 10), true},
      {"zero width", dib_header(40, 0, 2, 24, 0, 0, 16), false},
      {"header larger than the block", cut(dib_header(124, 1, 1, 24, 0), 60), false},
      {"39 bytes", base::Bytes(39, 0), false},
      {"colours used past 32 bits of offset", dib_header(40, 2, 2, 8, 0, 0xFFFFFFFF, 16), false},
      {"run-length with its palette cut", dib_header(40, 2, 2, 8, 1, 0, 100), false},
      // 1-bit rows: 8 bytes of palette, then 1 KiB a row of 8192 pixels.
      {"8192 × 8192 1-bit: 256 MiB as RGBA", dib_header(40, 8192, 8192, 1, 0, 0, 8 + 1024 * 8192), true},
      {"8192 × 8193 1-bit: past 256 MiB as RGBA", dib_header(40, 8192, 8193, 1, 0, 0, 8 + 1024 * 8193), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_dib(c.dib).ok(), c.ok) << c.what << ": " << check_dib(c.dib).message();
}

TEST(Bmp, WriterUsesTheFortyByteHeaderAndKeepsEveryPixel) {
  Image img;
  img.width = 3;
  img.height = 2;
  img.rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,  //
              10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 255};
  auto bmp = bmp_file(img);
  ASSERT_EQ(bmp.size(), 54u + 24u);
  base::BytesView dib = base::BytesView(bmp).subspan(14);
  EXPECT_EQ(dib[0], 40);   // header size
  EXPECT_EQ(dib[14], 32);  // bits per pixel
  EXPECT_EQ(dib_pixel_offset(dib), 54u);
  EXPECT_TRUE(check_dib(dib).ok());
  // The bottom row comes first, blue-green-red-alpha.
  EXPECT_EQ(base::hex_encode(dib.subspan(40, 4)), "1e140a28");
  // What was dropped is what dib_to_bmp puts back.
  EXPECT_EQ(dib_to_bmp(dib), bmp);
  auto back = decode_image(bmp);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->width, 3);
  EXPECT_EQ(back->height, 2);
  EXPECT_EQ(back->rgba, img.rgba);
  EXPECT_TRUE(bmp_file(Image{}).empty());
}

TEST(ImgKey, IsLengthAndTheFirst24BytesInHex) {
  EXPECT_EQ(img_key(base::as_bytes("abc")), "3:616263");
  EXPECT_EQ(img_key({}), "0:");
  std::string a(30, 'x'), b(30, 'x');
  b[24] = 'y';
  b[29] = 'z';
  EXPECT_EQ(img_key(base::as_bytes(a)), img_key(base::as_bytes(b)));
  std::string hex24;
  for (int i = 0; i < 24; ++i) hex24 += "78";
  EXPECT_EQ(img_key(base::as_bytes(a)), "30:" + hex24);
  EXPECT_NE(img_key(base::as_bytes(a)), img_key(base::as_bytes(a.substr(0, 29))));
}

}  // namespace
}  // namespace tarnel::platform
