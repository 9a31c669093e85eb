#include "app/platform/image_codec.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/platform/pages.h"

// clang-format off
#include "app/platform/stb_config.h"
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
// clang-format on

namespace tarnel::platform {

base::Error check_image_size(int64_t width, int64_t height, const ImageCap& cap) {
  if (width > cap.max_side || height > cap.max_side || uint64_t(width) * uint64_t(height) > cap.max_pixels)
    return base::Error::make(fmt::format("image too large: {}×{}", width, height));
  return {};
}

bool is_png(base::BytesView data) {
  static constexpr uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return data.size() >= 8 && std::memcmp(data.data(), kSig, 8) == 0;
}

namespace {

uint32_t be32(base::BytesView b, size_t o) { return base::get_be32(b.data() + o); }
uint32_t le32(base::BytesView b, size_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}

// The dimensions a PNG, GIF or BMP header claims, read here because stb's
// header reader gives up on large claims without saying what they were.
bool claimed_size(base::BytesView d, int64_t& w, int64_t& h) {
  if (is_png(d) && d.size() >= 24) {
    w = be32(d, 16);
    h = be32(d, 20);
    return true;
  }
  if (d.size() >= 10 && d[0] == 'G' && d[1] == 'I' && d[2] == 'F') {
    w = d[6] | d[7] << 8;
    h = d[8] | d[9] << 8;
    return true;
  }
  if (d.size() >= 26 && d[0] == 'B' && d[1] == 'M' && le32(d, 14) >= 40) {
    w = static_cast<int32_t>(le32(d, 18));
    h = static_cast<int32_t>(le32(d, 22));
    if (h < 0) h = -h;
    return true;
  }
  return false;
}

// ---- the decoder's allocator ----
//
// Each block starts with a header of 16 bytes (stb's SIMD code wants 16-byte
// alignment). Blocks of kMappedFrom bytes and more are pages mapped for the
// block alone: the decoded pixels are copied out of one chunk by chunk, each
// chunk's pages given back as soon as it is copied, so that the pixels are
// never held twice.

constexpr size_t kHeader = 16;
constexpr size_t kMappedFrom = size_t(1) << 20;
constexpr uint64_t kMallocKind = 0, kMappedKind = 1;

struct BlockHeader {
  uint64_t size;  // bytes the decoder asked for
  uint64_t kind;  // kMallocKind, or kMappedKind
};
static_assert(sizeof(BlockHeader) == kHeader);

size_t mapped_length(size_t size) {
  const size_t page = page_size();
  return (size + kHeader + page - 1) / page * page;
}

BlockHeader* header_of(void* p) { return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(p) - kHeader); }

void* new_block(size_t size) {
  if (size > SIZE_MAX - 2 * kMappedFrom) return nullptr;
  void* base = size >= kMappedFrom ? map_pages(mapped_length(size)) : std::malloc(size + kHeader);
  if (!base) return nullptr;
  auto* h = static_cast<BlockHeader*>(base);
  h->size = size;
  h->kind = size >= kMappedFrom ? kMappedKind : kMallocKind;
  return static_cast<uint8_t*>(base) + kHeader;
}

void free_block(void* p) {
  if (!p) return;
  BlockHeader* h = header_of(p);
  if (h->kind == kMappedKind)
    unmap_pages(h, mapped_length(h->size));
  else
    std::free(h);
}

// ---- the decode slots ----

class DecodeSlots {
 public:
  bool try_take() {
    std::lock_guard lk(mu_);
    if (busy_ >= kMaxDecodes) return false;
    ++busy_;
    return true;
  }
  void take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return busy_ < kMaxDecodes; });
    ++busy_;
  }
  void give_back() {
    {
      std::lock_guard lk(mu_);
      --busy_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
};

DecodeSlots& decode_slots() {
  static DecodeSlots slots;
  return slots;
}

struct SlotHeld {
  ~SlotHeld() { decode_slots().give_back(); }
};

// ---- a PNG's image data against its header ----

// The bytes a PNG's image data inflates to for its header's size, colour type,
// depth and interlacing (each row with its filter byte); 0 for a header no
// decoder takes.
uint64_t png_data_size(uint32_t w, uint32_t h, int depth, int color, int interlace) {
  int channels = 0;
  switch (color) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return 0;
  }
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return 0;
  const uint64_t bits = uint64_t(channels) * uint64_t(depth);
  auto rows = [&](uint64_t pw, uint64_t ph) { return pw && ph ? ph * (1 + (pw * bits + 7) / 8) : 0; };
  if (interlace == 0) return rows(w, h);
  static constexpr int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  for (const auto& p : kPass) {
    const uint64_t pw = w > uint32_t(p[0]) ? (w - p[0] + p[2] - 1) / p[2] : 0;
    const uint64_t ph = h > uint32_t(p[1]) ? (h - p[1] + p[3] - 1) / p[3] : 0;
    total += rows(pw, ph);
  }
  return total;
}

