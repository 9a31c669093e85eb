// platform-probe on Windows: the facilities of the Win32 backend other than
// the window, driven by the JSON-line commands of main.cpp, answered the same
// way. The main thread runs the message loop of a visible host window (its
// title "platform-probe"); the tray and the hotkey take their messages on it,
// and commands for the window thread reach it as posted messages, in order.
// What the host's own procedure gets of the tray's callback message and
// WM_HOTKEY (what the tray and the hotkey passed on) is printed as
// {"event":"host_message","msg":N,"wparam":N,"lparam":N}, and each key pressed
// in it as {"event":"key","vk":N}.
//   The commands of main.cpp for tray, tray_menu, tray_icon, tooltip, balloon,
//   hotkey, unhotkey, instance, autostart, autostart_enabled, open, start_script, dirs,
//   relaunch, dialog, the clip_… commands and quit; and
//   "tray" with "own": true makes the tray anew on a window of its own (false:
//        on the host again)
//   {"cmd":"tray_event","event":N}  posts the tray's callback message with
//        event N (WM_LBUTTONUP 0x202, WM_RBUTTONUP 0x205, a balloon click
//        0x405, …) to the window the tray's messages reach
//   {"cmd":"tray_remove"}
//   {"cmd":"tray_second"}  installs a second tray on the host window → "error"
//   {"cmd":"post","msg":N,"wparam":N,"lparam":N}  posts a message to the host
//   {"cmd":"icon_pixels","color":[r,g,b,a]} → "rgba": the first pixel of an
//        icon drawn in that colour as the system reads it back, "mask": whether
//        its mask is all clear, "module_icon": whether icon resource 1 loads
//   {"cmd":"tray_record"} → "tip_units", "tip_hex" (the record's tooltip in
//        UTF-16LE), "last_ok" (the latest Shell_NotifyIconW call succeeded),
//        "added" (the shell holds the icon) and "adds" (adds the shell took)
//   {"cmd":"shell_icon","op":"delete"|"modify"|"add"} → "ok": the shell's call
//        on icon 1 of the tray's window made by the probe itself
//   {"cmd":"broadcast","name":S} → "posted": registered message S to HWND_BROADCAST
//   {"cmd":"send","msg":N,"wparam":N,"lparam":N} → "result": sent to the host
//   {"cmd":"clip_put_raw","formats":[{"format":N | "name":S, "path":P | "hex":H}…]}
//        → "ok"; replaces the contents with these blocks as they are
//   {"cmd":"clip_get_raw","format":N | "name":S} → "hex": H, or null
//   {"cmd":"process","pid":N} → "ok": the process is open and kept open (so
//        its exit status outlives it), "windows": [{"hwnd","class","title"}…]
//        its top-level windows
//   {"cmd":"send_to","hwnd":N,"msg":N,"wparam":N,"lparam":N,"post":B} →
//        "sent", "result": sent (at most 30 s) or posted to another
//        program's window, as the system sends the session's end
//   {"cmd":"process_exit","pid":N,"ms":N} → "exit": the status of a process
//        opened by "process" once it ended within ms, or null
// TARNEL_PROBE_OPENER names a program to start in place of rundll32.exe.
// Events: {"event":"ready","pid":N,"hwnd":N}, the acks, {"event":"menu","id":N},
// {"event":"tray_left"}, {"event":"tray_right"}, {"event":"balloon_click"},
// {"event":"hotkey"}, {"event":"show_yourself"}, {"event":"session_end"},
// {"event":"bye"}.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/platform/win32/backend.h"
#include "app/platform/win32/wide.h"
#include "base/encoding.h"
#include "base/jsonx.h"
#include "tools/platform-probe/clip_commands.h"

using base::json;
using namespace tarnel::platform;

