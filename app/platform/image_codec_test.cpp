#include "app/platform/image_codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stb_image_write.h>
#include <zlib.h>

#include <random>

// clang-format off
#include "app/platform/stb_config.h"
#include <stb_image.h>
// clang-format on

#include "app/platform/test_png.h"
#include "base/encoding.h"

namespace tarnel::platform {
namespace {

uint32_t crc32(base::BytesView b) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t x : b) {
    c ^= x;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
  }
  return ~c;
}

void be32(base::Bytes& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// A PNG signature and a well-formed IHDR naming w × h (8-bit RGBA), then an
// empty IDAT: a few dozen bytes claiming as many pixels as they like.
base::Bytes png_claiming(uint32_t w, uint32_t h) {
  base::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  base::Bytes ihdr = {'I', 'H', 'D', 'R'};
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  be32(out, 13);
  out.insert(out.end(), ihdr.begin(), ihdr.end());
  be32(out, crc32(ihdr));
  base::Bytes idat = {'I', 'D', 'A', 'T'};
  be32(out, 0);
  out.insert(out.end(), idat.begin(), idat.end());
  be32(out, crc32(idat));
  return out;
}

using testpng::chunk;

// A PNG of the given header whose one IDAT holds raw_size bytes of zeros.
base::Bytes png_with_data(uint32_t w, uint32_t h, int depth, int color, int interlace, size_t raw_size) {
  return testpng::png_of_zeros(w, h, depth, color, interlace, raw_size);
}

Image gradient(int w, int h) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 255 / std::max(1, w - 1));
      p[1] = uint8_t(y * 255 / std::max(1, h - 1));
      p[2] = 77;
      p[3] = uint8_t(255 - x);
    }
  return img;
}

TEST(ImageCodec, PngRoundTripsEveryPixel) {
  Image img = gradient(17, 9);
  auto png = encode_png(img);
  ASSERT_TRUE(png.ok());
  EXPECT_TRUE(is_png(*png));
  auto back = decode_image(*png);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->width, 17);
  EXPECT_EQ(back->height, 9);
  EXPECT_EQ(back->rgba, img.rgba);
  EXPECT_FALSE(encode_png(Image{}).ok());
}

TEST(ImageCodec, ReadsGifAndJpegToo) {
  // A 1 × 1 GIF whose one pixel is red.
  auto gif1 = *base::hex_decode("474946383961" "01000100" "800000" "ff0000000000" "2c000000000100010000" "0202440100" "3b");
  auto g = decode_image(gif1);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(base::hex_encode(g->rgba), "ff0000ff");

  // A JPEG of a flat colour comes back close to it.
  Image flat;
  flat.width = flat.height = 16;
  flat.rgba.assign(16 * 16 * 4, 0);
  for (size_t i = 0; i < flat.rgba.size(); i += 4) {
    flat.rgba[i] = 200;
    flat.rgba[i + 1] = 40;
    flat.rgba[i + 2] = 90;
    flat.rgba[i + 3] = 255;
  }
  base::Bytes jpg;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) {
        auto* o = static_cast<base::Bytes*>(ctx);
        o->insert(o->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      },
      &jpg, 16, 16, 4, flat.rgba.data(), 95);
  auto j = decode_image(jpg);
  ASSERT_TRUE(j.ok()) << j.error().message();
  ASSERT_EQ(j->rgba.size(), flat.rgba.size());
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(j->rgba[i], flat.rgba[i], 4) << i;
}