// A PNG's chunks as far as they are whole: the header, the palette and
// transparency before the image data, and the image data's pieces.
struct PngFile {
  uint32_t w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  bool header = false, cgbi = false;
  base::BytesView plte, trns;
  std::vector<base::BytesView> idat;
};

PngFile png_chunks(base::BytesView d) {
  PngFile f;
  size_t at = 8;
  while (at + 12 <= d.size()) {
    const uint32_t len = be32(d, at);
    if (len > d.size() - at - 12) break;
    const base::BytesView type = d.subspan(at + 4, 4);
    const base::BytesView body = d.subspan(at + 8, len);
    auto is = [&](const char* t) { return std::memcmp(type.data(), t, 4) == 0; };
    if (is("CgBI")) f.cgbi = true;
    if (is("IHDR") && len >= 13 && !f.header) {
      f.header = true;
      f.w = be32(body, 0);
      f.h = be32(body, 4);
      f.depth = body[8];
      f.color = body[9];
      f.interlace = body[12];
    }
    if (is("PLTE") && f.idat.empty()) f.plte = body;
    if (is("tRNS") && f.idat.empty()) f.trns = body;
    if (is("IDAT")) f.idat.push_back(body);
    if (is("IEND")) break;
    at += 12 + size_t(len);
  }
  return f;
}

// For the PNGs left to stb (an iPhone's "CgBI" files): inflates the image
// data into a small buffer and counts it, without keeping it: data that
// inflates past what the header's pixels take (a few bytes claiming
// gigabytes) or short of it is refused before stb makes any buffer for it.
// What is not a PNG the decoder reads is left to the decoder.
base::Error check_png_data(base::BytesView d) {
  constexpr uint64_t kSlack = 64 * 1024;  // trailing bytes some writers leave
  const PngFile f = png_chunks(d);
  const uint32_t w = f.w, h = f.h;
  const std::vector<base::BytesView>& pieces = f.idat;
  const uint64_t want = f.header ? png_data_size(w, h, f.depth, f.color, f.interlace) : 0;
  if (want == 0 || pieces.empty()) return {};
  z_stream z{};
  if (inflateInit2(&z, f.cgbi ? -15 : 15) != Z_OK) return base::Error::make("image: no inflater");
  std::vector<uint8_t> out(64 * 1024);
  uint64_t got = 0;
  int rc = Z_OK;
  for (size_t i = 0; i < pieces.size() && rc == Z_OK; ++i) {
    z.next_in = const_cast<Bytef*>(pieces[i].data());
    z.avail_in = static_cast<uInt>(pieces[i].size());
    while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      got += out.size() - z.avail_out;
      if (got > want + kSlack) break;
      if (rc == Z_BUF_ERROR) rc = Z_OK;  // wants the next piece
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
  }
  const std::string why = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (got > want + kSlack)
    return base::Error::make(fmt::format("image: its data inflates past the {} bytes of its {}×{} pixels", want, w, h));
  // A wrong checksum at the very end is the decoder's to judge; any other
  // fault in the stream is refused here.
  if (rc == Z_DATA_ERROR && why != "incorrect data check")
    return base::Error::make(fmt::format("image: damaged data ({})", why));
  if (got < want)
    return base::Error::make(fmt::format("image: its data holds {} of the {} bytes of its {}×{} pixels", got, want, w, h));
  return {};
}

// ---- PNG, a row at a time ----
//
// A PNG is decoded here rather than by stb, which inflates the whole image
// data first and then makes the pixels beside it: here the data is inflated a
// row at a time into two row buffers, each row unfiltered and written into
// the RGBA pixels at once, so a decode holds its output and a few rows. The
// pixels are stb's for the same file: 16-bit samples keep their high byte,
// grey below 8 bits is scaled to 0–255, tRNS keys and palette alphas apply,
// gAMA and the other chunks are not read. An iPhone's "CgBI" file is left to
// stb.