namespace {

constexpr UINT kRunCommand = WM_APP + 50;

std::mutex g_out_mu;
void emit(json j) {
  std::string line = base::dump_json(j);
  std::lock_guard lk(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string err_text(const base::Error& e) { return e.message(); }

base::Bytes bytes_of(const json& f) {
  if (f.contains("hex")) {
    auto b = base::hex_decode(f["hex"].get<std::string>());
    return b.ok() ? *b : base::Bytes();
  }
  std::ifstream in(f.value("path", std::string()), std::ios::binary);
  return base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Image solid_icon(const json& color) {
  Image img;
  img.width = img.height = 32;
  img.rgba.resize(32 * 32 * 4);
  for (size_t i = 0; i < img.rgba.size(); i += 4)
    for (size_t c = 0; c < 4; ++c) img.rgba[i + c] = color.is_array() && color.size() == 4 ? color[c].get<uint8_t>() : 255;
  return img;
}

std::vector<MenuItem> menu_of(const json& m) {
  std::vector<MenuItem> items;
  if (!m.is_array()) return items;
  for (const auto& it : m) {
    if (it.value("separator", false)) items.push_back(MenuItem::line());
    else items.push_back(MenuItem::item(it.value("id", 0), it.value("text", std::string()), it.value("checked", false)));
  }
  return items;
}

// An icon drawn from a solid picture, read back by GetIconInfo and GetDIBits.
json icon_pixels(const json& color) {
  json out = {{"rgba", nullptr}, {"mask", nullptr}};
  HICON module = win32::module_icon();
  out["module_icon"] = module != nullptr;
  if (module) DestroyIcon(module);
  HICON icon = win32::icon_from_rgba(solid_icon(color));
  if (!icon) return out;
  ICONINFO ii{};
  if (GetIconInfo(icon, &ii)) {
    HDC dc = GetDC(nullptr);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = 32;
    bi.bmiHeader.biHeight = -32;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<uint8_t> px(32 * 32 * 4), mask(32 * 32 * 4);
    if (GetDIBits(dc, ii.hbmColor, 0, 32, px.data(), &bi, DIB_RGB_COLORS) == 32)
      out["rgba"] = json::array({px[2], px[1], px[0], px[3]});
    if (GetDIBits(dc, ii.hbmMask, 0, 32, mask.data(), &bi, DIB_RGB_COLORS) == 32) {
      bool clear = true;
      for (size_t i = 0; i < mask.size(); i += 4) clear = clear && mask[i] == 0 && mask[i + 1] == 0 && mask[i + 2] == 0;
      out["mask"] = clear;
    }
    ReleaseDC(nullptr, dc);
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
  }
  DestroyIcon(icon);
  return out;
}

// The top-level windows of process pid: handle, class and title.
json windows_of(DWORD pid) {
  struct Walk {
    DWORD pid;
    json found = json::array();
  } walk{pid};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto& k = *reinterpret_cast<Walk*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner != k.pid) return TRUE;
        wchar_t cls[256] = {}, title[256] = {};
        GetClassNameW(w, cls, 256);
        GetWindowTextW(w, title, 256);
        k.found.push_back({{"hwnd", static_cast<int64_t>(reinterpret_cast<uintptr_t>(w))},
                           {"class", win32::narrow(cls)},
                           {"title", win32::narrow(title)}});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&walk));
  return walk.found;
}

struct Probe {
  HWND host = nullptr;
  std::unique_ptr<Tray> tray = win32::make_tray([this] { return host; });
  std::unique_ptr<Hotkey> hotkey = win32::make_hotkey([this] { return host; });
  std::unique_ptr<Shell> shell;
  std::unique_ptr<Autostart> autostart;
  std::unique_ptr<SingleInstance> instance = win32::make_single_instance();
  std::unique_ptr<Dialogs> dialogs = win32::make_dialogs();
  std::unique_ptr<Clipboard> clip = win32::make_clipboard();
  std::map<DWORD, HANDLE> processes;  // command thread

  Probe() {
    const char* opener = std::getenv("TARNEL_PROBE_OPENER");
    shell = win32::make_shell(opener && *opener ? std::filesystem::path(opener) : std::filesystem::path());
    autostart = win32::make_autostart([s = shell.get()] { return s->program_path(); });
  }