// A 24-bit BMP of 2 × 2 pixels, red and green on the top row, blue and
// white below, stored bottom-up or (a negative height) top-down.
base::Bytes bmp_2x2(bool top_down) {
  auto le = [](base::Bytes& out, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  const base::Bytes top = {0, 0, 255, 0, 255, 0, 0, 0}, bottom = {255, 0, 0, 255, 255, 255, 0, 0};  // BGR, padded
  base::Bytes out = {'B', 'M'};
  le(out, 54 + 16, 4);
  le(out, 0, 4);
  le(out, 54, 4);
  le(out, 40, 4);
  le(out, 2, 4);
  le(out, top_down ? uint32_t(-2) : 2u, 4);
  le(out, 1, 2);
  le(out, 24, 2);
  for (int i = 0; i < 6; ++i) le(out, 0, 4);
  for (const auto* row : top_down ? std::vector{&top, &bottom} : std::vector{&bottom, &top})
    out.insert(out.end(), row->begin(), row->end());
  return out;
}

TEST(ImageCodec, ReadsBottomUpAndTopDownBitmaps) {
  for (bool top_down : {false, true}) {
    auto img = decode_image(bmp_2x2(top_down));
    ASSERT_TRUE(img.ok()) << top_down << ": " << img.error().message();
    EXPECT_EQ(img->width, 2);
    EXPECT_EQ(img->height, 2);
    EXPECT_EQ(base::hex_encode(img->rgba), "ff0000ff" "00ff00ff" "0000ffff" "ffffffff") << top_down;
  }
}

TEST(ImageCodec, CapHoldsOnTheHeaderBeforeAnyPixelBuffer) {
  struct Case {
    int64_t w, h;
    bool ok;
  };
  const Case sizes[] = {{16384, 6103, true}, {16385, 1, false}, {1, 16385, false},
                        {10000, 10000, true}, {10001, 10000, false}, {50000, 50000, false}};
  for (const auto& c : sizes) EXPECT_EQ(check_image_size(c.w, c.h).ok(), c.ok) << c.w << "x" << c.h;

  // 100,000 × 100,000 RGBA would need 40 GB: refused from its 45 bytes.
  auto huge = decode_image(png_claiming(100000, 100000));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "image too large: 100000×100000");
  // Within the side limit but past the pixel count.
  auto wide = decode_image(png_claiming(16000, 16000));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().message(), "image too large: 16000×16000");
  // A smaller cap applies the same way.
  ImageCap small{8, 64};
  EXPECT_FALSE(decode_image(*encode_png(gradient(9, 2)), small).ok());
  EXPECT_TRUE(decode_image(*encode_png(gradient(8, 8)), small).ok());
}

// The image data is checked against what the header's pixels take, exactly:
// a byte short is refused, the exact size decodes, for each colour type,
// depth and interlacing.
TEST(ImageCodec, PngDataMustFitItsHeader) {
  struct Case {
    const char* what;
    uint32_t w, h;
    int depth, color, interlace;
    size_t raw;  // the bytes the header's pixels take, with one filter byte a row
  };
  const Case cases[] = {
      {"1-bit grey", 9, 3, 1, 0, 0, 3 * (1 + 2)},
      {"16-bit grey", 5, 2, 16, 0, 0, 2 * (1 + 10)},
      {"8-bit grey and alpha", 3, 4, 8, 4, 0, 4 * (1 + 6)},
      {"8-bit RGB", 7, 2, 8, 2, 0, 2 * (1 + 21)},
      {"16-bit RGBA", 2, 2, 16, 6, 0, 2 * (1 + 16)},
      {"2-bit palette", 5, 5, 2, 3, 0, 5 * (1 + 2)},
      // Adam7 passes of 8 × 8: 1×1, 1×1, 2×1, 2×2, 4×2, 4×4, 8×4 pixels.
      {"interlaced 8-bit RGBA", 8, 8, 8, 6, 1, (1 + 4) + (1 + 4) + (1 + 8) + 2 * (1 + 8) + 2 * (1 + 16) +
                                                    4 * (1 + 16) + 4 * (1 + 32)},
      // 1 × 1: the first pass alone.
      {"interlaced 1×1 16-bit RGB", 1, 1, 16, 2, 1, 1 + 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto exact = decode_image(png_with_data(c.w, c.h, c.depth, c.color, c.interlace, c.raw));
    ASSERT_TRUE(exact.ok()) << exact.error().message();
    EXPECT_EQ(exact->width, int(c.w));
    EXPECT_EQ(exact->height, int(c.h));
    auto short_one = decode_image(png_with_data(c.w, c.h, c.depth, c.color, c.interlace, c.raw - 1));
    ASSERT_FALSE(short_one.ok());
    EXPECT_EQ(short_one.error().message(), fmt::format("image: its data holds {} of the {} bytes of its {}×{} pixels",
                                                       c.raw - 1, c.raw, c.w, c.h));
  }

  // A header of 16384 × 6103 (400 MB as RGBA) over no data at all.
  auto empty = decode_image(png_claiming(16384, 6103));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "image: its data holds 0 of the 399972311 bytes of its 16384×6103 pixels");
}

