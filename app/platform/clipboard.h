// The system clipboard in the three forms the program exchanges with the Mac:
// Unicode text, lists of files and folders, and images carried as PNG bytes.
// No state is kept between calls: each operation opens the clipboard, does its
// work and closes it again on every path.
//
// Backends: win32/ (the predefined text, dropped-files and bitmap formats and
// the registered "PNG" one, with retries while another program holds the
// clipboard), gtk/ (UTF8_STRING, "image/png" and "text/uri-list" through
// GtkClipboard), fake/ (the Win32 rules over an in-memory clipboard).
//
// Threads: any thread may call any operation; the program serialises its own
// calls under its clipboard-handling lock. A read or write blocks for at most
// about 100 ms while another program keeps the Windows clipboard open (the GTK
// backend waits for the GTK thread, bounded, when called from another thread).
// The change callback runs on the backend's thread (the GTK thread; on Windows
// the thread of the clipboard listener's own window); it must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace tarnel::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard's text; nullopt when there is none or it is empty.
  virtual std::optional<std::string> text() = 0;
  // Replaces the clipboard's contents with text (UTF-8). A text holding a zero
  // character fails, and so does a clipboard another program keeps open.
  virtual bool set_text(const std::string& text) = 0;

  // The full paths of the files and folders on the clipboard, in order;
  // nullopt when not one path was read.
  virtual std::optional<std::vector<std::string>> files() = 0;
  // Replaces the contents with the paths. An empty list fails without touching
  // the clipboard; a path holding a zero character is left out.
  virtual bool set_files(const std::vector<std::string>& paths) = 0;

  // The clipboard's image as PNG bytes: PNG as another program stored it when
  // it offers PNG, else its bitmap converted to PNG.
  virtual std::optional<base::Bytes> image_png() = 0;
  // Puts a PNG image on the clipboard (as a bitmap on Windows). Bytes that do
  // not decode as a PNG within the image size cap fail.
  virtual bool set_image_png(base::BytesView png) = 0;

  // A number that changes whenever the clipboard's contents change (any
  // program's write); reading it twice with no change in between gives the
  // same number.
  virtual uint32_t sequence() = 0;
  // fn is called after each change of the clipboard's contents; null removes
  // it. The listener runs until it is removed or the clipboard is destroyed.
  virtual void set_on_change(std::function<void()> fn) = 0;

  // Where the backend's own lines go ("clipimg: …"); the program appends them
  // to its log file. Null drops them.
  virtual void set_log(std::function<void(const std::string&)> fn) = 0;
};

using ClipLogFn = std::function<void(const std::string&)>;

}  // namespace tarnel::platform