  // On the window thread.
  void on_window(const json& cmd) {
    const std::string c = cmd.value("cmd", std::string());
    if (c == "tray") {
      if (cmd.contains("own")) {
        tray->remove();
        if (cmd.value("own", false)) tray = win32::make_tray();
        else tray = win32::make_tray([this] { return host; });
      }
      TrayHandlers h;
      h.on_menu = [](int id) { emit({{"event", "menu"}, {"id", id}}); };
      h.on_left_click = [] { emit({{"event", "tray_left"}}); };
      h.on_right_click = [] { emit({{"event", "tray_right"}}); };
      h.on_balloon_click = [] { emit({{"event", "balloon_click"}}); };
      h.on_session_end = [] { emit({{"event", "session_end"}}); };
      tray->set_menu(menu_of(cmd.value("menu", json::array())));
      auto err = tray->install(solid_icon(cmd.value("color", json())), cmd.value("tooltip", std::string()), std::move(h));
      emit(probe::ack(cmd, {{"error", err_text(err)}}));
    } else if (c == "tray_menu") {
      tray->set_menu(menu_of(cmd.value("menu", json::array())));
      emit(probe::ack(cmd));
    } else if (c == "tray_icon") {
      tray->set_icon(solid_icon(cmd.value("color", json())));
      emit(probe::ack(cmd));
    } else if (c == "tooltip") {
      tray->set_tooltip(cmd.value("text", std::string()));
      emit(probe::ack(cmd));
    } else if (c == "tray_record") {
      auto r = win32::tray_record(*tray);
      std::u16string tip(r.tip.begin(), r.tip.end());
      emit(probe::ack(cmd, {{"tip_units", tip.size()}, {"tip_hex", base::hex_encode(base::BytesView(
                                reinterpret_cast<const uint8_t*>(tip.data()), tip.size() * 2))},
                            {"last_ok", r.last_ok}, {"added", r.added}, {"adds", r.adds}}));
    } else if (c == "shell_icon") {
      // The shell's own record of icon 1 of the tray's window, as another
      // party would reach it: "delete" takes it away behind the tray's back,
      // "modify" answers whether the shell holds it, "add" takes the id first.
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof(nid);
      nid.hWnd = win32::tray_window(*tray);
      if (!nid.hWnd) nid.hWnd = host;
      nid.uID = win32::kTrayIconId;
      const std::string op = cmd.value("op", std::string());
      DWORD what = op == "delete" ? NIM_DELETE : op == "add" ? NIM_ADD : NIM_MODIFY;
      if (what == NIM_ADD) {
        nid.uFlags = NIF_TIP;
        wcscpy(nid.szTip, L"someone else");
      }
      emit(probe::ack(cmd, {{"ok", Shell_NotifyIconW(what, &nid) != FALSE}}));
    } else if (c == "broadcast") {
      // A registered message by name to every top-level window, as the shell
      // sends "TaskbarCreated".
      UINT msg = RegisterWindowMessageW(win32::wide(cmd.value("name", std::string())).c_str());
      emit(probe::ack(cmd, {{"posted", msg != 0 && PostMessageW(HWND_BROADCAST, msg, 0, 0) != FALSE}}));
    } else if (c == "send") {
      LRESULT r = SendMessageW(host, cmd.value("msg", 0u), cmd.value("wparam", 0u), cmd.value("lparam", 0));
      emit(probe::ack(cmd, {{"result", static_cast<int64_t>(r)}}));
    } else if (c == "tray_second") {
      // A second tray on the same window and icon id: its add must fail and
      // leave the first as it was.
      auto second = win32::make_tray([this] { return host; });
      auto err = second->install(solid_icon(json()), "second", TrayHandlers{});
      emit(probe::ack(cmd, {{"error", err_text(err)}}));
    } else if (c == "icon_pixels") {
      emit(probe::ack(cmd, icon_pixels(cmd.value("color", json()))));
    } else if (c == "post") {
      bool posted = PostMessageW(host, cmd.value("msg", 0u), cmd.value("wparam", 0u), cmd.value("lparam", 0));
      emit(probe::ack(cmd, {{"posted", posted}}));
    } else if (c == "tray_remove") {
      tray->remove();
      emit(probe::ack(cmd));
    } else if (c == "tray_event") {
      HWND w = win32::tray_window(*tray);
      bool posted = w && PostMessageW(w, win32::kTrayCallbackMessage, win32::kTrayIconId, cmd.value("event", 0));
      emit(probe::ack(cmd, {{"posted", posted}}));
    } else if (c == "hotkey") {
      uint32_t mods = 0;
      for (const auto& m : cmd.value("mods", json::array())) {
        std::string s = m.get<std::string>();
        if (s == "alt") mods |= kModAlt;
        if (s == "ctrl") mods |= kModControl;
        if (s == "shift") mods |= kModShift;
        if (s == "win") mods |= kModWin;
      }
      std::string key = cmd.value("key", std::string());
      auto err = hotkey->register_key(mods, key.empty() ? 0 : uint32_t(uint8_t(key[0])),
                                      [] { emit({{"event", "hotkey"}}); });
      emit(probe::ack(cmd, {{"error", err_text(err)}}));
    } else if (c == "unhotkey") {
      hotkey->unregister();
      emit(probe::ack(cmd));
    } else if (c == "dialog") {
      std::string kind = cmd.value("kind", std::string());
      std::string title = cmd.value("title", std::string("QX Tarnel"));
      if (kind == "error") {
        dialogs->error(nullptr, title, cmd.value("instruction", std::string()), cmd.value("content", std::string()));
        emit(probe::ack(cmd, {{"answer", nullptr}}));
      } else if (kind == "confirm") {
        bool yes = dialogs->confirm(nullptr, title, cmd.value("instruction", std::string()),
                                    cmd.value("content", std::string()));
        emit(probe::ack(cmd, {{"answer", yes}}));
      } else {
        auto f = dialogs->pick_folder(nullptr, title);
        emit(probe::ack(cmd, {{"answer", f ? json(f->string()) : json()}}));
      }
    } else {
      emit(probe::ack(cmd, {{"error", "unknown command"}}));
    }
  }

