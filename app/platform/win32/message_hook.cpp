/*
 * Routes a window's messages through a stack of handlers. Each MessageHook enters itself, newest
 * first, in a table keyed by window. The first hook on a window installs the shared static proc
 * and keeps the procedure it replaced. proc offers every message to the hooks until one returns a
 * value, and otherwise passes the message on. A hook without a host makes a hidden window of its
 * own and destroys it with itself.
 */
#include "app/platform/win32/message_hook.h"

#include <algorithm>
#include <map>
#include <vector>

namespace tarnel::platform::win32 {

namespace {

constexpr const wchar_t* kOwnClass = L"OrvaneTarnelMessageWindow";

struct Hooked {
  WNDPROC previous = nullptr;
  std::vector<MessageHook*> hooks;  // the latest first
};

// Window thread only.
std::map<HWND, Hooked>& hooked() {
  static std::map<HWND, Hooked> m;
  return m;
}

}  // namespace

MessageHook::MessageHook(HWND host, Handler handler) : hwnd_(host), handler_(std::move(handler)) {
  if (!hwnd_) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = inst;
    wc.lpszClassName = kOwnClass;
    RegisterClassExW(&wc);  // fails harmlessly when registered already
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kOwnClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
    own_ = hwnd_ != nullptr;
  }
  if (!hwnd_) return;
  // operator[] creates the entry on first use, so previous is null exactly when no hook has
  // subclassed this window yet.
  auto& h = hooked()[hwnd_];
  if (!h.previous)
    h.previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
  h.hooks.insert(h.hooks.begin(), this);
}

MessageHook::~MessageHook() {
  if (!hwnd_) return;
  auto it = hooked().find(hwnd_);
  if (it != hooked().end()) {
    auto& hooks = it->second.hooks;
    hooks.erase(std::remove(hooks.begin(), hooks.end(), this), hooks.end());
    if (hooks.empty()) {
      // Only when no one replaced the procedure after us.
      if (reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd_, GWLP_WNDPROC)) == proc)
        SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(it->second.previous));
      hooked().erase(it);
    }
  }
  if (own_) DestroyWindow(hwnd_);
}

LRESULT CALLBACK MessageHook::proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto it = hooked().find(w);
  // A window whose entry is already gone has no saved procedure to pass to, so its messages end in
  // DefWindowProcW.
  if (it == hooked().end()) return DefWindowProcW(w, msg, wp, lp);
  WNDPROC previous = it->second.previous;
  // A copy: a handler may add or remove hooks (a menu runs a nested loop).
  std::vector<MessageHook*> hooks = it->second.hooks;
  for (MessageHook* h : hooks) {
    // The first non-empty result wins, and hooks after it never see the message.
    if (auto r = h->handler_(w, msg, wp, lp)) return *r;
  }
  return CallWindowProcW(previous, w, msg, wp, lp);
}

}  // namespace tarnel::platform::win32
