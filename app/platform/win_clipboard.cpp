/*
 * Reads and writes the Windows clipboard through WinClipApi. Each reader opens the clipboard with
 * retries, locks the block of one format, copies its bytes within the block's size, and closes the
 * clipboard before any conversion. Each writer fills a movable block first, then opens the
 * clipboard, empties it and hands the block over. Three scope guards close the clipboard, free a
 * block not yet handed over and unlock a locked block, so each early return leaves the clipboard
 * closed and no block leaked or locked.
 */
#include "app/platform/win_clipboard.h"

#include <fmt/format.h>

#include <cstring>

#include "app/platform/clip_formats.h"
#include "app/platform/image_codec.h"

namespace tarnel::platform {

namespace {

using namespace std::chrono_literals;

constexpr int kTries = 6;  // text and files: about 90 ms in all
constexpr auto kPause = 15ms;
constexpr int kImageTries = 5;  // image read: about 100 ms
constexpr auto kImagePause = 20ms;

// Closes the clipboard when it goes out of scope, unless closed before.
class OpenClipboard {
 public:
  // open_ starts true, so construct this only after a successful open.
  explicit OpenClipboard(WinClipApi& api) : api_(api) {}
  OpenClipboard(const OpenClipboard&) = delete;
  OpenClipboard& operator=(const OpenClipboard&) = delete;
  ~OpenClipboard() { close(); }
  // Safe to call early; the destructor then does nothing, so the clipboard is closed once.
  void close() {
    if (open_) api_.close();
    open_ = false;
  }

 private:
  WinClipApi& api_;
  bool open_ = true;
};

// A block this program allocated and the clipboard does not own yet: freed
// when it goes out of scope, unless handed over.
class UnownedBlock {
 public:
  UnownedBlock(WinClipApi& api, WinClipApi::Block b) : api_(api), block_(b) {}
  UnownedBlock(const UnownedBlock&) = delete;
  UnownedBlock& operator=(const UnownedBlock&) = delete;
  ~UnownedBlock() {
    if (block_) api_.free(block_);
  }
  WinClipApi::Block get() const { return block_; }
  // Call only after set_data succeeded: the clipboard then owns the block, and freeing it here
  // would free the clipboard's block.
  void handed_over() { block_ = nullptr; }

 private:
  WinClipApi& api_;
  WinClipApi::Block block_;
};

// Unlocks a locked block when it goes out of scope.
class LockedBlock {
 public:
  // A null block or a failed lock leaves data_ null, so callers must check data() and the
  // destructor skips unlock.
  LockedBlock(WinClipApi& api, WinClipApi::Block b) : api_(api), block_(b), data_(b ? api.lock(b) : nullptr) {}
  LockedBlock(const LockedBlock&) = delete;
  LockedBlock& operator=(const LockedBlock&) = delete;
  ~LockedBlock() {
    if (data_) api_.unlock(block_);
  }
  void* data() const { return data_; }