// A PNG of the given header over raw (the filtered rows, deflated), with
// optional PLTE and tRNS bodies.
base::Bytes png_of_rows(uint32_t w, uint32_t h, int depth, int color, int interlace, const base::Bytes& raw,
                        const base::Bytes& plte, const base::Bytes& trns) {
  base::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  base::Bytes ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr.insert(ihdr.end(), {uint8_t(depth), uint8_t(color), 0, 0, uint8_t(interlace)});
  chunk(out, "IHDR", ihdr);
  if (!plte.empty()) chunk(out, "PLTE", plte);
  if (!trns.empty()) chunk(out, "tRNS", trns);
  uLongf packed_len = compressBound(uLong(raw.size()));
  base::Bytes packed(packed_len);
  EXPECT_EQ(compress(packed.data(), &packed_len, raw.data(), uLong(raw.size())), Z_OK);
  packed.resize(packed_len);
  // Two IDAT chunks: the stream runs across them.
  const size_t half = packed.size() / 2;
  chunk(out, "IDAT", base::BytesView(packed).first(half));
  chunk(out, "IDAT", base::BytesView(packed).subspan(half));
  chunk(out, "IEND", {});
  return out;
}

// Every colour type, depth and interlacing, every row filter, palettes and
// transparency keys: the pixels are stb's for the same file.
TEST(ImageCodec, PngPixelsAreStbsForEveryForm) {
  struct Form {
    int color, depth;
  };
  const Form forms[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1}, {3, 2},
                        {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  std::mt19937 gen(72);
  for (const auto& form : forms)
    for (int interlace = 0; interlace < 2; ++interlace)
      for (int keyed = 0; keyed < 2; ++keyed) {
        if (keyed && (form.color == 4 || form.color == 6)) continue;
        const uint32_t w = 13, h = 11;
        SCOPED_TRACE(fmt::format("colour {} depth {} interlace {} keyed {}", form.color, form.depth, interlace, keyed));
        const int channels = form.color == 0 || form.color == 3 ? 1 : form.color == 2 ? 3 : form.color == 4 ? 2 : 4;
        const size_t bits = size_t(channels) * size_t(form.depth);
        // The rows of each pass: a filter byte (0–4), then samples. Keyed
        // files take samples of 0 and 1 under filter 0, so the key is met.
        base::Bytes raw;
        const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (int p = 0; p < (interlace ? 7 : 1); ++p) {
          const int xo = interlace ? passes[p][0] : 0, yo = interlace ? passes[p][1] : 0;
          const int dx = interlace ? passes[p][2] : 1, dy = interlace ? passes[p][3] : 1;
          const uint32_t pw = w > uint32_t(xo) ? (w - xo + dx - 1) / dx : 0;
          const uint32_t ph = h > uint32_t(yo) ? (h - yo + dy - 1) / dy : 0;
          if (!pw || !ph) continue;
          for (uint32_t r = 0; r < ph; ++r) {
            raw.push_back(keyed ? 0 : uint8_t(gen() % 5));
            for (size_t b = 0; b < (pw * bits + 7) / 8; ++b) {
              raw.push_back(keyed ? uint8_t(gen() % 2) : uint8_t(gen()));
            }
          }
        }
        base::Bytes plte, trns;
        if (form.color == 3) {
          // Every index the depth can name has its entry.
          for (int i = 0; i < (1 << form.depth) * 3; ++i) plte.push_back(uint8_t(gen()));
          if (keyed)
            for (int i = 0; i < std::min(5, 1 << form.depth); ++i) trns.push_back(uint8_t(gen()));
        } else if (keyed) {
          // The key 0 (grey) or 0,1,0 (RGB), 16 bits each.
          trns = form.color == 0 ? base::Bytes{0, 0} : base::Bytes{0, 0, 0, 1, 0, 0};
        }
        const base::Bytes file = png_of_rows(w, h, form.depth, form.color, interlace, raw, plte, trns);
        int sw = 0, sh = 0, sn = 0;
        stbi_uc* want = stbi_load_from_memory(file.data(), int(file.size()), &sw, &sh, &sn, 4);
        ASSERT_NE(want, nullptr) << stbi_failure_reason();
        auto got = decode_image(file);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->width, sw);
        EXPECT_EQ(got->height, sh);
        EXPECT_EQ(got->rgba, std::vector<uint8_t>(want, want + size_t(sw) * size_t(sh) * 4));
        stbi_image_free(want);
      }
}

