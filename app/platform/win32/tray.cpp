// The notification-area icon: one Shell_NotifyIconW record (id 1, callback
// message WM_APP+1), every change a copy of it with that change's flags; the
// pop-up menu tracked with the right button on a right click. An add the
// shell refuses is tried again every 2 s for a minute, and the icon is added
// again whenever the taskbar is made anew ("TaskbarCreated"). The session's
// end (WM_ENDSESSION) reaches the handlers on the same window.
#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <mutex>

#include "app/platform/clip_formats.h"
#include "app/platform/win32/backend.h"
#include "app/platform/win32/message_hook.h"
#include "app/platform/win32/wide.h"

namespace tarnel::platform::win32 {

namespace {

template <size_t N>
void put_text(wchar_t (&buf)[N], const std::string& text) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  copy_utf16(text, std::span<char16_t>(reinterpret_cast<char16_t*>(buf), N));
}

// The shell's broadcast to every top-level window when the taskbar is made
// anew (Explorer restarted): icons added before are gone and are added again.
UINT taskbar_created() {
  static const UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
  return msg;
}

// A failed add is tried again this often, this many times (a minute), then
// only when the taskbar is made.
constexpr UINT kRetryTimerId = 0x7A71;
constexpr UINT kRetryMs = 2000;
constexpr int kRetries = 30;

class Win32Tray final : public Tray {
 public:
  explicit Win32Tray(std::function<HWND()> host) : host_(std::move(host)) {}
  ~Win32Tray() override { remove(); }

  base::Error install(const Image& icon, const std::string& tooltip, TrayHandlers handlers) override {
    remove();
    handlers_ = std::move(handlers);
    hook_ = std::make_unique<MessageHook>(host_ ? host_() : nullptr,
                                          [this](HWND w, UINT m, WPARAM wp, LPARAM lp) { return on_message(w, m, wp, lp); });
    if (!hook_->hwnd()) {
      hook_.reset();
      return base::Error::make("tray: no window for its messages");
    }
    // Let the shell's broadcast through to a program running with more rights.
    if (UINT msg = taskbar_created()) ChangeWindowMessageFilterEx(hook_->hwnd(), msg, MSGFLT_ALLOW, nullptr);
    HICON hicon = icon_from_rgba(icon);
    if (!hicon) hicon = module_icon();
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hook_->hwnd();
    nid.uID = kTrayIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayCallbackMessage;
    nid.hIcon = hicon;
    put_text(nid.szTip, tooltip);
    {
      std::lock_guard lk(mu_);
      nid_ = nid;
      installed_ = true;
      added_ = false;
    }
    // The shell may not be up yet (at logon): the icon is added later.
    if (!add()) {
      start_retries();
      return base::Error::make("tray: the icon can't be added");
    }
    return {};
  }

  void set_icon(const Image& image) override {
    HICON icon = icon_from_rgba(image);
    if (!icon) return;
    NOTIFYICONDATAW copy;
    HICON old = nullptr;
    bool added = false;
    {
      std::lock_guard lk(mu_);
      if (!installed_) {
        DestroyIcon(icon);
        return;
      }
      old = nid_.hIcon;
      nid_.hIcon = icon;
      copy = nid_;
      added = added_;
    }
    copy.uFlags = NIF_ICON;
    if (added) note(Shell_NotifyIconW(NIM_MODIFY, &copy));
    if (old) DestroyIcon(old);
  }

  void set_tooltip(const std::string& tooltip) override {
    NOTIFYICONDATAW copy;
    {
      std::lock_guard lk(mu_);
      if (!installed_) return;
      put_text(nid_.szTip, tooltip);
      if (!added_) return;  // the record holds it for the add
      copy = nid_;
    }
    copy.uFlags = NIF_TIP;
    note(Shell_NotifyIconW(NIM_MODIFY, &copy));
  }

  void set_menu(std::vector<MenuItem> items) override {
    std::lock_guard lk(mu_);
    menu_ = std::move(items);
  }

  void balloon(const std::string& title, const std::string& text) override {
    NOTIFYICONDATAW copy;
    {
      std::lock_guard lk(mu_);
      if (!installed_ || !added_) return;
      copy = nid_;
    }
    copy.uFlags = NIF_INFO;
    copy.dwInfoFlags = NIIF_INFO;
    put_text(copy.szInfoTitle, title);
    put_text(copy.szInfo, text);
    note(Shell_NotifyIconW(NIM_MODIFY, &copy));
  }

  void remove() override {
    NOTIFYICONDATAW copy;
    bool added = false;
    {
      std::lock_guard lk(mu_);
      if (!installed_) return;
      installed_ = false;
      added = added_;
      added_ = false;
      copy = nid_;
      nid_ = NOTIFYICONDATAW{};
    }
    if (hook_ && hook_->hwnd()) KillTimer(hook_->hwnd(), kRetryTimerId);
    // An icon the shell never took is not deleted: the id may be another's.
    if (added) note(Shell_NotifyIconW(NIM_DELETE, &copy));
    if (copy.hIcon) DestroyIcon(copy.hIcon);
    hook_.reset();
  }

