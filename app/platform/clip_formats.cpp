/*
 * Converts text between UTF-8 and UTF-16 and builds and reads the Windows clipboard's byte
 * layouts: the dropped-files block, bitmaps given a BMP file header, a BMP file written from an
 * RGBA image, and an image's short identity. Little-endian readers and writers in the anonymous
 * namespace serve every format. The UTF-8 decoder feeds utf16_of, which copy_utf16 and
 * drop_files_block build on. check_dib and dib_to_bmp share dib_pixel_offset's rule for where the
 * pixels start.
 */
#include "app/platform/clip_formats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "app/platform/image_codec.h"
#include "base/encoding.h"

namespace tarnel::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The readers do no bounds check: callers make sure off + 1 (off + 3 for the 32-bit ones) lies
// inside b.
uint16_t u16_at(base::BytesView b, size_t off) { return uint16_t(b[off] | (b[off + 1] << 8)); }
uint32_t u32_at(base::BytesView b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}
// Reinterprets the bits, so bytes FE FF FF FF read as -2, the sign a top-down bitmap's height
// carries.
int32_t i32_at(base::BytesView b, size_t off) { return static_cast<int32_t>(u32_at(b, off)); }

void put16(base::Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put32(base::Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Overwrites four bytes already written, for a field whose value is known only after the body.
void set32(base::Bytes& out, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[off + i] = uint8_t(v >> (8 * i));
}

// The next code point of s at i (advancing i); invalid or overlong sequences
// and encoded surrogates read as U+FFFD, one byte at a time.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Lead bytes C0 and C1 (always overlong), F5 and above, and bare continuation bytes get length 0
  // and read as U+FFFD.
  int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed, so a byte that breaks the sequence is read again as a fresh
    // start: "\xE2A" gives U+FFFD then 'A'.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  // Two-byte overlongs are already excluded by the lead byte. For ED A0 80 the value is 0xD800, so
  // ED becomes U+FFFD, and A0 and 80 each become U+FFFD as stray continuations.
  bool bad = (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
  if (bad) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

// Expects cp no greater than 0x10FFFF, which the decoder and the surrogate-pair join both keep.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::optional<std::u16string> utf16_of(std::string_view utf8) {
  std::u16string out;
  // Every UTF-8 sequence yields no more UTF-16 units than it has bytes, so this reserve is enough.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = next_code_point(utf8, i);
    // Only a literal zero byte yields 0 here; C0 80 reads as two replacements.
    if (cp == 0) return std::nullopt;
    // U+1F600: 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

size_t copy_utf16(std::string_view utf8, std::span<char16_t> buf) {
  if (buf.empty()) return 0;
  // Both ends are zeroed before converting, so a failed conversion still leaves an empty,
  // terminated text.
  buf[0] = 0;
  buf[buf.size() - 1] = 0;
  const auto wide = utf16_of(utf8);
  if (!wide) return 0;
  // One unit is held back for the terminating zero.
  size_t n = std::min(wide->size(), buf.size() - 1);
  // A high surrogate as the last unit kept would lose its low half.
  if (n > 0 && n < wide->size() && (*wide)[n - 1] >= 0xD800 && (*wide)[n - 1] <= 0xDBFF) --n;
  std::copy_n(wide->begin(), n, buf.begin());
  buf[n] = 0;
  return n;
}

std::string utf8_of(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // D83D DE00 joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf16_from_le(base::BytesView bytes) {
  // Integer division drops an odd last byte.
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = char16_t(u16_at(bytes, 2 * i));
  return out;
}

std::optional<base::Bytes> drop_files_block(const std::vector<std::string>& paths) {
  base::Bytes out;
  // The list offset of 20 puts the names right after the five 32-bit header fields; the drop point
  // and non-client flag stay zero, and the last field marks the names as wide.
  put32(out, 20);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 1);
  size_t kept = 0;
  for (const auto& p : paths) {
    auto w = utf16_of(p);
    // An empty path would write a lone zero unit, which would end the list early.
    if (!w || w->empty()) continue;
    for (char16_t u : *w) put16(out, u);
    put16(out, 0);
    ++kept;
  }
  if (kept == 0) return std::nullopt;
  // The extra zero unit is the empty entry that ends the list.
  put16(out, 0);
  return out;
}

std::optional<std::vector<std::u16string>> parse_drop_files(base::BytesView block) {
  if (block.size() < 20) return std::nullopt;
  size_t pos = u32_at(block, 0);
  const bool wide = u32_at(block, 16) != 0;
  // An offset below 20 would read the header itself as names.
  if (pos < 20 || pos > block.size()) return std::nullopt;
  const size_t unit = wide ? 2 : 1;
  std::vector<std::u16string> out;
  for (;;) {
    std::u16string name;
    for (;;) {
      if (pos + unit > block.size()) return std::nullopt;  // the list runs off the block
      // A narrow name's bytes become units of the same value, without decoding.
      const char16_t c = wide ? char16_t(u16_at(block, pos)) : char16_t(block[pos]);
      pos += unit;
      if (c == 0) break;
      name += c;
    }
    // The first empty name ends the list, so a list with no names gives an empty vector, not
    // nullopt.
    if (name.empty()) return out;
    out.push_back(std::move(name));
  }
}

std::optional<uint32_t> dib_pixel_offset(base::BytesView dib) {
  if (dib.size() < 40) return std::nullopt;
  // The sum is held in 64 bits so that no field value can overflow it.
  uint64_t header = u32_at(dib, 0);
  uint16_t bits = u16_at(dib, 14);
  uint32_t compression = u32_at(dib, 16);
  uint64_t colours = 0;
  if (bits <= 8) {
    uint64_t used = u32_at(dib, 32);
    // At 8 bits with colours used 0 the table is 4 × 256 = 1024 bytes; with 16 colours used it is
    // 64 bytes.
    colours = 4 * (used != 0 ? used : uint64_t(1) << bits);
  }
  uint64_t masks = 0;
  // Headers of 52 bytes and more hold their masks inside, so only the 40-byte header gets this
  // addition.
  if (header == 40 && compression == 3) masks = 12;
  if (header == 40 && compression == 6) masks = 16;
  // 24 bits with a 40-byte header gives 54; 32-bit bit fields give 54 + 12 = 66.
  uint64_t off = 14 + header + colours + masks;
  // For example, colours used of 0xFFFFFFFF makes the table about 16 GiB, which is refused here.
  if (off > UINT32_MAX) return std::nullopt;
  return uint32_t(off);
}

base::Error check_dib(base::BytesView dib) {
  if (dib.size() < 40) return base::Error::make(fmt::format("bitmap of {} bytes is shorter than its header", dib.size()));
  uint32_t header = u32_at(dib, 0);
  // Every later read lies within the first 40 bytes, which the size check above guarantees.
  if (header < 40 || header > dib.size())
    return base::Error::make(fmt::format("bitmap header of {} bytes in a bitmap of {}", header, dib.size()));
  // Widened to 64 bits so that negating a height of INT32_MIN cannot overflow.
  int64_t width = i32_at(dib, 4);
  int64_t height = i32_at(dib, 8);
  if (width <= 0 || height == 0) return base::Error::make(fmt::format("bitmap of {}×{} pixels", width, height));
  // A negative height marks a top-down bitmap; only its size matters from here on.
  if (height < 0) height = -height;
  if (auto err = check_image_size(width, height)) return err;
  // 8192 × 8192 × 4 is exactly 256 MiB and passes; one more row fails.
  if (uint64_t(width) * uint64_t(height) * 4 > kMaxBitmapRgba)
    return base::Error::make(fmt::format("bitmap of {}×{} pixels would take {} bytes as RGBA, more than {}", width,
                                         height, uint64_t(width) * uint64_t(height) * 4, kMaxBitmapRgba));
  uint16_t bits = u16_at(dib, 14);
  uint32_t compression = u32_at(dib, 16);
  // Run-length (1, 2), JPEG (4) and PNG (5) bitmaps hold fewer bytes than their
  // rows; the others hold every row.
  auto offset = dib_pixel_offset(dib);
  // The offset is at least 54 here, so subtracting 14 cannot wrap; the result is where the pixels
  // start inside the bitmap.
  if (!offset || *offset - 14 > dib.size())
    return base::Error::make(fmt::format("bitmap's colour table runs past its {} bytes", dib.size()));
  if (compression == 0 || compression == 3 || compression == 6) {
    // Rows are padded to whole 32-bit words: 2 pixels at 24 bits give (48 + 31) / 32 × 4 = 8
    // bytes.
    uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
    uint64_t need = uint64_t(*offset) - 14 + stride * uint64_t(height);
    // With 0 bits the row size would be 0 and the size test would always pass.
    if (bits == 0 || need > dib.size())
      return base::Error::make(fmt::format("bitmap of {}×{} pixels at {} bits needs {} bytes, has {}", width, height,
                                           bits, need, dib.size()));
  }
  return {};
}

base::Bytes dib_to_bmp(base::BytesView dib) {
  base::Bytes out;
  out.reserve(dib.size() + 14);
  out.push_back('B');
  out.push_back('M');
  put32(out, uint32_t(dib.size() + 14));
  put16(out, 0);
  put16(out, 0);
  // A bitmap shorter than the 40-byte header gets offset 14, just past the file header.
  put32(out, dib_pixel_offset(dib).value_or(14));
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

base::Bytes bmp_file(const Image& image) {
  if (image.empty()) return {};
  const uint32_t pixels = uint32_t(image.width) * uint32_t(image.height) * 4;
  base::Bytes out;
  out.reserve(54 + pixels);
  out.push_back('B');
  out.push_back('M');
  put32(out, 54 + pixels);
  put32(out, 0);
  // 14 + 40: no colour table or masks come between the header and the pixels.
  put32(out, 54);
  put32(out, 40);
  put32(out, uint32_t(image.width));
  put32(out, uint32_t(image.height));  // positive: bottom-up
  put16(out, 1);                       // planes
  put16(out, 32);                      // bits per pixel
  put32(out, 0);                       // uncompressed
  put32(out, pixels);
  put32(out, 2835);  // 72 dots per inch, in dots per metre
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  // Rows are written from the last to the first, with red and blue swapped in each pixel.
  for (int y = image.height - 1; y >= 0; --y) {
    const uint8_t* row = image.rgba.data() + size_t(y) * size_t(image.width) * 4;
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = row + size_t(x) * 4;
      out.push_back(p[2]);
      out.push_back(p[1]);
      out.push_back(p[0]);
      out.push_back(p[3]);
    }
  }
  // Rewrites the file size from the number of bytes actually written.
  set32(out, 2, uint32_t(out.size()));
  return out;
}

std::string img_key(base::BytesView bytes) {
  // Bytes past the 24th don't enter the key, so images of equal size that differ only after them
  // get the same key.
  return fmt::format("{}:{}", bytes.size(), base::hex_encode(bytes.first(std::min<size_t>(bytes.size(), 24))));
}

}  // namespace tarnel::platform