// The image data as one stream over its IDAT chunks, counted.
class PngStream {
 public:
  explicit PngStream(const std::vector<base::BytesView>& pieces) : pieces_(pieces) {
    ok_ = inflateInit(&z_) == Z_OK;
  }
  ~PngStream() {
    if (ok_) inflateEnd(&z_);
  }
  PngStream(const PngStream&) = delete;
  PngStream& operator=(const PngStream&) = delete;

  // Fills [dst, dst + n); false when the stream ends or fails first.
  bool read(uint8_t* dst, size_t n) {
    z_.next_out = dst;
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out > 0) {
      if (!step()) break;
    }
    got_ += n - z_.avail_out;
    return z_.avail_out == 0;
  }
  // How many more bytes the stream holds, counting to at most limit + 1.
  uint64_t rest(uint64_t limit) {
    uint8_t buf[16384];
    uint64_t more = 0;
    while (more <= limit) {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      const bool went = step();
      more += sizeof buf - z_.avail_out;
      if (!went || z_.avail_out == sizeof buf) break;
    }
    return more;
  }
  uint64_t got() const { return got_; }
  // The stream's fault, or none where it ended or only ran out of data.
  std::string fault() const { return fault_; }

 private:
  // One inflate call, with the next piece when the last is used up; false at
  // the end of the stream, at a fault or without more data.
  bool step() {
    if (!ok_ || ended_) return false;
    if (z_.avail_in == 0) {
      if (next_ >= pieces_.size()) return false;
      z_.next_in = const_cast<Bytef*>(pieces_[next_].data());
      z_.avail_in = static_cast<uInt>(pieces_[next_].size());
      ++next_;
    }
    const int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) ended_ = true;
    if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return true;
    // A wrong checksum at the very end comes after every byte.
    if (!(rc == Z_DATA_ERROR && z_.msg && std::string_view(z_.msg) == "incorrect data check"))
      fault_ = z_.msg ? z_.msg : "inflate failed";
    ended_ = true;
    return true;
  }

  const std::vector<base::BytesView>& pieces_;
  z_stream z_{};
  size_t next_ = 0;
  bool ok_ = false, ended_ = false;
  uint64_t got_ = 0;
  std::string fault_;
};

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// Undoes a row's filter in place; prev is the row above (zeros for the first).
bool unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, size_t len, size_t bpp) {
  switch (type) {
    case 0: return true;
    case 1:
      for (size_t i = bpp; i < len; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < len; ++i) row[i] = uint8_t(row[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < len; ++i) row[i] = uint8_t(row[i] + ((i >= bpp ? row[i - bpp] : 0) + prev[i]) / 2);
      return true;
    case 4:
      for (size_t i = 0; i < len; ++i)
        row[i] = uint8_t(row[i] + paeth(i >= bpp ? row[i - bpp] : 0, prev[i], i >= bpp ? prev[i - bpp] : 0));
      return true;
    default: return false;
  }
}

bool png_form_ok(int depth, int color) {
  switch (color) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

base::Result<Image> decode_png(const PngFile& f) {
  constexpr uint64_t kSlack = 64 * 1024;  // trailing bytes some writers leave
  if (!f.header) return base::Error::make("image: PNG without its header");
  if (f.w == 0 || f.h == 0) return base::Error::make("image: 0-pixel image");
  if (!png_form_ok(f.depth, f.color)) return base::Error::make("image: bad colour type or bit depth");
  if (f.interlace > 1) return base::Error::make("image: bad interlace method");
  if (f.color == 3 && (f.plte.size() < 3 || f.plte.size() > 768 || f.plte.size() % 3 != 0))
    return base::Error::make("image: palette image without its palette");
  if (f.idat.empty()) return base::Error::make("image: no image data");
  const uint64_t want = png_data_size(f.w, f.h, f.depth, f.color, f.interlace);
  const int channels = f.color == 0 || f.color == 3 ? 1 : f.color == 2 ? 3 : f.color == 4 ? 2 : 4;
  const size_t bits = size_t(channels) * size_t(f.depth);
  const size_t bpp = std::max<size_t>(1, bits / 8);

  // The palette, or the colour a tRNS chunk makes transparent.
  uint8_t palette[256][4];
  // An index past the palette's entries reads as transparent black.
  for (auto& e : palette) e[0] = e[1] = e[2] = e[3] = 0;
  for (size_t i = 0; i * 3 < f.plte.size(); ++i) {
    for (int c = 0; c < 3; ++c) palette[i][c] = f.plte[i * 3 + c];
    palette[i][3] = 255;
  }
  bool keyed = false;
  uint16_t key[3] = {0, 0, 0};
  if (f.color == 3) {
    for (size_t i = 0; i < f.trns.size() && i < 256; ++i) palette[i][3] = f.trns[i];
  } else if ((f.color == 0 && f.trns.size() >= 2) || (f.color == 2 && f.trns.size() >= 6)) {
    keyed = true;
    for (int c = 0; c < (f.color == 0 ? 1 : 3); ++c) key[c] = uint16_t(f.trns[2 * c] << 8 | f.trns[2 * c + 1]);
    if (f.depth < 16)
      for (auto& k : key) k &= uint16_t((1u << f.depth) - 1);
  }

  Image img;
  img.width = int(f.w);
  img.height = int(f.h);
  // Rows in order grow the pixels as they come, so that data short of its
  // header's claim costs only what it holds; interlaced passes write all over.
  const size_t row_rgba = size_t(f.w) * 4;
  if (f.interlace)
    img.rgba.resize(row_rgba * f.h);
  else
    img.rgba.reserve(row_rgba * f.h);
  PngStream in(f.idat);
  static constexpr int kFull[1][4] = {{0, 0, 1, 1}};
  static constexpr int kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  const int (*passes)[4] = f.interlace ? kAdam7 : kFull;
  const int n_passes = f.interlace ? 7 : 1;
  const uint32_t scale = f.depth == 1 ? 0xFF : f.depth == 2 ? 0x55 : f.depth == 4 ? 0x11 : 1;
  std::vector<uint8_t> cur, prev;
  for (int p = 0; p < n_passes; ++p) {
    const uint32_t xo = uint32_t(passes[p][0]), yo = uint32_t(passes[p][1]);
    const uint32_t dx = uint32_t(passes[p][2]), dy = uint32_t(passes[p][3]);
    const uint32_t pw = f.w > xo ? (f.w - xo + dx - 1) / dx : 0;
    const uint32_t ph = f.h > yo ? (f.h - yo + dy - 1) / dy : 0;
    if (pw == 0 || ph == 0) continue;
    const size_t len = (size_t(pw) * bits + 7) / 8;
    cur.assign(len + 1, 0);
    prev.assign(len + 1, 0);
    for (uint32_t r = 0; r < ph; ++r) {
      if (!in.read(cur.data(), cur.size())) {
        if (!in.fault().empty()) return base::Error::make(fmt::format("image: damaged data ({})", in.fault()));
        return base::Error::make(
            fmt::format("image: its data holds {} of the {} bytes of its {}×{} pixels", in.got(), want, f.w, f.h));
      }
      if (!unfilter(cur[0], cur.data() + 1, prev.data() + 1, len, bpp))
        return base::Error::make(fmt::format("image: bad row filter {}", cur[0]));
      const uint8_t* row = cur.data() + 1;
      if (!f.interlace) img.rgba.resize(img.rgba.size() + row_rgba);
      uint8_t* out = img.rgba.data() + (size_t(yo + r * dy) * f.w + xo) * 4;
      const size_t step = size_t(dx) * 4;
      auto sample = [&](size_t i) -> uint32_t {  // sample i of the row, as stored
        if (f.depth == 8) return row[i];
        if (f.depth == 16) return uint32_t(row[2 * i] << 8 | row[2 * i + 1]);
        const size_t bit = i * size_t(f.depth);
        return (row[bit / 8] >> (8 - f.depth - bit % 8)) & ((1u << f.depth) - 1);
      };
      auto byte = [&](uint32_t v) { return uint8_t(f.depth == 16 ? v >> 8 : f.depth < 8 ? v * scale : v); };
      if (f.depth == 8 && f.color == 6 && dx == 1) {  // the common forms first
        std::memcpy(out, row, size_t(pw) * 4);
      } else if (f.depth == 8 && f.color == 2 && dx == 1 && !keyed) {
        for (uint32_t x = 0; x < pw; ++x) {
          const uint8_t* in_px = row + size_t(x) * 3;
          uint8_t* px = out + size_t(x) * 4;
          px[0] = in_px[0], px[1] = in_px[1], px[2] = in_px[2], px[3] = 255;
        }
      } else {
        for (uint32_t x = 0; x < pw; ++x, out += step) {
          const size_t i = size_t(x) * size_t(channels);
          switch (f.color) {
            case 0: {
              const uint32_t g = sample(i);
              out[0] = out[1] = out[2] = byte(g);
              out[3] = keyed && g == key[0] ? 0 : 255;
              break;
            }
            case 3: std::memcpy(out, palette[sample(i)], 4); break;
            case 2: {
              const uint32_t r8 = sample(i), g8 = sample(i + 1), b8 = sample(i + 2);
              out[0] = byte(r8), out[1] = byte(g8), out[2] = byte(b8);
              out[3] = keyed && r8 == key[0] && g8 == key[1] && b8 == key[2] ? 0 : 255;
              break;
            }
            case 4: out[0] = out[1] = out[2] = byte(sample(i)), out[3] = byte(sample(i + 1)); break;
            default:
              for (int c = 0; c < 4; ++c) out[c] = byte(sample(i + size_t(c)));
          }
        }
      }
      std::swap(cur, prev);
    }
  }
  if (in.rest(kSlack) > kSlack)
    return base::Error::make(
        fmt::format("image: its data inflates past the {} bytes of its {}×{} pixels", want, f.w, f.h));
  return img;
}

// ---- JPEG's Huffman tables ----

// stb's JPEG reader takes a Huffman table's 16 code counts as they come and
// writes that many symbols into its table of 256: a table counting more is
// refused here first. The file is walked as stb reads it: bytes other than a
// marker skipped one at a time, each segment by its length, a Huffman
// segment's tables one after the other for as long as its length lasts.
base::Error check_jpeg_tables(base::BytesView d) {
  size_t at = 0;
  while (at < d.size() && d[at] == 0xFF) ++at;
  if (at == 0 || at >= d.size() || d[at] != 0xD8) return {};
  ++at;
  while (at + 1 < d.size()) {
    if (d[at] != 0xFF || d[at + 1] == 0xFF || d[at + 1] == 0x00) {  // not yet a marker
      ++at;
      continue;
    }
    const uint8_t m = d[at + 1];
    if (m == 0xD9) return {};                                  // end of image
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8) || at + 4 > d.size()) {  // no length
      at += 2;
      continue;
    }
    const size_t len = size_t(d[at + 2]) << 8 | d[at + 3];
    if (m != 0xC4) {
      at += 2 + std::max<size_t>(len, 2);
      continue;
    }
    // Past the end stb reads zeros.
    auto byte_at = [&](size_t i) -> size_t { return i < d.size() ? d[i] : 0; };
    int64_t left = int64_t(len) - 2;
    size_t pos = at + 4;
    while (left > 0) {
      size_t n = 0;
      for (size_t i = 0; i < 16; ++i) n += byte_at(pos + 1 + i);
      if (n > 256) return base::Error::make(fmt::format("image: a JPEG Huffman table of {} codes", n));
      pos += 17 + n;
      left -= int64_t(17 + n);
    }
    at = pos;
  }
  return {};
}