 private:
  WinClipApi& api_;
  WinClipApi::Block block_;
  void* data_;
};

// Joins names with spaces inside brackets, e.g. {"PNG", "CF#8"} gives "[PNG CF#8]" and no names
// give "[]".
std::string go_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

void WinClipboard::set_log(ClipLogFn fn) {
  std::lock_guard lk(log_mu_);
  log_ = std::move(fn);
}

// The callback is copied under the lock and called outside it, so a callback that calls set_log
// cannot deadlock, and a concurrent set_log cannot destroy it mid-call.
void WinClipboard::log(const std::string& line) {
  ClipLogFn fn;
  {
    std::lock_guard lk(log_mu_);
    fn = log_;
  }
  if (fn) fn(line);
}

bool WinClipboard::open_with_retry(int tries, std::chrono::milliseconds pause) {
  for (int i = 0; i < tries; ++i) {
    if (api_.open()) return true;
    // Sleeps after every failed try, the last one included, so a held clipboard costs tries ×
    // pause, e.g. 6 × 15 ms = 90 ms.
    api_.sleep(pause);
  }
  return false;
}

std::optional<base::Bytes> WinClipboard::read_block(uint32_t format) {
  WinClipApi::Block h = api_.get_data(format);
  if (!h) return std::nullopt;
  LockedBlock locked(api_, h);
  if (!locked.data()) return std::nullopt;
  size_t n = api_.size(h);
  if (n == 0) return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(locked.data());
  return base::Bytes(p, p + n);
}

std::vector<std::string> WinClipboard::format_names() {
  std::vector<std::string> names;
  // 0 starts the enumeration and a returned 0 ends it.
  for (uint32_t f = api_.enum_formats(0); f != 0; f = api_.enum_formats(f)) {
    std::u16string name = api_.format_name(f);
    // Predefined formats have no registered name, e.g. Unicode text logs as "CF#13".
    names.push_back(name.empty() ? fmt::format("CF#{}", f) : utf8_of(name));
  }
  return names;
}

std::optional<std::string> WinClipboard::text() {
  if (!open_with_retry(kTries, kPause)) return std::nullopt;
  OpenClipboard open(api_);
  WinClipApi::Block h = api_.get_data(kCfUnicodeText);
  if (!h) return std::nullopt;
  std::u16string units;
  {
    LockedBlock locked(api_, h);
    if (!locked.data()) return std::nullopt;
    // Up to the first zero, and never past the block: another program may
    // place text without its terminating zero.
    const size_t max_units = api_.size(h) / 2;
    const auto* p = static_cast<const uint8_t*>(locked.data());
    for (size_t i = 0; i < max_units; ++i) {
      // Units are assembled little-endian byte by byte. Since max_units is size / 2, an odd last
      // byte is dropped: 'x', 0, 'y' reads as "x".
      char16_t u = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
      if (u == 0) break;
      units += u;
    }
  }
  open.close();
  std::string text = utf8_of(units);
  // Text that converts to nothing reads the same as no text.
  if (text.empty()) return std::nullopt;
  return text;
}

bool WinClipboard::put(uint32_t format, base::BytesView bytes, int tries) {
  // The block is filled before opening, so the clipboard is held only for empty and set_data.
  UnownedBlock block(api_, api_.alloc_movable(bytes.size()));
  if (!block.get()) return false;
  {
    LockedBlock locked(api_, block.get());
    if (!locked.data()) return false;
    std::memcpy(locked.data(), bytes.data(), bytes.size());
  }
  // tries == 1 (the image writer) opens once without sleeping.
  const bool opened = tries == 1 ? api_.open() : open_with_retry(tries, kPause);
  if (!opened) return false;
  OpenClipboard open(api_);
  // If emptying or set_data fails, the block's guard frees it and the guard for the open clipboard
  // closes it.
  if (!api_.empty()) return false;
  if (!api_.set_data(format, block.get())) return false;
  block.handed_over();
  return true;
}

bool WinClipboard::set_text(const std::string& text) {
  auto units = utf16_of(text);
  // A failed conversion writes nothing and never opens the clipboard.
  if (!units) return false;
  base::Bytes bytes;
  // Little-endian units plus a two-byte zero terminator: "hé" becomes 68 00 e9 00 00 00.
  bytes.reserve(units->size() * 2 + 2);
  for (char16_t u : *units) {
    bytes.push_back(uint8_t(u));
    bytes.push_back(uint8_t(u >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return put(kCfUnicodeText, bytes, kTries);
}

std::optional<std::vector<std::string>> WinClipboard::files() {
  if (!open_with_retry(kTries, kPause)) return std::nullopt;
  OpenClipboard open(api_);
  WinClipApi::Block h = api_.get_data(kCfHdrop);
  if (!h) return std::nullopt;
  std::optional<std::vector<std::u16string>> names;
  {
    LockedBlock locked(api_, h);
    if (!locked.data()) return std::nullopt;
    // Read within the bytes the block holds, whatever its header claims.
    names = parse_drop_files(base::BytesView(static_cast<const uint8_t*>(locked.data()), api_.size(h)));
  }
  open.close();
  if (!names || names->empty()) return std::nullopt;
  std::vector<std::string> paths;
  paths.reserve(names->size());
  for (const auto& n : *names) paths.push_back(utf8_of(n));
  return paths;
}

bool WinClipboard::set_files(const std::vector<std::string>& paths) {
  // An empty list is refused before any block is built or the clipboard is opened.
  if (paths.empty()) return false;
  auto block = drop_files_block(paths);
  if (!block) return false;
  return put(kCfHdrop, *block, kTries);
}

std::optional<base::Bytes> WinClipboard::image_png() {
  if (!open_with_retry(kImageTries, kImagePause)) {
    log("clipimg: OpenClipboard failed");
    return std::nullopt;
  }
  OpenClipboard open(api_);
  log(fmt::format("clipimg: formats = {}", go_list(format_names())));
  if (uint32_t png = api_.register_format(u"PNG"); png != 0) {
    auto bytes = read_block(png);
    // More than 8 bytes are returned as stored, without decoding; anything shorter falls back to
    // the bitmap.
    if (bytes && bytes->size() > 8) {
      log(fmt::format("clipimg: using PNG format ({} bytes)", bytes->size()));
      return bytes;
    }
  }
  auto dib = read_block(kCfDib);
  // Under 40 bytes cannot hold a BITMAPINFOHEADER.
  if (!dib || dib->size() < 40) {
    log("clipimg: no CF_DIB / PNG image present");
    return std::nullopt;
  }
  // The bitmap is ours now: let other programs have the clipboard back before
  // the conversion.
  open.close();
  // check_dib's refusals and decode failures share one log line and both give nullopt.
  base::Error err = check_dib(*dib);
  Image img;
  if (!err) {
    auto decoded = decode_image(dib_to_bmp(*dib));
    if (decoded.ok()) {
      img = std::move(*decoded);
    } else {
      err = decoded.error();
    }
  }
  if (err) {
    log(fmt::format("clipimg: bmp.Decode failed: {}", err.message()));
    return std::nullopt;
  }
  auto png = encode_png(img);
  if (!png.ok()) {
    log(fmt::format("clipimg: png.Encode failed: {}", png.error().message()));
    return std::nullopt;
  }
  log(fmt::format("clipimg: CF_DIB → PNG ({} bytes)", png->size()));
  return std::move(*png);
}

bool WinClipboard::set_image_png(base::BytesView png) {
  // Non-PNG input fails before decoding and before the clipboard is opened.
  if (!is_png(png)) return false;
  auto img = decode_image(png);
  if (!img.ok()) return false;
  base::Bytes bmp = bmp_file(*img);
  if (bmp.size() <= 14) return false;
  // bmp_file's first 14 bytes are the file header. The clipboard's bitmap is the rest, so a 5 × 3
  // image stores 40 + 60 bytes.
  return put(kCfDib, base::BytesView(bmp).subspan(14), 1);
}

}  // namespace tarnel::platform
