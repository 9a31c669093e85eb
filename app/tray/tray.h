// The program in the notification area: the tray icon with its status dot and
// tooltip, the tray menu, the main window's events (closing and minimising
// hide it, the hotkey toggles it, clipboard changes are passed on), balloon
// notifications with an optional action on click, the balloons of failed
// writes into shared folders, and opening links with the shell.
//
// Window-free: it reaches the system only through the platform's Tray,
// Hotkey, Window, Shell, Autostart and Clipboard, and the rest of the program
// through the hooks of TrayOptions.
//
// Threads: setup, the window's events, the menu and register_hotkey run on the
// window thread; set_status and the balloon functions on any thread. The
// status lock (status_mu_) guards the last tone and tip, the icon cache and
// the base picture, and is held while set_status hands its change to the
// window thread (a queue push that never waits), so that the changes reach
// the tray in the order they were decided. The balloon lock (balloon_mu_)
// guards the pending balloon action and the share-failure times; it is never
// held while a balloon is shown or the log is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/platform.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "core/log/corrlog.h"
#include "core/shares/service.h"

namespace tarnel::app {

inline constexpr const char* kTrayTitle = "QX Tarnel";

// The tray menu's item ids.
inline constexpr int kMenuOpen = 0x9001;
inline constexpr int kMenuPause = 0x9002;
inline constexpr int kMenuNewCode = 0x9003;
inline constexpr int kMenuStartup = 0x9004;
inline constexpr int kMenuAbout = 0x9005;
inline constexpr int kMenuExit = 0x9006;
inline constexpr int kMenuClip = 0x9007;

// The menu for: sharing paused, the clipboard state ("on", "paused" or
// "off"; anything but "on" reads as off) and start at login.
std::vector<platform::MenuItem> tray_menu(bool paused, const std::string& clip_state, bool startup);

// A hotkey setting read: the modifier bits plus the no-repeat flag, and the
// key's code; usable only with a key.
inline constexpr uint32_t kHotkeyNoRepeat = 0x4000;
struct HotkeySpec {
  uint32_t mods = 0;
  uint32_t key = 0;
  bool usable = false;
  bool operator==(const HotkeySpec&) const = default;
};
// Pieces split at "+" and not trimmed; "ALT", "CTRL"/"CONTROL", "SHIFT",
// "WIN"/"CMD"/"META" in any ASCII case are modifiers; any other piece of one
// byte is the key (a lower-case letter upper-cased; a later key wins); longer
// unknown pieces are ignored.
HotkeySpec parse_hotkey(std::string_view text);

// The status icon's colours and geometry: a white disc under the tone's disc,
// at the picture's lower right.
inline constexpr int kStatusIconSize = 32;
inline constexpr int kDotX = 25, kDotY = 25, kDotRing = 7, kDotRadius = 6;

// The built-in status picture as the icons are drawn on: decoded, scaled to
// 32 × 32 with the Catmull-Rom kernel, alpha premultiplied. Fails when the
// picture can't be decoded.
base::Result<platform::Image> status_base(base::BytesView picture);
// base with the tone's dot: green (52, 199, 89) for "ok", orange
// (255, 159, 10) for any other tone. Pixels outside the picture are skipped.
platform::Image status_icon_of(const platform::Image& base, const std::string& tone);

// The program's icon as built in (its 256 × 256 picture); empty when it can't
// be decoded.
platform::Image module_icon();
// The built-in status picture's file.
base::BytesView status_picture();

// What a failed write into a share shows: the balloon's title and text and
// what a click on it opens (empty: nothing but the window).
struct ShareFailureNote {
  std::string title, text, action;
};
inline constexpr const char* kRansomwareProtection = "windowsdefender://RansomwareProtection";
// share is the display name ("a shared folder" for a failure that names none).
ShareFailureNote share_failure_note(const std::string& share, const std::string& reason);
// How long a share's write-failure balloon keeps later ones of that share away.
inline constexpr std::chrono::seconds kShareFailureQuiet{60};

// The balloon of the first hide to the tray in a run.
inline constexpr const char* kStillRunningTitle = "Still running in the tray";
inline constexpr const char* kStillRunningText = "Right-click its icon for options, or click to reopen.";
inline constexpr const char* kShowAboutScript = "window.qxShowAbout && window.qxShowAbout()";

struct TrayOptions {
  platform::Platform* platform = nullptr;
  std::shared_ptr<base::Clock> clock;  // the share-failure throttle's (none: the system clock)
  LogFn logf;                          // the log file's writer (none: no lines)
  // The built-in pictures (tests give others); empty: the program's own.
  std::optional<base::Bytes> status_picture;
  std::optional<platform::Image> icon;
  // What the menu shows and does, and where the window's events go. Each may
  // be empty (it then shows off, or does nothing).
  std::function<bool()> paused;
  std::function<std::string()> clip_state;
  std::function<void()> toggle_pause;
  std::function<void(bool on)> set_clip_on;
  std::function<void()> rotate_code;
  std::function<void()> quit;
  std::function<void()> on_clipboard_changed;  // on the window thread
  std::function<void()> on_session_end;        // on the window thread
  std::function<std::string()> hotkey_setting;
  // The first hide of a run: the balloon "Still running in the tray" when it
  // wasn't shown in this run yet (none: the balloon each time nothing says).
  std::function<void()> note_tray_once;
};

class TrayRoom : public std::enable_shared_from_this<TrayRoom> {
 public:
  static std::shared_ptr<TrayRoom> make(TrayOptions options);
  ~TrayRoom();
  TrayRoom(const TrayRoom&) = delete;
  TrayRoom& operator=(const TrayRoom&) = delete;