  // On the command thread; false at the end of input.
  bool on_line(const std::string& line) {
    auto parsed = base::parse_json(line);
    if (!parsed.ok() || !parsed->is_object()) {
      emit({{"event", "bad_command"}});
      return true;
    }
    json cmd = std::move(*parsed);
    const std::string c = cmd.value("cmd", std::string());
    if (c == "quit") return false;
    if (c == "balloon") {
      tray->balloon(cmd.value("title", std::string()), cmd.value("text", std::string()));
      emit(probe::ack(cmd));
    } else if (c == "instance") {
      if (cmd.value("op", std::string()) == "release") {
        instance->release();
        emit(probe::ack(cmd));
      } else {
        emit(probe::ack(cmd, {{"acquired", instance->acquire()}}));
      }
    } else if (c == "autostart") {
      auto err = autostart->set(cmd.value("on", false));
      emit(probe::ack(cmd, {{"error", err_text(err)}, {"enabled", autostart->enabled()}}));
    } else if (c == "autostart_enabled") {
      emit(probe::ack(cmd, {{"enabled", autostart->enabled()}}));
    } else if (c == "open") {
      emit(probe::ack(cmd, {{"error", err_text(shell->open(cmd.value("target", std::string())))}}));
    } else if (c == "start_script") {
      const std::string path = cmd.value("path", std::string());
      auto err = shell->start_script(std::filesystem::path(std::u8string(path.begin(), path.end())));
      emit(probe::ack(cmd, {{"error", err_text(err)}}));
    } else if (c == "dirs") {
      auto state = real_state_dir();
      auto temp = shell->temp_dir();
      auto prog = shell->program_path();
      emit(probe::ack(cmd, {{"state", state.ok() ? state->string() : ""},
                            {"temp", temp.ok() ? temp->string() : ""},
                            {"program", prog.ok() ? prog->string() : ""}}));
    } else if (c == "relaunch") {
      SetEnvironmentVariableA("TARNEL_PROBE_RELAUNCH_MARK", cmd.value("mark", std::string()).c_str());
      auto err = shell->relaunch_self();
      SetEnvironmentVariableA("TARNEL_PROBE_RELAUNCH_MARK", nullptr);
      emit(probe::ack(cmd, {{"error", err_text(err)}}));
    } else if (c == "clip_put_raw") {
      std::vector<win32::RawFormat> formats;
      for (const auto& f : cmd.value("formats", json::array()))
        formats.push_back({f.value("format", 0u), f.value("name", std::string()), bytes_of(f)});
      emit(probe::ack(cmd, {{"ok", win32::put_raw(formats)}}));
    } else if (c == "clip_get_raw") {
      auto b = win32::get_raw(cmd.value("format", 0u), cmd.value("name", std::string()));
      emit(probe::ack(cmd, {{"hex", b ? json(base::hex_encode(*b)) : json()}}));
    } else if (c == "process") {
      const DWORD pid = cmd.value("pid", 0u);
      HANDLE h = processes.count(pid) ? processes[pid]
                                      : OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
      if (h) processes[pid] = h;
      emit(probe::ack(cmd, {{"ok", h != nullptr}, {"windows", windows_of(pid)}}));
    } else if (c == "send_to") {
      HWND w = reinterpret_cast<HWND>(static_cast<uintptr_t>(cmd.value("hwnd", int64_t{0})));
      const UINT msg = cmd.value("msg", 0u);
      const WPARAM wp = cmd.value("wparam", 0u);
      const LPARAM lp = cmd.value("lparam", 0);
      DWORD_PTR result = 0;
      bool sent = cmd.value("post", false)
                      ? PostMessageW(w, msg, wp, lp) != FALSE
                      : SendMessageTimeoutW(w, msg, wp, lp, SMTO_NORMAL, 30000, &result) != 0;
      emit(probe::ack(cmd, {{"sent", sent}, {"result", static_cast<int64_t>(result)}}));
    } else if (c == "process_exit") {
      auto it = processes.find(cmd.value("pid", 0u));
      json status;
      DWORD code = 0;
      if (it != processes.end() && WaitForSingleObject(it->second, cmd.value("ms", 0u)) == WAIT_OBJECT_0 &&
          GetExitCodeProcess(it->second, &code))
        status = code;
      emit(probe::ack(cmd, {{"exit", status}}));
    } else if (c.rfind("clip_", 0) == 0) {
      if (!probe::clip_command(*clip, cmd, emit)) emit(probe::ack(cmd, {{"error", "unknown command"}}));
    } else {
      PostMessageW(host, kRunCommand, 0, reinterpret_cast<LPARAM>(new json(std::move(cmd))));
    }
    return true;
  }
};

Probe* g_probe = nullptr;

LRESULT CALLBACK host_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunCommand) {
    std::unique_ptr<json> cmd(reinterpret_cast<json*>(lp));
    if (g_probe) g_probe->on_window(*cmd);
    return 0;
  }
  if (msg == win32::kTrayCallbackMessage || msg == WM_HOTKEY) {
    emit({{"event", "host_message"}, {"msg", msg}, {"wparam", static_cast<uint64_t>(wp)},
          {"lparam", static_cast<int64_t>(lp)}});
    return 0;
  }
  if (msg == WM_KEYDOWN) emit({{"event", "key"}, {"vk", static_cast<uint64_t>(wp)}});
  if (msg == WM_CLOSE) return 0;
  return DefWindowProcW(w, msg, wp, lp);
}

