// platform-probe: drives the desktop platform backend for tests. It makes the
// platform and one window (hidden until "show"), then reads one JSON command
// per line on standard input and prints one JSON line per event on standard
// output.
//   platform-probe [--title T] [--width W] [--height H]
//
// Every command may carry "id"; its answer is {"event":"ack","id":…,…}.
//   {"cmd":"bind","name":N,"kind":"echo"|"fail"|"answer", "value":J, "text":S, "bytes_hex":H, "repeat":C, "count":N}
//        echo answers the arguments; fail rejects with "text" (else the first
//        argument); answer answers "value", or the raw bytes of "bytes_hex" as
//        a string, or "repeat" count times
//   {"cmd":"html","html":S}  {"cmd":"eval","script":S}
//   {"cmd":"dispatch","threads":N,"count":K}  K scripts from each of N threads, each
//        "window.__order=(window.__order||[]).concat([seq])" with seq in dispatch order
//   {"cmd":"show"|"hide"|"restore"|"visible"|"destroy"|"quit"}
//   {"cmd":"tray","color":[r,g,b,a],"tooltip":S,"menu":[{"id":1,"text":S,"checked":B}|{"separator":true}]}
//   {"cmd":"tray_menu","menu":[…]}  {"cmd":"tray_icon","color":[…]}  {"cmd":"tooltip","text":S}
//   {"cmd":"balloon","title":S,"text":S}      (from the command thread)
//   {"cmd":"hotkey","mods":["ctrl","shift","alt","win"],"key":"S"}  {"cmd":"unhotkey"}
//   {"cmd":"instance","op":"acquire"|"release"}
//   {"cmd":"autostart","on":B}  {"cmd":"autostart_enabled"}
//   {"cmd":"open","target":S}
//   {"cmd":"start_script","path":P}  the shell's start of a script, not waited for
//   {"cmd":"dialog","kind":"error"|"confirm"|"folder","title":S,"instruction":S,"content":S}
//        answered when the dialog closes
//   {"cmd":"dirs"}  the state folder, temporary folder and program path
//   {"cmd":"log_open","path":P}  {"cmd":"log","line":S}  buffered lines, flushed by exit
//   {"cmd":"exit","status":N}  exit_now from the command thread
//   {"cmd":"signals"}  prints {"event":"signal","signal":N} for each interrupt or terminate
//   {"cmd":"relaunch","mark":P}  relaunch_self; the new copy only writes its argument
//        count and pid to P (it finds P in TARNEL_PROBE_RELAUNCH_MARK) and ends
//   {"cmd":"clip_…"}  the clipboard commands of clip_commands.h, run on the command
//        thread (so the GTK backend hops to its thread for them)
// Events: {"event":"ready","xid":N,"pid":N}, {"event":"call","name":N,"args":[…]},
// {"event":"menu","id":N}, {"event":"balloon_click"}, {"event":"tray_left"},
// {"event":"hotkey"}, {"event":"show_yourself"}, {"event":"close_request"},
// {"event":"bye"}.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/platform.h"
#include "app/platform/process.h"
#include "base/encoding.h"
#include "base/jsonx.h"
#include "tools/platform-probe/clip_commands.h"

using namespace tarnel::platform;
using base::json;