  // The icon ("QX Tarnel" and the program's icon), the window's close and
  // minimise, the clipboard's change listener, the hotkey and the menu. A tray
  // icon that can't be added is not reported: the program goes on without it.
  void setup(std::shared_ptr<platform::Window> window);
  // Removes the listener, the hotkey and the icon, and forgets the window
  // (later status changes and events do nothing). Idempotent.
  void close();

  // The window: restored and brought to the front; hidden when visible, else
  // shown; hidden to the tray (the first time in a run with its balloon).
  void show_window();
  void toggle_window();
  void hide_to_tray();

  // The menu as it is now, handed to the tray when it changed (the indicator
  // opens it itself, so it must always be current); the right click's.
  void refresh_menu();
  void on_menu(int id);

  // (Re)registers the hotkey from the setting; an empty, unusable or taken
  // one leaves none.
  void register_hotkey();

  // The tone ("ok" or "warn") and the tooltip. The icon is redrawn only when
  // the tone changes; nothing before setup or when neither changed.
  void set_status(const std::string& tone, const std::string& tip);
  // The icon for a tone, drawn once and kept; none when the status picture
  // can't be decoded.
  std::optional<platform::Image> status_icon(const std::string& tone);
  // Icons drawn so far (for tests).
  int icons_drawn() const;

  // One balloon (the demo's own words in demo mode); clears the pending
  // action. notify_with_action's balloon opens action when clicked while it
  // is the last one shown.
  void notify(const std::string& title, const std::string& text);
  void notify_with_action(const std::string& title, const std::string& text, const std::string& action);
  std::string take_balloon_action();
  void clear_balloon_action();
  // A click on the latest balloon: its action opened, else the window shown.
  void on_balloon_click();
  // The node's report of a failed write into a share: one balloon and one log
  // line per share name a minute at most.
  void on_share_write_failure(const ShareWriteFailure& f);

  // The window shown, then the page's About box.
  void show_about();
  // Hands target to the shell's opener.
  base::Error open_url(const std::string& target);

 private:
  explicit TrayRoom(TrayOptions options);
  std::shared_ptr<platform::Window> window() const;
  // Runs fn on the window thread (nothing without a window).
  void on_window_thread(std::function<void()> fn) const;
  void log(const std::string& line) const;
  std::optional<platform::Image> status_icon_locked(const std::string& tone);  // status_mu_ held

  const TrayOptions o_;
  platform::Platform& p_;
  const std::shared_ptr<base::Clock> clock_;

  mutable std::mutex win_mu_;  // guards window_
  std::weak_ptr<platform::Window> window_;

  mutable std::mutex status_mu_;  // the status lock: guards the fields below
  bool set_up_ = false;
  std::string last_tone_, last_tip_;
  std::map<std::string, platform::Image> icons_;
  bool base_tried_ = false;
  std::optional<platform::Image> base_;
  int icons_drawn_ = 0;

  std::mutex balloon_mu_;  // the balloon lock: guards the fields below
  std::string pending_action_;
  std::map<std::string, base::SteadyTime> share_failures_;

  // The window thread's own.
  std::optional<std::vector<platform::MenuItem>> menu_shown_;
};

}  // namespace tarnel::app