// The program run again by "relaunch": it only tells that it started.
int relaunched(const char* mark, int argc) {
  std::string tmp = std::string(mark) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%d %d\n", argc - 1, static_cast<int>(GetCurrentProcessId()));
    std::fclose(f);
    std::rename(tmp.c_str(), mark);
  }
  return 0;
}

}  // namespace

int main(int argc, char**) {
  if (const char* mark = std::getenv("TARNEL_PROBE_RELAUNCH_MARK"); mark && *mark) return relaunched(mark, argc);
  Probe probe;
  g_probe = &probe;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = host_proc;
  wc.hInstance = inst;
  wc.hIcon = win32::module_icon();
  wc.lpszClassName = L"TarnelProbeHost";
  RegisterClassExW(&wc);
  probe.host = CreateWindowExW(0, wc.lpszClassName, L"platform-probe", WS_OVERLAPPEDWINDOW, 100, 100, 320, 200,
                               nullptr, nullptr, inst, nullptr);
  if (!probe.host) {
    emit({{"event", "error"}, {"error", "no host window"}});
    return 2;
  }
  ShowWindow(probe.host, SW_SHOWNORMAL);
  // The web-view window: where no runtime is installed its failure is an
  // event, and the other facilities are served without it.
  WindowOptions wopt;
  wopt.title = "platform-probe web view";
  auto web = win32::create_window(wopt);
  if (!web.ok()) emit({{"event", "window_error"}, {"error", web.error().message()}});
  probe.instance->set_on_show([] { emit({{"event", "show_yourself"}}); });
  emit({{"event", "ready"}, {"pid", static_cast<int>(GetCurrentProcessId())},
        {"hwnd", static_cast<int64_t>(reinterpret_cast<uintptr_t>(probe.host))}});
  DWORD main_thread = GetCurrentThreadId();
  std::thread reader([&probe, main_thread] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (!probe.on_line(line)) break;
    }
    PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
  });
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  reader.join();
  probe.clip->set_on_change(nullptr);
  probe.tray->remove();
  probe.hotkey->unregister();
  probe.instance->release();
  for (const auto& [pid, h] : probe.processes) CloseHandle(h);
  g_probe = nullptr;
  emit({{"event", "bye"}});
  return 0;
}