// A 1 × 1 image whose data inflates to 16 MiB: its 16 KiB are refused once
// inflating passes what one pixel takes, whatever the rest holds.
TEST(ImageCodec, PngDataInflatingPastItsHeaderIsRefused) {
  const base::Bytes bomb = png_with_data(1, 1, 8, 6, 0, size_t(16) << 20);
  EXPECT_LT(bomb.size(), size_t(32) << 10);
  auto got = decode_image(bomb);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "image: its data inflates past the 5 bytes of its 1×1 pixels");
  // Trailing bytes some writers leave after the pixels still decode.
  EXPECT_TRUE(decode_image(png_with_data(1, 1, 8, 6, 0, 5 + 1000)).ok());
}

TEST(ImageCodec, BadInputFailsWithAReason) {
  EXPECT_FALSE(decode_image({}).ok());
  EXPECT_FALSE(decode_image(base::as_bytes("not an image at all")).ok());
  auto png = *encode_png(gradient(4, 4));
  EXPECT_FALSE(decode_image(base::BytesView(png).first(png.size() / 2)).ok());
  EXPECT_FALSE(is_png(base::as_bytes("\x89PNG")));
  // A JPEG whose Huffman table counts more codes than a table holds (stb
  // would write past its own): after a fill byte, a table segment running
  // past the end of the file, which reads as zeros.
  auto tables = decode_image(*base::hex_decode("ffd8ffffc4ff0100d8ffffff01003b"));
  ASSERT_FALSE(tables.ok());
  EXPECT_EQ(tables.error().message(), "image: a JPEG Huffman table of 1041 codes");
}

TEST(ImageCodec, CatmullRomResizeKeepsFlatAreasAndOrder) {
  Image img = gradient(40, 20);
  Image half = resize_catmull_rom(img, 20, 10);
  ASSERT_EQ(half.width, 20);
  ASSERT_EQ(half.height, 10);
  ASSERT_EQ(half.rgba.size(), 20u * 10 * 4);
  for (int x = 0; x < 20; ++x) {
    const uint8_t* p = &half.rgba[(5 * 20 + x) * 4];
    EXPECT_NEAR(p[2], 77, 1) << x;  // a flat channel stays flat
    if (x > 0) {
      EXPECT_GE(p[0], half.rgba[(5 * 20 + x - 1) * 4]) << x;  // a ramp stays a ramp
    }
  }
  Image up = resize_catmull_rom(gradient(3, 3), 12, 12);
  EXPECT_EQ(up.rgba.size(), 12u * 12 * 4);
  EXPECT_TRUE(resize_catmull_rom(img, 0, 5).empty());
  EXPECT_TRUE(resize_catmull_rom(Image{}, 5, 5).empty());
}

}  // namespace
}  // namespace tarnel::platform