// The decoder's pixels moved into image, their pages given back as they are
// copied; frees pixels.
void take_pixels(stbi_uc* pixels, int w, int h, Image& image) {
  const size_t n = size_t(w) * size_t(h) * 4;
  image.width = w;
  image.height = h;
  image.rgba.reserve(n);
  BlockHeader* head = header_of(pixels);
  const bool mapped = head->kind == kMappedKind;
  constexpr size_t kChunk = size_t(4) << 20;
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t len = std::min(kChunk, n - at);
    image.rgba.insert(image.rgba.end(), pixels + at, pixels + at + len);
    // Everything copied so far; the header's page goes with the block.
    if (mapped) drop_pages(pixels, at + len);
  }
  free_block(pixels);
}

base::Result<Image> decode_with_slot(base::BytesView data, const ImageCap& cap) {
  SlotHeld held;
  if (is_png(data)) {
    PngFile f = png_chunks(data);
    if (!f.cgbi) {
      if (f.header) {
        if (auto err = check_image_size(f.w, f.h, cap)) return err;
      }
      return decode_png(f);
    }
    if (auto err = check_png_data(data)) return err;
  }
  if (auto err = check_jpeg_tables(data)) return err;
  int w = 0, h = 0, n = 0;
  const auto* p = reinterpret_cast<const stbi_uc*>(data.data());
  const int len = static_cast<int>(data.size());
  if (!stbi_info_from_memory(p, len, &w, &h, &n)) {
    const char* why = stbi_failure_reason();
    return base::Error::make(fmt::format("image: {}", why ? why : "unknown format"));
  }
  // stb's header reader gives a top-down BMP's height as stored, negative;
  // its decoder reads such a file the right way up.
  if (h < 0 && data.size() >= 2 && data[0] == 'B' && data[1] == 'M') h = -h;
  if (w <= 0 || h <= 0) return base::Error::make(fmt::format("image: {}×{} pixels", w, h));
  if (auto err = check_image_size(w, h, cap)) return err;
  stbi_uc* pixels = stbi_load_from_memory(p, len, &w, &h, &n, 4);
  if (!pixels) {
    const char* why = stbi_failure_reason();
    return base::Error::make(fmt::format("image: {}", why ? why : "can't decode"));
  }
  Image img;
  take_pixels(pixels, w, h, img);
  return img;
}

