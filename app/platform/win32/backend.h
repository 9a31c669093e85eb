// The Windows backend. Internal to it and its tests; the program sees
// platform.h.
//
// The clipboard: WinClipboard's rules (win_clipboard.h) over the real Win32
// calls. The change callback comes from a listener of its own: a
// message-only window on a thread of its own, registered with
// AddClipboardFormatListener, calling back on WM_CLIPBOARDUPDATE.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/platform.h"

namespace tarnel::platform::win32 {

std::unique_ptr<Clipboard> make_clipboard();

// The window on the installed web-view runtime (window.cpp); no runtime, or
// one that fails to make the web view, is the error.
base::Result<std::unique_ptr<Window>> create_window(const WindowOptions& options);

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

// The names and numbers the other copies, the shell and the registry know the
// program by.
inline constexpr const wchar_t* kInstanceMutex = L"Local\\OrvaneTarnel.singleton";
inline constexpr const wchar_t* kShowExistingMessage = L"OrvaneTarnel.ShowExisting";
inline constexpr const wchar_t* kRunValueName = L"OrvaneTarnel";
inline constexpr UINT kTrayIconId = 1;
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
inline constexpr int kHotkeyId = 0xB117;

// The mutex, and a listener (a hidden top-level window on a thread of its own)
// for the broadcast a later copy sends.
std::unique_ptr<SingleInstance> make_single_instance();
// What a refused copy does so that the holder's window may come to the front:
// it lets any process take the foreground (the holder has no right of its own
// while this copy is the one the user just started), then broadcasts msg. The
// calls are AllowSetForegroundWindow and PostMessageW unless a test gives
// others.
struct ShowExistingCalls {
  std::function<BOOL(DWORD)> allow_foreground;
  std::function<BOOL(HWND, UINT, WPARAM, LPARAM)> post;
};
void ask_holder_to_show(UINT msg, const ShowExistingCalls& calls = {});
// The Run value of the current user: the quoted path program() gives and
// " --startup".
std::unique_ptr<Autostart> make_autostart(std::function<base::Result<std::filesystem::path>()> program);
std::wstring startup_command(const std::filesystem::path& program);
// Task dialogs and the folder picker, owned by the owner's native handle.
std::unique_ptr<Dialogs> make_dialogs();
// The tray and the hotkey take their messages on the window given by host()
// when they are first used on the window thread (its procedure replaced,
// everything else passed on to the previous one), or, when host is empty or
// gives null, on a hidden window of their own made then.
std::unique_ptr<Tray> make_tray(std::function<HWND()> host = {});
std::unique_ptr<Hotkey> make_hotkey(std::function<HWND()> host = {});
// The window the tray's messages reach; null before install.
HWND tray_window(Tray& tray);
// For tests: the tooltip the tray's record holds, whether the latest
// Shell_NotifyIconW call succeeded, whether the shell holds the icon, and how
// many adds it took.
struct TrayRecord {
  std::wstring tip;
  bool last_ok = false;
  bool added = false;
  int adds = 0;
};
TrayRecord tray_record(Tray& tray);
// The shell; opener replaces the system's rundll32.exe (tests).
std::unique_ptr<Shell> make_shell(std::filesystem::path opener = {});
// One command-line argument as CommandLineToArgvW reads it back.
std::wstring quote_argument(const std::wstring& arg);

// An icon of the picture: a top-down 32-bit section in blue, green, red, alpha
// order and an empty mask; null when it can't be made.
HICON icon_from_rgba(const Image& image);
// Icon resource 1 of the program at the system's icon size; null without one.
HICON module_icon();

}  // namespace tarnel::platform::win32