namespace {

// Keeps whole lines together: the command thread, the window thread, dispatch workers and backend
// callbacks all print through emit.
std::mutex g_out_mu;
// Serialises before taking the lock, so the lock covers only the write. The newline and flush make
// each event appear as one complete line at once.
void emit(json j) {
  std::string line = base::dump_json(j);
  std::lock_guard lk(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Same reply shape as probe::ack: "event" is "ack", "id" and "cmd" are echoed, then each field is
// added and overwrites on a clash.
json ack(const json& cmd, json fields = json::object()) {
  json j = {{"event", "ack"}};
  if (cmd.contains("id")) j["id"] = cmd["id"];
  if (cmd.contains("cmd")) j["cmd"] = cmd["cmd"];
  for (auto& [k, v] : fields.items()) j[k] = v;
  return j;
}

std::string err_text(const base::Error& e) { return e.message(); }

// Builds a 32×32 image of 4096 bytes in one colour. With a four-element array, every pixel gets
// those bytes as r,g,b,a. Anything else, whether missing or the wrong length, gives 255 in all
// four channels.
Image solid_icon(const json& color) {
  Image img;
  img.width = img.height = 32;
  img.rgba.resize(32 * 32 * 4);
  for (size_t i = 0; i < img.rgba.size(); i += 4)
    for (size_t c = 0; c < 4; ++c) img.rgba[i + c] = color.is_array() && color.size() == 4 ? color[c].get<uint8_t>() : 255;
  return img;
}

// A non-array gives an empty menu. An entry with "separator": true becomes a line, and every other
// entry becomes an item whose id defaults to 0, text to empty and checked to false.
std::vector<MenuItem> menu_of(const json& m) {
  std::vector<MenuItem> items;
  if (!m.is_array()) return items;
  for (const auto& it : m) {
    if (it.value("separator", false)) {
      items.push_back(MenuItem::line());
    } else {
      items.push_back(MenuItem::item(it.value("id", 0), it.value("text", std::string()), it.value("checked", false)));
    }
  }
  return items;
}

// Shared by the command thread (on_line) and the window thread (on_window, reached through
// window->dispatch). main sets platform and window before the reader thread starts.
struct Probe {
  std::unique_ptr<Platform> platform;
  std::unique_ptr<Window> window;
  // Set by "destroy" on the window thread and read by on_line on the command thread. Once it is
  // true, window commands no longer reach on_window.
  std::atomic<bool> destroyed{false};
  std::mutex order_mu;  // makes the dispatch sequence the order of the eval calls
  // Changed only while order_mu is held.
  uint64_t order_seq = 0;
  // Guards log, which "log_open" and "log" use on the command thread and the exit-flush callback
  // closes.
  std::mutex log_mu;
  FILE* log = nullptr;

  // Copies every setting out of cmd now, so the returned function needs nothing from the command
  // later. Each call emits a "call" event with name and args, then answers by kind. "fail" gives
  // an error, "answer" gives a value, and any other kind, "echo" by default, returns the args
  // unchanged.
  PageFunction binding(const json& cmd) {
    std::string name = cmd.value("name", std::string());
    std::string kind = cmd.value("kind", std::string("echo"));
    json value = cmd.value("value", json());
    std::string text = cmd.value("text", std::string());
    std::string raw;
    // When "bytes_hex" fails to decode, raw stays empty but has_raw is still true. "answer" then
    // returns "" instead of falling through to repeat or value.
    if (cmd.contains("bytes_hex")) {
      auto b = base::hex_decode(cmd["bytes_hex"].get<std::string>());
      if (b.ok()) raw.assign(b->begin(), b->end());
    }
    std::string repeat = cmd.value("repeat", std::string());
    size_t count = cmd.value("count", size_t(0));
    bool has_raw = cmd.contains("bytes_hex");
    // Captures by value because the page calls this after cmd and this frame are gone.
    return [=](const json& args) -> PageResult {
      emit({{"event", "call"}, {"name", name}, {"args", args}});
      if (kind == "fail") {
        std::string t = text;
        // The error text is "text" if given, else a string first argument, else "failed". For
        // example, with no "text", args ["boom",1] reject with "boom" and args [1] reject with
        // "failed".
        if (t.empty() && args.is_array() && !args.empty() && args[0].is_string()) t = args[0].get<std::string>();
        return base::Error::make(t.empty() ? "failed" : t);
      }
      if (kind == "answer") {
        // Order of choice: raw bytes, then repeat, then value. repeat "ab" with count 3 gives
        // "ababab". A non-empty repeat with count 0 gives "".
        if (has_raw) return json(raw);
        if (!repeat.empty()) {
          std::string big;
          big.reserve(repeat.size() * count);
          for (size_t i = 0; i < count; ++i) big += repeat;
          return json(big);
        }
        return value;
      }
      return args;
    };
  }

  // Runs on the window thread.
  void on_window(const json& cmd) {
    // Only commands that on_line did not handle itself arrive here. Unknown ones still get an ack
    // carrying "error".
    const std::string c = cmd.value("cmd", std::string());
    if (c == "bind") {
      // Binds "name" to the function built from this same cmd and reports the bind's error
      // message.
      emit(ack(cmd, {{"error", err_text(window->bind(cmd.value("name", std::string()), binding(cmd)))}}));
    } else if (c == "html") {
      window->set_html(cmd.value("html", std::string()));
      emit(ack(cmd));
    } else if (c == "show") {
      window->show();
      emit(ack(cmd));
    } else if (c == "hide") {
      window->hide();
      emit(ack(cmd));
    } else if (c == "restore") {
      window->restore();
      emit(ack(cmd));
    } else if (c == "visible") {
      emit(ack(cmd, {{"visible", window->is_visible()}}));
    } else if (c == "destroy") {
      // Set before destroy is called, so every later on_line sees it and stops dispatching to
      // on_window.
      destroyed = true;
      window->destroy();
      emit(ack(cmd));
    } else if (c == "tray") {
      TrayHandlers h;
      h.on_menu = [](int id) { emit({{"event", "menu"}, {"id", id}}); };
      h.on_left_click = [] { emit({{"event", "tray_left"}}); };
      h.on_balloon_click = [] { emit({{"event", "balloon_click"}}); };
      auto& t = platform->tray();
      t.set_menu(menu_of(cmd.value("menu", json::array())));
      auto err = t.install(solid_icon(cmd.value("color", json())), cmd.value("tooltip", std::string()), std::move(h));
      emit(ack(cmd, {{"error", err_text(err)}}));
    } else if (c == "tray_menu") {
      platform->tray().set_menu(menu_of(cmd.value("menu", json::array())));
      emit(ack(cmd));
    } else if (c == "tray_icon") {
      platform->tray().set_icon(solid_icon(cmd.value("color", json())));
      emit(ack(cmd));
    } else if (c == "tooltip") {
      platform->tray().set_tooltip(cmd.value("text", std::string()));
      emit(ack(cmd));
    } else if (c == "hotkey") {
      // Each name sets its bit by OR, so repeated names change nothing and unknown names are
      // ignored.
      uint32_t mods = 0;
      for (const auto& m : cmd.value("mods", json::array())) {
        std::string s = m.get<std::string>();
        if (s == "alt") mods |= kModAlt;
        if (s == "ctrl") mods |= kModControl;
        if (s == "shift") mods |= kModShift;
        if (s == "win") mods |= kModWin;
      }
      std::string key = cmd.value("key", std::string());
      // Only the first byte of "key" counts, as an unsigned code: "S" gives 83, and an empty key
      // gives 0.
      auto err = platform->hotkey().register_key(mods, key.empty() ? 0 : uint32_t(uint8_t(key[0])),
                                                 [] { emit({{"event", "hotkey"}}); });
      emit(ack(cmd, {{"error", err_text(err)}}));
    } else if (c == "unhotkey") {
      platform->hotkey().unregister();
      emit(ack(cmd));
    } else if (c == "dialog") {
      std::string kind = cmd.value("kind", std::string());
      // Any kind other than "error" or "confirm", including a missing one, opens the folder
      // picker. It answers the chosen path, or null when none is chosen.
      std::string title = cmd.value("title", std::string("QX Tarnel"));
      auto& d = platform->dialogs();
      if (kind == "error") {
        d.error(window.get(), title, cmd.value("instruction", std::string()), cmd.value("content", std::string()));
        emit(ack(cmd, {{"answer", nullptr}}));
      } else if (kind == "confirm") {
        bool yes = d.confirm(window.get(), title, cmd.value("instruction", std::string()),
                             cmd.value("content", std::string()));
        emit(ack(cmd, {{"answer", yes}}));
      } else {
        auto f = d.pick_folder(window.get(), title);
        emit(ack(cmd, {{"answer", f ? json(f->string()) : json()}}));
      }
    } else {
      emit(ack(cmd, {{"error", "unknown command"}}));
    }
  }

  // Runs on the command thread; false at the end of input.
  bool on_line(const std::string& line) {
    // Each line is parsed on its own. Bad JSON or a non-object gets "bad_command" with no id, and
    // reading goes on.
    auto parsed = base::parse_json(line);
    if (!parsed.ok() || !parsed->is_object()) {
      emit({{"event", "bad_command"}, {"error", parsed.ok() ? "not an object" : parsed.error().message()}});
      return true;
    }
    json cmd = std::move(*parsed);
    const std::string c = cmd.value("cmd", std::string());
    // Returning false makes the reader thread stop. It skips its own end_loop because the loop is
    // already ended here.
    if (c == "quit") {
      window->end_loop();
      return false;
    } else if (c == "exit") {
      // No ack is emitted for "exit". The status defaults to 0.
      exit_now(cmd.value("status", 0));
    } else if (c == "eval") {
      // Called straight from the command thread rather than through dispatch.
      window->eval(cmd.value("script", std::string()));
      emit(ack(cmd));
    } else if (c == "dispatch") {
      // The defaults are 3 threads × 10 scripts.
      int threads = cmd.value("threads", 3), count = cmd.value("count", 10);
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; ++t)
        ts.emplace_back([this, count] {
          for (int i = 0; i < count; ++i) {
            // Holding order_mu across both the increment and the eval call makes eval see seq
            // values in rising order. With the defaults, the page receives 1 through 30 in that
            // order.
            std::lock_guard lk(order_mu);
            uint64_t seq = ++order_seq;
            window->eval("window.__order=(window.__order||[]).concat([" + std::to_string(seq) + "]);");
          }
        });
      // Joining first puts the ack after every eval call. "last" counts every dispatch so far
      // because order_seq never resets: a second 3×10 run reports 60.
      for (auto& t : ts) t.join();
      emit(ack(cmd, {{"last", order_seq}}));
    } else if (c == "balloon") {
      platform->tray().balloon(cmd.value("title", std::string()), cmd.value("text", std::string()));
      emit(ack(cmd));
    } else if (c == "instance") {
      auto& si = platform->single_instance();
      if (cmd.value("op", std::string()) == "release") {
        si.release();
        emit(ack(cmd));
      } else {
        emit(ack(cmd, {{"acquired", si.acquire()}}));
      }
    } else if (c == "autostart") {
      auto err = platform->autostart().set(cmd.value("on", false));
      emit(ack(cmd, {{"error", err_text(err)}, {"enabled", platform->autostart().enabled()}}));
    } else if (c == "autostart_enabled") {
      emit(ack(cmd, {{"enabled", platform->autostart().enabled()}}));
    } else if (c == "open") {
      emit(ack(cmd, {{"error", err_text(platform->shell().open(cmd.value("target", std::string())))}}));
    } else if (c == "start_script") {
      const std::string path = cmd.value("path", std::string());
      // The path's bytes reach std::filesystem as UTF-8 through std::u8string.
      auto err = platform->shell().start_script(std::filesystem::path(std::u8string(path.begin(), path.end())));
      emit(ack(cmd, {{"error", err_text(err)}}));
    } else if (c == "dirs") {
      auto state = real_state_dir();
      auto temp = platform->shell().temp_dir();
      auto prog = platform->shell().program_path();
      // Each entry is reported on its own. A failed one becomes "" rather than an error.
      emit(ack(cmd, {{"state", state.ok() ? state->string() : ""},
                     {"temp", temp.ok() ? temp->string() : ""},
                     {"program", prog.ok() ? prog->string() : ""}}));
    } else if (c == "signals") {
      // The handler prints from whichever thread the backend calls it on.
      auto err = watch_signals([](int sig) { emit({{"event", "signal"}, {"signal", sig}}); });
      emit(ack(cmd, {{"error", err_text(err)}}));
    } else if (c == "relaunch") {
      ::setenv("TARNEL_PROBE_RELAUNCH_MARK", cmd.value("mark", std::string()).c_str(), 1);
      // The mark is in the environment only around relaunch_self, so the new copy inherits it and
      // takes the early path in main. It is removed afterwards, so later "open" or "start_script"
      // children don't carry it.
      auto err = platform->shell().relaunch_self();
      ::unsetenv("TARNEL_PROBE_RELAUNCH_MARK");
      emit(ack(cmd, {{"error", err_text(err)}}));
    } else if (c == "log_open") {
      std::lock_guard lk(log_mu);
      // Opens for appending with a 64 KiB full buffer, so lines stay in memory until the buffer
      // fills or the exit flush closes the file.
      log = std::fopen(cmd.value("path", std::string()).c_str(), "a");
      if (log) std::setvbuf(log, nullptr, _IOFBF, 1 << 16);
      // Closing the file from the exit flush writes out the buffered lines. It takes log_mu like
      // "log" does.
      set_exit_flush([this] {
        std::lock_guard lk(log_mu);
        if (log) std::fclose(log);
        log = nullptr;
      });
      // "can't open" is reported when fopen failed.
      emit(ack(cmd, {{"error", log ? "" : "can't open"}}));
    } else if (c == "log") {
      std::lock_guard lk(log_mu);
      // Without an open log, the line is dropped but still acked.
      if (log) std::fprintf(log, "%s\n", cmd.value("line", std::string()).c_str());
      emit(ack(cmd));
    } else if (c.rfind("clip_", 0) == 0) {
      // Every "clip_" name is handled here on the command thread and never reaches on_window.
      // Names the clipboard handler rejects get "unknown command".
      if (!probe::clip_command(platform->clipboard(), cmd, emit)) emit(ack(cmd, {{"error", "unknown command"}}));
    } else if (destroyed) {
      // The window is gone: what it would run is dropped.
      window->dispatch([] {});
      // The ack carries "dropped" in place of the command's own answer.
      emit(ack(cmd, {{"dropped", true}}));
    } else {
      // Copies cmd into a task that on_window runs on the window thread. Its ack may come after
      // the acks of later commands handled on this thread.
      window->dispatch([this, cmd] { on_window(cmd); });
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A relaunched copy makes no window. It writes its argument count and pid to mark.tmp, then
  // renames that file to mark, so mark appears only with the full line. Started with no arguments
  // as pid 4242, it writes "0 4242".
  if (const char* mark = std::getenv("TARNEL_PROBE_RELAUNCH_MARK"); mark && *mark) {
    std::string tmp = std::string(mark) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "%d %d\n", argc - 1, static_cast<int>(::getpid()));
      std::fclose(f);
      std::rename(tmp.c_str(), mark);
    }
    return 0;
  }
  WindowOptions opt;
  opt.title = "QX Tarnel";
  // Arguments are read in pairs. An unknown flag is skipped along with its value, and a trailing
  // lone argument is ignored. atoi turns a non-number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--title") opt.title = argv[i + 1];
    if (a == "--width") opt.width = std::atoi(argv[i + 1]);
    if (a == "--height") opt.height = std::atoi(argv[i + 1]);
  }
  // The window icon is a solid colour, built the same way as the tray icons.
  opt.icon = solid_icon(json::array({52, 199, 89, 255}));

  auto platform = make_platform();
  // If the platform or window fails, there is an "error" event, exit status 2, and no "ready".
  if (!platform.ok()) {
    emit({{"event", "error"}, {"error", platform.error().message()}});
    return 2;
  }
  Probe probe;
  probe.platform = std::move(*platform);
  auto win = probe.platform->create_window(opt);
  if (!win.ok()) {
    emit({{"event", "error"}, {"error", win.error().message()}});
    return 2;
  }
  probe.window = std::move(*win);
  // Closing is only reported, as "close_request".
  probe.window->set_on_close([] { emit({{"event", "close_request"}}); });
  probe.platform->single_instance().set_on_show([] { emit({{"event", "show_yourself"}}); });
  // Sent before the reader starts, so "ready" comes before any ack.
  emit({{"event", "ready"}, {"xid", probe.window->native_handle()}, {"pid", ::getpid()}});

  // This thread is the command thread. Empty lines are skipped, and end of input ends the window
  // loop just as "quit" does.
  std::thread reader([&probe] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      if (!probe.on_line(line)) return;
    }
    probe.window->end_loop();
  });
  // run blocks on the main thread, which is the window thread, until end_loop. The join then waits
  // for the reader, which ends the loop only as its last step.
  probe.window->run();
  reader.join();
  // Cleanup releases the tray, the single instance and the window, and "bye" is the last line
  // printed.
  probe.platform->tray().remove();
  probe.platform->single_instance().release();
  probe.window->destroy();
  emit({{"event", "bye"}});
  return 0;
}