// The checks that need no decoder: some data, and the header's claim within
// the cap.
base::Error check_claim(base::BytesView data, const ImageCap& cap) {
  if (data.empty() || data.size() > size_t(INT_MAX)) return base::Error::make("image: no data");
  int64_t cw = 0, ch = 0;
  if (claimed_size(data, cw, ch)) return check_image_size(cw, ch, cap);
  return {};
}

}  // namespace

void* stb_decoder_malloc(size_t size) { return new_block(size); }

void* stb_decoder_realloc(void* p, size_t size) {
  if (!p) return new_block(size);
  BlockHeader* h = header_of(p);
  if (h->kind == kMallocKind && size < kMappedFrom) {
    void* base = std::realloc(h, size + kHeader);
    if (!base) return nullptr;
    static_cast<BlockHeader*>(base)->size = size;
    return static_cast<uint8_t*>(base) + kHeader;
  }
  if (h->kind == kMappedKind && size >= kMappedFrom && size <= SIZE_MAX - 2 * kMappedFrom) {
    if (void* base = remap_pages(h, mapped_length(h->size), mapped_length(size))) {
      static_cast<BlockHeader*>(base)->size = size;
      return static_cast<uint8_t*>(base) + kHeader;
    }
  }
  void* q = new_block(size);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min<uint64_t>(h->size, size));
  free_block(p);
  return q;
}

