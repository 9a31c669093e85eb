// Putting a scrap back on the clipboard, opening its payload and the
// preview's details. The clipboard is written under the program's
// clipboard-handling lock, never under the store's.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/junk/junk.h"
#include "app/platform/clipboard.h"
#include "app/platform/shell.h"
#include "base/jsonx.h"

namespace tarnel::app {

// The program's clipboard marks, all guarded by *clip_mu.
struct CopyMarks {
  std::mutex* clip_mu = nullptr;
  bool* suppress_next_clip = nullptr;            // set before the write, cleared when nothing was written
  std::optional<std::string>* last_text_sent = nullptr;  // may be none
  std::string* last_img_key = nullptr;           // may be none
};

// Writes a text (a long one read back whole), files or image scrap to the
// clipboard (a shadow writes nothing: it is fetched instead). True when the clipboard was written.
bool junk_copy_back(const JunkItem& item, platform::Clipboard& clip, const CopyMarks& marks);

// The preview's object: {"kind": ""} for an unknown id; else "kind",
// "origin", "text" (a long text's head and "…"), "thumb", "preview", "path",
// and for files "files" with
// "name", "dir" and "size" of each entry (false and 0 when it can't be seen).
base::json junk_detail(const JunkStore& store, const std::string& id);

// Opens the scrap's file or folder with the shell; nothing for a scrap
// without one.
base::Error junk_open(const JunkStore& store, platform::Shell& shell, const std::string& id);

}  // namespace tarnel::app
