// The hotkey: RegisterHotKey with id 0xB117 and MOD_NOREPEAT for a window of
// the window thread; WM_HOTKEY of any other id is swallowed.
#include <windows.h>

#include <memory>

#include "app/platform/win32/backend.h"
#include "app/platform/win32/message_hook.h"
#include "app/platform/win32/wide.h"

namespace tarnel::platform::win32 {

namespace {

class Win32Hotkey final : public Hotkey {
 public:
  explicit Win32Hotkey(std::function<HWND()> host) : host_(std::move(host)) {}
  ~Win32Hotkey() override { unregister(); }

  base::Error register_key(uint32_t mods, uint32_t key, std::function<void()> fn) override {
    // Any earlier registration goes first, so a failure below leaves no hotkey at all.
    unregister();
    // Only A–Z and 0–9 are accepted; for these keys the virtual-key code equals the character's
    // code.
    bool letter = key >= 'A' && key <= 'Z', digit = key >= '0' && key <= '9';
    if (!letter && !digit) return base::Error::make("hotkey: no key for " + std::to_string(key));
    if (!hook_) {
      // The hook is made once and kept. It takes host()'s window, or makes its own window when
      // there is no host or host gives null.
      hook_ = std::make_unique<MessageHook>(host_ ? host_() : nullptr, [this](HWND, UINT m, WPARAM wp, LPARAM) {
        return on_message(m, wp);
      });
    }
    if (!hook_->hwnd()) {
      // Dropping the hook lets the next call try host() again.
      hook_.reset();
      return base::Error::make("hotkey: no window for its messages");
    }
    // Only the low four modifier bits are kept. MOD_NOREPEAT stops auto-repeat from firing the
    // hotkey again while the keys are held.
    if (!RegisterHotKey(hook_->hwnd(), kHotkeyId, (mods & 0xF) | MOD_NOREPEAT, key))
      return win_error("hotkey: the combination can't be registered", GetLastError());
    fn_ = std::move(fn);
    registered_ = true;
    return {};
  }

  void unregister() override {
    // UnregisterHotKey needs the same window and id the key was registered with.
    if (registered_ && hook_) UnregisterHotKey(hook_->hwnd(), kHotkeyId);
    registered_ = false;
    fn_ = nullptr;
  }

 private:
  std::optional<LRESULT> on_message(UINT msg, WPARAM wp) {
    if (msg != WM_HOTKEY) return std::nullopt;
    if (wp == kHotkeyId && fn_) {
      auto fn = fn_;  // it may register anew
      fn();
    }
    // Returning 0 swallows every WM_HOTKEY; nullopt above lets other messages go on to the
    // window's previous procedure.
    return 0;
  }

  std::function<HWND()> host_;
  std::unique_ptr<MessageHook> hook_;
  std::function<void()> fn_;
  bool registered_ = false;
};

}  // namespace

std::unique_ptr<Hotkey> make_hotkey(std::function<HWND()> host) { return std::make_unique<Win32Hotkey>(std::move(host)); }

}  // namespace tarnel::platform::win32
