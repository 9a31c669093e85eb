/*
 * Puts a stored scrap back on the clipboard, builds the preview's detail object and opens a
 * scrap's file or folder through the shell. Copy-back holds the clipboard lock for the whole write
 * and sets the suppress mark before writing, so the change it causes is dropped; the last-sent
 * text and image key are updated alongside.
 */
#include "app/junk/copyback.h"

#include <system_error>

#include "app/platform/clip_formats.h"
#include "base/statefile.h"
#include "os/os.h"

namespace tarnel::app {

namespace fs = std::filesystem;
using base::json;

bool junk_copy_back(const JunkItem& item, platform::Clipboard& clip, const CopyMarks& marks) {
  // A scrap with a shadow id writes nothing and returns false without touching the marks or the
  // lock.
  if (!item.shadow_id.empty()) return false;
  std::lock_guard lk(*marks.clip_mu);
  *marks.suppress_next_clip = true;
  bool wrote = false;
  if (item.kind == "text") {
    const std::string text = whole_text(item);
    if (marks.last_text_sent) *marks.last_text_sent = text;
    wrote = clip.set_text(text);
  } else if (item.kind == "files") {
    std::vector<std::string> paths;
    // Each path is the scrap's folder joined with one of its names; an empty name list writes
    // nothing.
    for (const auto& n : item.names) paths.push_back(os::utf8_of(os::path_of_utf8(item.path) / os::path_of_utf8(n)));
    wrote = !paths.empty() && clip.set_files(paths);
  } else if (item.kind == "image" && !item.path.empty()) {
    // An unreadable PNG leaves wrote false, and the image key is not updated.
    if (auto png = base::read_file(os::path_of_utf8(item.path))) {
      if (marks.last_img_key) *marks.last_img_key = platform::img_key(*png);
      wrote = clip.set_image_png(*png);
    }
  }
  // A write that did not happen never comes back as a change to drop: the
  // user's next real copy must not be taken for it.
  if (!wrote) *marks.suppress_next_clip = false;
  return wrote;
}

json junk_detail(const JunkStore& store, const std::string& id) {
  auto it = store.get(id);
  if (!it) return json{{"kind", ""}};
  json o = json::object();
  o["kind"] = it->kind;
  o["origin"] = it->origin;
  // A long text's head alone: the preview never loads the whole.
  o["text"] = it->text_file.empty() ? it->text : it->text + "…";
  o["thumb"] = it->thumb;
  o["preview"] = it->preview;
  o["path"] = it->path;
  if (it->kind == "files") {
    json files = json::array();
    for (const auto& n : it->names) {
      bool dir = false;
      int64_t size = 0;
      if (!it->path.empty()) {
        std::error_code ec;
        const fs::path p = os::path_of_utf8(it->path) / os::path_of_utf8(n);
        auto st = fs::status(p, ec);
        if (!ec) {
          // A missing or unreadable entry keeps dir false and size 0; only regular files get a
          // size.
          dir = fs::is_directory(st);
          if (fs::is_regular_file(st)) {
            auto sz = fs::file_size(p, ec);
            if (!ec) size = static_cast<int64_t>(sz);
          }
        }
      }
      files.push_back(json{{"name", n}, {"dir", dir}, {"size", size}});
    }
    o["files"] = std::move(files);
  }
  return o;
}

base::Error junk_open(const JunkStore& store, platform::Shell& shell, const std::string& id) {
  auto it = store.get(id);
  // An unknown id, or a scrap without a path, returns an empty error and opens nothing.
  if (!it || it->path.empty()) return {};
  return shell.open(it->path);
}

}  // namespace tarnel::app
