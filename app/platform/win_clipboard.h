// The Windows clipboard's rules, written against the few Win32 calls they use
// (WinClipApi), so that the same code runs on the real clipboard (win32/) and
// on the in-memory one of the tests (fake/).
//
// - Text is the predefined Unicode text format (13), files the dropped-files
//   format (15, clip_formats.h), images the registered "PNG" format (passed on
//   exactly as stored when it holds more than 8 bytes), else the bitmap
//   format (8, "CF_DIB" in the log) converted to PNG.
// - Text and file reads and writes open the clipboard up to 6 times, 15 ms
//   apart; the image reader up to 5 times, 20 ms apart; the image writer once.
// - Every path that opened the clipboard closes it, and a block allocated for a
//   write is freed on every failure until the clipboard has taken it.
// - Reads take at most the bytes the clipboard's block holds: a text without
//   its terminating zero ends at the block's end; a file list not ended
//   inside its block gives no files (the list is parsed here, within the
//   block's size, not by the shell's DragQueryFileW).
// - The image reader copies the block out and closes the clipboard before it
//   decodes, so other programs never wait on a slow conversion.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/platform/clipboard.h"

namespace tarnel::platform {

// The predefined clipboard formats the program reads and writes.
inline constexpr uint32_t kCfDib = 8;
inline constexpr uint32_t kCfUnicodeText = 13;
inline constexpr uint32_t kCfHdrop = 15;

// One Win32 clipboard call each (OpenClipboard with no owner window,
// CloseClipboard, …), on the calling thread.
class WinClipApi {
 public:
  using Block = void*;  // a global memory handle; null is none
  virtual ~WinClipApi() = default;

  virtual bool open() = 0;
  virtual bool close() = 0;
  virtual bool empty() = 0;
  // The clipboard's block of format (it stays the clipboard's); null when none.
  virtual Block get_data(uint32_t format) = 0;
  // Hands block to the clipboard as format; on success the clipboard owns it.
  virtual bool set_data(uint32_t format, Block block) = 0;
  // The format after `after` (0 starts), 0 at the end.
  virtual uint32_t enum_formats(uint32_t after) = 0;
  // The registered name of format (at most 128 UTF-16 units); empty for a
  // predefined one.
  virtual std::u16string format_name(uint32_t format) = 0;
  // The number of a registered format, 0 on failure.
  virtual uint32_t register_format(std::u16string_view name) = 0;

  virtual Block alloc_movable(size_t size) = 0;
  virtual void* lock(Block block) = 0;
  virtual void unlock(Block block) = 0;
  virtual size_t size(Block block) = 0;
  virtual void free(Block block) = 0;

  virtual void sleep(std::chrono::milliseconds d) = 0;
  virtual uint32_t sequence() = 0;
  // Calls fn after each change of the clipboard; null stops.
  virtual void set_on_change(std::function<void()> fn) = 0;
};

class WinClipboard final : public Clipboard {
 public:
  // api outlives this; log takes the "clipimg: …" lines (may be null).
  explicit WinClipboard(WinClipApi& api, ClipLogFn log = nullptr) : api_(api), log_(std::move(log)) {}

  std::optional<std::string> text() override;
  bool set_text(const std::string& text) override;
  std::optional<std::vector<std::string>> files() override;
  bool set_files(const std::vector<std::string>& paths) override;
  std::optional<base::Bytes> image_png() override;
  bool set_image_png(base::BytesView png) override;
  uint32_t sequence() override { return api_.sequence(); }
  void set_on_change(std::function<void()> fn) override { api_.set_on_change(std::move(fn)); }
  void set_log(ClipLogFn fn) override;

  // Internal steps, public for their tests.
  bool open_with_retry(int tries, std::chrono::milliseconds pause);
  // The bytes of the clipboard's block of format (the clipboard must be open);
  // nullopt for no block, a failed lock or a size of 0.
  std::optional<base::Bytes> read_block(uint32_t format);
  // The formats on the clipboard as the log names them: their registered
  // names, "CF#<n>" for the predefined ones.
  std::vector<std::string> format_names();

 private:
  // Replaces the clipboard's contents with bytes as format; tries opening as
  // given.
  bool put(uint32_t format, base::BytesView bytes, int tries);
  void log(const std::string& line);

  WinClipApi& api_;
  std::mutex log_mu_;  // guards log_
  ClipLogFn log_;
};

}  // namespace tarnel::platform
