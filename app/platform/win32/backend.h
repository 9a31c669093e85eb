// The Windows clipboard: WinClipboard's rules (win_clipboard.h) over the real
// Win32 calls. The change callback comes from a listener of its own: a
// message-only window on a thread of its own, registered with
// AddClipboardFormatListener, calling back on WM_CLIPBOARDUPDATE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/clipboard.h"

namespace tarnel::platform::win32 {

std::unique_ptr<Clipboard> make_clipboard();

// For tests that play another program: replaces the clipboard's contents with
// these blocks as they are (a registered format by its name, e.g. "PNG"), and
// reads one format's block as it is.
struct RawFormat {
  uint32_t format = 0;  // 0: the registered format named `name`
  std::string name;
  base::Bytes bytes;
};
bool put_raw(const std::vector<RawFormat>& formats);
std::optional<base::Bytes> get_raw(uint32_t format, const std::string& name);

}  // namespace tarnel::platform::win32
