// The Windows clipboard: WinClipboard's rules (win_clipboard.h) over the real
// Win32 calls. The change callback comes from a listener of its own: a
// message-only window on a thread of its own, registered with
// AddClipboardFormatListener, calling back on WM_CLIPBOARDUPDATE.
#pragma once

#include <memory>

#include "app/platform/clipboard.h"

namespace tarnel::platform::win32 {

std::unique_ptr<Clipboard> make_clipboard();

}  // namespace tarnel::platform::win32
