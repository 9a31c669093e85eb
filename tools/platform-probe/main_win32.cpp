// platform-probe on Windows: so far the clipboard alone (the window backend
// comes later). Reads one JSON command per line and prints one JSON line per
// event, as on Linux:
//   the clipboard commands of clip_commands.h, and, playing another program,
//   {"cmd":"clip_put_raw","formats":[{"format":N | "name":S, "path":P | "hex":H}…]}
//        → "ok"; replaces the contents with these blocks as they are
//   {"cmd":"clip_get_raw","format":N | "name":S} → "hex": H, or null
//   {"cmd":"quit"}
// Events: {"event":"ready","pid":N}, the acks, {"event":"bye"}.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include "app/platform/win32/backend.h"
#include "base/encoding.h"
#include "base/jsonx.h"
#include "tools/platform-probe/clip_commands.h"

using base::json;
using namespace tarnel::platform;

namespace {

std::mutex g_out_mu;
void emit(json j) {
  std::string line = base::dump_json(j);
  std::lock_guard lk(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

base::Bytes bytes_of(const json& f) {
  if (f.contains("hex")) {
    auto b = base::hex_decode(f["hex"].get<std::string>());
    return b.ok() ? *b : base::Bytes();
  }
  std::ifstream in(f.value("path", std::string()), std::ios::binary);
  return base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main() {
  auto clip = win32::make_clipboard();
  emit({{"event", "ready"}, {"pid", static_cast<int>(GetCurrentProcessId())}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto parsed = base::parse_json(line);
    if (!parsed.ok() || !parsed->is_object()) {
      emit({{"event", "bad_command"}});
      continue;
    }
    const json& cmd = *parsed;
    const std::string c = cmd.value("cmd", std::string());
    if (c == "quit") break;
    if (c == "clip_put_raw") {
      std::vector<win32::RawFormat> formats;
      for (const auto& f : cmd.value("formats", json::array()))
        formats.push_back({f.value("format", 0u), f.value("name", std::string()), bytes_of(f)});
      emit(probe::ack(cmd, {{"ok", win32::put_raw(formats)}}));
    } else if (c == "clip_get_raw") {
      auto b = win32::get_raw(cmd.value("format", 0u), cmd.value("name", std::string()));
      emit(probe::ack(cmd, {{"hex", b ? json(base::hex_encode(*b)) : json()}}));
    } else if (!probe::clip_command(*clip, cmd, emit)) {
      emit(probe::ack(cmd, {{"error", "unknown command"}}));
    }
  }
  clip->set_on_change(nullptr);
  emit({{"event", "bye"}});
  return 0;
}
