/*
 * Turns one parsed JSON command into a call on the given Clipboard and reports the result as an
 * ack through emit. The "cmd" name picks the branch. Any other name leaves the clipboard untouched
 * and returns false, so the caller can answer it. Reads put null in the ack when the clipboard
 * yields nothing, and writes report the backend's bool. "clip_watch" installs callbacks that keep
 * emitting after the call returns, so the clipboard must outlive them.
 */
#include "tools/platform-probe/clip_commands.h"

#include <fstream>
#include <iterator>

#include "app/platform/clip_formats.h"
#include "base/encoding.h"

namespace probe {

using base::json;

// Puts "event" first, then echoes "id" and "cmd", then copies each field. Fields are assigned
// last, so a field with the same key overwrites the echoed one. For example,
// ack({"id":7,"cmd":"clip_seq"}, {"seq":3}) gives {"event":"ack","id":7,"cmd":"clip_seq","seq":3}.
json ack(const json& cmd, json fields) {
  json j = {{"event", "ack"}};
  if (cmd.contains("id")) j["id"] = cmd["id"];
  if (cmd.contains("cmd")) j["cmd"] = cmd["cmd"];
  for (auto& [k, v] : fields.items()) j[k] = v;
  return j;
}

bool clip_command(tarnel::platform::Clipboard& clip, const json& cmd, const Emit& emit) {
  const std::string c = cmd.value("cmd", std::string());
  if (c == "clip_get_text") {
    auto t = clip.text();
    // No text becomes JSON null, which is kept apart from an empty string.
    emit(ack(cmd, {{"text", t ? json(*t) : json()}}));
  } else if (c == "clip_set_text") {
    std::string text = cmd.value("text", std::string());
    // "text_hex" replaces "text" only when it decodes. Otherwise the plain "text", or an empty
    // string, is still set.
    if (cmd.contains("text_hex")) {
      auto b = base::hex_decode(cmd["text_hex"].get<std::string>());
      if (b.ok()) text = base::to_string(*b);
    }
    emit(ack(cmd, {{"ok", clip.set_text(text)}}));
  } else if (c == "clip_get_files") {
    auto f = clip.files();
    emit(ack(cmd, {{"files", f ? json(*f) : json()}}));
  } else if (c == "clip_set_files") {
    std::vector<std::string> paths;
    // A missing "files" gives an empty array, so set_files is called with no paths.
    for (const auto& p : cmd.value("files", json::array())) paths.push_back(p.get<std::string>());
    emit(ack(cmd, {{"ok", clip.set_files(paths)}}));
  } else if (c == "clip_get_image") {
    auto png = clip.image_png();
    // The file is written only when there is both an image and a path. The ack is sent either way,
    // with 0 bytes and an empty key when there is no image.
    if (png && cmd.contains("path")) {
      std::ofstream f(cmd["path"].get<std::string>(), std::ios::binary);
      f.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    }
    emit(ack(cmd, {{"ok", png.has_value()},
                   {"bytes", png ? png->size() : 0},
                   {"key", png ? tarnel::platform::img_key(*png) : ""}}));
  } else if (c == "clip_set_image") {
    std::ifstream f(cmd.value("path", std::string()), std::ios::binary);
    // A missing or unreadable file yields an empty buffer, and that buffer is still passed to
    // set_image_png.
    base::Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    emit(ack(cmd, {{"ok", clip.set_image_png(b)}}));
  } else if (c == "clip_seq") {
    emit(ack(cmd, {{"seq", clip.sequence()}}));
  } else if (c == "clip_watch") {
    // The callbacks hold the clipboard by pointer and their own copy of emit.
    auto* cp = &clip;
    clip.set_on_change([cp, emit] { emit({{"event", "clip_change"}, {"seq", cp->sequence()}}); });
    clip.set_log([emit](const std::string& line) { emit({{"event", "clip_log"}, {"line", line}}); });
    emit(ack(cmd));
  } else {
    return false;
  }
  return true;
}

}  // namespace probe
