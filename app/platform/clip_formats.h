// The byte layouts of the Windows clipboard, portable so that they are built
// and tested everywhere: UTF-16 text, the dropped-files block, the bitmap
// (DIB) turned into a BMP file and back, and the short identity of an image.
//
// Dropped-files block (predefined format 15), little-endian:
//   14 00 00 00  offset of the name list (20)
//   00 00 00 00  00 00 00 00  drop point x and y
//   00 00 00 00  non-client flag
//   01 00 00 00  wide characters
//   then each path in UTF-16 with one zero unit, then one more zero unit:
//   "C:\a" → 43 00 3a 00 5c 00 61 00 00 00, and 00 00 after the last path.
//
// BMP file = 14-byte file header + the bitmap: "BM", file size (u32), two
// reserved u16 (0), pixel offset (u32) = 14 + info header size + colour table
// + masks. The colour table exists for 8 bits per pixel or fewer (4 × colours
// used, or 4 × 2^bits when that field is 0). Bit-field masks follow the header
// only when it is the 40-byte one: 12 bytes with compression 3 (bit fields),
// 16 with compression 6 (alpha bit fields); the larger headers (52, 56, 108,
// 124 bytes) hold their masks inside.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/image.h"
#include "base/bytes.h"
#include "base/error.h"

namespace tarnel::platform {

// UTF-8 → UTF-16; invalid UTF-8 reads as U+FFFD. nullopt when the text holds
// a zero character (it would end the text early on the clipboard).
std::optional<std::u16string> utf16_of(std::string_view utf8);
// UTF-16 → UTF-8; a lone surrogate reads as U+FFFD.
std::string utf8_of(std::u16string_view utf16);
// Little-endian UTF-16 bytes (an odd last byte is ignored) as UTF-16 units.
std::u16string utf16_from_le(base::BytesView bytes);
// Copies the UTF-16 form of utf8 with its terminating zero into a fixed buffer
// (the Windows tray's tooltip, balloon title and text), as much as fits: the
// buffer's last unit is always zero, and a cut that would fall inside a
// surrogate pair falls before it, so no lone half is left at the end. A text
// holding a zero character copies nothing (the buffer becomes an empty text).
// The number of units copied, the zero not counted.
size_t copy_utf16(std::string_view utf8, std::span<char16_t> buf);

// The dropped-files block of paths; a path holding a zero character is left
// out. nullopt when no path is left.
std::optional<base::Bytes> drop_files_block(const std::vector<std::string>& paths);
// The paths of a dropped-files block, in order: the name list starts at the
// offset the header names and ends at its empty entry; narrow names (wide flag
// 0) read byte for byte. Nothing is read past the block's end: nullopt when
// the header does not fit, the offset falls outside the block, or the list
// (a name or the empty entry after the last) is not ended inside it.
std::optional<std::vector<std::u16string>> parse_drop_files(base::BytesView block);

// Where a bitmap's pixels start in its BMP file (rules above); nullopt for a
// bitmap shorter than the 40-byte header.
std::optional<uint32_t> dib_pixel_offset(base::BytesView dib);
// The most bytes a bitmap's pixels may take as RGBA (256 MiB): a bitmap is
// read whole from the clipboard and converted at once.
inline constexpr uint64_t kMaxBitmapRgba = uint64_t(256) << 20;
// Refuses a bitmap that can't be what it claims before any pixel buffer is
// made: shorter than its header, dimensions past the image cap, RGBA past
// kMaxBitmapRgba, or uncompressed rows needing more bytes than the bitmap
// holds.
base::Error check_dib(base::BytesView dib);
// The BMP file of a bitmap: the file header above, then the bitmap unchanged.
base::Bytes dib_to_bmp(base::BytesView dib);
// A BMP file of image: the 40-byte header, 32 bits per pixel (blue, green,
// red, alpha), uncompressed, rows bottom to top. Empty for an empty image.
base::Bytes bmp_file(const Image& image);

// The identity of an image for duplicate tests: its byte count, a colon and
// the lower-case hexadecimal of its first 24 bytes ("3:616263" for "abc").
std::string img_key(base::BytesView bytes);

}  // namespace tarnel::platform