  HWND hwnd() const { return hook_ ? hook_->hwnd() : nullptr; }

  TrayRecord record() {
    std::lock_guard lk(mu_);
    return TrayRecord{std::wstring(nid_.szTip), last_ok_, added_, adds_};
  }

 private:
  // NIM_ADD of the record as it is now; true when the shell took it.
  bool add() {
    NOTIFYICONDATAW copy;
    {
      std::lock_guard lk(mu_);
      if (!installed_) return false;
      copy = nid_;
    }
    copy.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    const bool ok = Shell_NotifyIconW(NIM_ADD, &copy) != FALSE;
    note(ok);
    std::lock_guard lk(mu_);
    added_ = ok && installed_;
    if (added_) ++adds_;
    return ok;
  }

  void start_retries() {
    retries_left_ = kRetries;
    if (hook_ && hook_->hwnd()) SetTimer(hook_->hwnd(), kRetryTimerId, kRetryMs, nullptr);
  }

  std::optional<LRESULT> on_message(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_TIMER && wp == kRetryTimerId) {
      if (add() || --retries_left_ <= 0) KillTimer(w, kRetryTimerId);
      return 0;
    }
    if (msg != 0 && msg == taskbar_created()) {
      // The new taskbar has none of the old icons; one it already has (a
      // broadcast for another reason) is modified in place.
      KillTimer(w, kRetryTimerId);
      if (!add()) {
        NOTIFYICONDATAW copy;
        {
          std::lock_guard lk(mu_);
          copy = nid_;
        }
        copy.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        const bool there = installed() && Shell_NotifyIconW(NIM_MODIFY, &copy) != FALSE;
        {
          std::lock_guard lk(mu_);
          added_ = there && installed_;
        }
        if (!there) start_retries();
      }
      return std::nullopt;  // every window hears it
    }
    if (msg == WM_QUERYENDSESSION) return TRUE;
    if (msg == WM_ENDSESSION) {
      if (wp && handlers_.on_session_end) handlers_.on_session_end();
      return 0;
    }
    if (msg != kTrayCallbackMessage) return std::nullopt;
    switch (LOWORD(lp)) {
      case WM_LBUTTONUP:
        if (handlers_.on_left_click) handlers_.on_left_click();
        return 0;
      case WM_RBUTTONUP:
        if (handlers_.on_right_click) handlers_.on_right_click();
        show_menu(w);
        return 0;
      case NIN_BALLOONUSERCLICK:
        if (handlers_.on_balloon_click) handlers_.on_balloon_click();
        return 0;
      default:
        return std::nullopt;
    }
  }

  void show_menu(HWND w) {
    std::vector<MenuItem> items;
    {
      std::lock_guard lk(mu_);
      items = menu_;
    }
    if (items.empty()) return;
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    UINT pos = 0;
    for (const auto& it : items) {
      MENUITEMINFOW mi{};
      mi.cbSize = sizeof(mi);
      std::wstring text = wide(it.text);
      if (it.separator) {
        mi.fMask = MIIM_FTYPE;
        mi.fType = MFT_SEPARATOR;
      } else {
        mi.fMask = MIIM_STRING | MIIM_ID | MIIM_STATE;
        mi.wID = UINT(it.id);
        mi.fState = it.checked ? MFS_CHECKED : MFS_UNCHECKED;
        mi.dwTypeData = text.data();
      }
      InsertMenuItemW(menu, pos++, TRUE, &mi);
    }
    POINT pt{};
    GetCursorPos(&pt);
    SetForegroundWindow(w);
    int id = int(TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, pt.x, pt.y, 0, w, nullptr));
    // So the menu closes when the user clicks elsewhere next time.
    PostMessageW(w, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (id != 0 && handlers_.on_menu) handlers_.on_menu(id);
  }

  std::function<HWND()> host_;
  TrayHandlers handlers_;              // window thread
  std::unique_ptr<MessageHook> hook_;  // window thread
  std::mutex mu_;                      // the record and the menu model (balloon runs on any thread)
  NOTIFYICONDATAW nid_{};
  bool installed_ = false;  // install() ran and remove() not since
  bool added_ = false;      // the shell holds the icon
  int adds_ = 0;            // icons the shell took
  std::vector<MenuItem> menu_;
  bool last_ok_ = false;
  int retries_left_ = 0;  // window thread

  bool installed() {
    std::lock_guard lk(mu_);
    return installed_;
  }

  void note(BOOL ok) {
    std::lock_guard lk(mu_);
    last_ok_ = ok != FALSE;
  }
};

}  // namespace

TrayRecord tray_record(Tray& tray) {
  auto* t = dynamic_cast<Win32Tray*>(&tray);
  return t ? t->record() : TrayRecord{};
}

std::unique_ptr<Tray> make_tray(std::function<HWND()> host) { return std::make_unique<Win32Tray>(std::move(host)); }

HWND tray_window(Tray& tray) {
  auto* t = dynamic_cast<Win32Tray*>(&tray);
  return t ? t->hwnd() : nullptr;
}

}  // namespace tarnel::platform::win32