void stb_decoder_free(void* p) { free_block(p); }

DecodePlace::DecodePlace() { decode_slots().take(); }
DecodePlace::~DecodePlace() { decode_slots().give_back(); }

base::Result<Image> decode_image(base::BytesView data, const ImageCap& cap) {
  if (auto err = check_claim(data, cap)) return err;
  decode_slots().take();
  return decode_with_slot(data, cap);
}

std::optional<base::Result<Image>> try_decode_image(base::BytesView data, const ImageCap& cap) {
  if (auto err = check_claim(data, cap)) return base::Result<Image>(err);
  if (!decode_slots().try_take()) return std::nullopt;
  return decode_with_slot(data, cap);
}

base::Result<base::Bytes> encode_png(const Image& image) {
  if (image.empty()) return base::Error::make("png: empty image");
  base::Bytes out;
  auto sink = [](void* ctx, void* data, int size) {
    auto* o = static_cast<base::Bytes*>(ctx);
    const auto* b = static_cast<const uint8_t*>(data);
    o->insert(o->end(), b, b + size);
  };
  if (!stbi_write_png_to_func(sink, &out, image.width, image.height, 4, image.rgba.data(), image.width * 4))
    return base::Error::make("png: can't encode");
  return out;
}

Image resize_catmull_rom(const Image& image, int width, int height) {
  Image out;
  if (image.empty() || width < 1 || height < 1) return out;
  out.width = width;
  out.height = height;
  out.rgba.resize(size_t(width) * size_t(height) * 4);
  if (!stbir_resize_uint8_generic(image.rgba.data(), image.width, image.height, image.width * 4, out.rgba.data(), width,
                                  height, width * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                  STBIR_COLORSPACE_LINEAR, nullptr))
    return Image{};
  return out;
}

}  // namespace tarnel::platform
