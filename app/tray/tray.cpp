/*
 * Builds the tray menu, parses hotkey text, draws the status icons and composes notices for saves
 * a shared folder refused; TrayRoom joins these to the platform's tray, hotkey, clipboard and
 * window. setup installs the icon and handlers that hold only a weak pointer to the room, so a
 * callback arriving after the room is destroyed does nothing. set_status can be called from any
 * thread: it decides under status_mu_ what changed and hands the tray updates to the window
 * thread. Icons are drawn once per tone from a base picture that is decoded lazily and at most
 * once. A balloon click opens the stored action if there is one, and the window otherwise.
 */
#include "app/tray/tray.h"

#include <fmt/format.h>

#include "app/platform/image_codec.h"
#include "app/tray/pictures.h"
#include "base/gotext.h"
#include "core/demo/demo.h"

namespace tarnel::app {

using platform::Image;
using platform::MenuItem;

namespace {

// Reinterprets the characters as bytes without copying, so the view lasts only as long as s's
// storage.
base::BytesView view_of(std::string_view s) {
  return base::BytesView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Only a-z change, so bytes outside ASCII pass through as they are.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Paints every pixel within r of the centre (dx² + dy² ≤ r²) opaque in the given colour. Pixels
// outside the image are skipped, so a disc near an edge is clipped rather than wrapping. For
// example, with centre 25, r 7 and width 32, dx 7 gives x 32, which is dropped.
void disc(Image& img, int cx, int cy, int r, uint8_t red, uint8_t green, uint8_t blue) {
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      if (dx * dx + dy * dy > r * r) continue;
      const int x = cx + dx, y = cy + dy;
      if (x < 0 || y < 0 || x >= img.width || y >= img.height) continue;
      uint8_t* p = &img.rgba[(size_t(y) * size_t(img.width) + size_t(x)) * 4];
      p[0] = red;
      p[1] = green;
      p[2] = blue;
      p[3] = 255;
    }
}

}  // namespace

// clip_state "on" and "paused" each get their own label, and any other value is shown as off.
// refresh_menu compares whole item lists, so the labels must depend only on these arguments.
std::vector<MenuItem> tray_menu(bool paused, const std::string& clip_state, bool startup) {
  std::string clip;
  if (clip_state == "on") clip = "\U0001F7E2 Clipboard sharing on \u2014 click to pause";
  else if (clip_state == "paused") clip = "\U0001F534 Clipboard sharing paused \u2014 click to turn on";
  else clip = "\U0001F534 Clipboard sharing off \u2014 click to turn on";
  return {
      MenuItem::item(kMenuOpen, "Open QX Tarnel"),
      MenuItem::line(),
      MenuItem::item(kMenuPause, paused ? "Resume sharing" : "Pause sharing"),
      MenuItem::item(kMenuClip, clip, clip_state != "on"),
      MenuItem::item(kMenuNewCode, "New connecting code"),
      MenuItem::line(),
      MenuItem::item(kMenuStartup, "Start with Windows", startup),
      MenuItem::item(kMenuAbout, "About\u2026"),
      MenuItem::line(),
      MenuItem::item(kMenuExit, "Exit"),
  };
}

// Splits on '+' and names the modifiers case-insensitively. A one-character piece becomes the key
// in upper case; a later one replaces an earlier one, and longer unknown pieces are ignored. For
// example, "ctrl+alt+v" gives control and alt with key 'V', marked no-repeat and usable.
HotkeySpec parse_hotkey(std::string_view text) {
  HotkeySpec out;
  bool have_key = false;
  size_t start = 0;
  // The loop runs to start == size so the last piece is read, and end + 1 then moves past size to
  // stop it. Empty pieces from "++" or a trailing '+' are skipped.
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::string up = ascii_upper(piece);
    if (up == "ALT") out.mods |= platform::kModAlt;
    else if (up == "CTRL" || up == "CONTROL") out.mods |= platform::kModControl;
    else if (up == "SHIFT") out.mods |= platform::kModShift;
    else if (up == "WIN" || up == "CMD" || up == "META") out.mods |= platform::kModWin;
    else if (piece.size() == 1) {
      out.key = uint8_t(up[0]);
      have_key = true;
    }
  }
  // Without a key, any modifiers seen are discarded and the default spec is returned.
  if (!have_key) return HotkeySpec{};
  out.mods |= kHotkeyNoRepeat;
  out.usable = true;
  return out;
}

// Decodes the picture, scales it to a kStatusIconSize square and premultiplies each colour channel
// by its alpha, rounding. For example, red 200 at alpha 153 gives (200·153 + 127) / 255 = 120.
base::Result<Image> status_base(base::BytesView picture) {
  auto decoded = platform::decode_image(picture);
  if (!decoded) return decoded.error();
  Image img = platform::resize_catmull_rom(*decoded, kStatusIconSize, kStatusIconSize);
  if (img.empty()) return base::Error::make("tray: the status picture can't be scaled");
  // i + 3 < size keeps a trailing partial pixel from being read.
  for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    const unsigned a = img.rgba[i + 3];
    for (size_t c = 0; c < 3; ++c) img.rgba[i + c] = uint8_t((img.rgba[i + c] * a + 127) / 255);
  }
  return img;
}

// Draws on a copy, so the cached base stays clean. The white disc goes first and the coloured dot
// over it at the same centre; "ok" is green and every other tone orange.
Image status_icon_of(const Image& base, const std::string& tone) {
  Image img = base;
  disc(img, kDotX, kDotY, kDotRing, 255, 255, 255);
  if (tone == "ok") disc(img, kDotX, kDotY, kDotRadius, 52, 199, 89);
  else disc(img, kDotX, kDotY, kDotRadius, 255, 159, 10);
  return img;
}

base::BytesView status_picture() { return view_of(tray_picture("tray/status.png")); }

Image module_icon() {
  auto decoded = platform::decode_image(view_of(tray_picture("tray/icon.png")));
  // A picture that fails to decode yields an empty image, not an error.
  return decoded ? *decoded : Image{};
}

// Any reason other than the three named gets the generic text, and only blocked_by_os sets an
// action for the click.
ShareFailureNote share_failure_note(const std::string& share, const std::string& reason) {
  ShareFailureNote n;
  n.title = "Couldn't save into " + share;
  if (reason == "disk_full") {
    n.text = "The disk holding " + share + " is full, so the file wasn't saved.";
  } else if (reason == "read_only") {
    n.text = share +
             " is shared read-only, so the file wasn't saved. Turn on read & write for it in Shared Folders to allow "
             "changes.";
  } else if (reason == "blocked_by_os") {
    n.text = "Windows blocked Orvane Tarnel from saving into " + share +
             ". If this folder is in Pictures, Documents or OneDrive, allow the Tarnel under Windows Security \u2192 "
             "Ransomware protection \u2192 Controlled folder access. Click to open it.";
    n.action = kRansomwareProtection;
  } else {
    n.text = "A file couldn't be saved into " + share + ".";
  }
  return n;
}

// ---- the room

std::shared_ptr<TrayRoom> TrayRoom::make(TrayOptions options) {
  return std::shared_ptr<TrayRoom>(new TrayRoom(std::move(options)));
}

// o_.platform is dereferenced here and must not be null. The clock falls back to the system clock.
TrayRoom::TrayRoom(TrayOptions options)
    : o_(std::move(options)), p_(*o_.platform), clock_(o_.clock ? o_.clock : base::system_clock()) {}

TrayRoom::~TrayRoom() = default;

// window_ is weak, so this returns null once the window is destroyed or close has cleared it.
std::shared_ptr<platform::Window> TrayRoom::window() const {
  std::lock_guard lk(win_mu_);
  return window_.lock();
}

// With no window, fn is dropped without running.
void TrayRoom::on_window_thread(std::function<void()> fn) const {
  if (auto w = window()) w->dispatch(std::move(fn));
}

void TrayRoom::log(const std::string& line) const {
  if (o_.logf) o_.logf(line);
}

// The window is stored first so that the handlers, which run later, can find it. Every handler
// captures a weak pointer and does nothing once the room is gone.
void TrayRoom::setup(std::shared_ptr<platform::Window> w) {
  {
    std::lock_guard lk(win_mu_);
    window_ = w;
  }
  std::weak_ptr<TrayRoom> weak = weak_from_this();
  platform::TrayHandlers h;
  h.on_menu = [weak](int id) {
    if (auto self = weak.lock()) self->on_menu(id);
  };
  h.on_left_click = [weak] {
    if (auto self = weak.lock()) self->show_window();
  };
  h.on_right_click = [weak] {
    if (auto self = weak.lock()) self->refresh_menu();
  };
  h.on_balloon_click = [weak] {
    if (auto self = weak.lock()) self->on_balloon_click();
  };
  h.on_session_end = [weak] {
    auto self = weak.lock();
    if (self && self->o_.on_session_end) self->o_.on_session_end();
  };
  const Image icon = o_.icon ? *o_.icon : module_icon();
  // A tray icon that can't be added leaves the program without one, silently.
  (void)p_.tray().install(icon, kTrayTitle, std::move(h));
  {
    std::lock_guard lk(status_mu_);
    // Once set_up_ is true, refresh_menu and set_status start acting. Recording the title as the
    // last tip means a later status with the same tip sends no tooltip.
    set_up_ = true;
    last_tip_ = kTrayTitle;
  }
  if (w) {
    // Closing the window only hides it to the tray.
    w->set_on_close([weak] {
      if (auto self = weak.lock()) self->hide_to_tray();
    });
  }
  p_.clipboard().set_on_change([weak] {
    // The backend's thread: the change is handled on the window thread.
    auto self = weak.lock();
    if (!self) return;
    self->on_window_thread([weak] {
      auto me = weak.lock();
      if (me && me->o_.on_clipboard_changed) me->o_.on_clipboard_changed();
    });
  });
  // refresh_menu returns early unless set_up_ is set, so it has to come after the flag.
  register_hotkey();
  refresh_menu();
}

// The window is released even when the room was never set up. set_up_ then makes the rest of the
// teardown run at most once.
void TrayRoom::close() {
  std::shared_ptr<platform::Window> w;
  {
    std::lock_guard lk(win_mu_);
    w = window_.lock();
    window_.reset();
  }
  {
    std::lock_guard lk(status_mu_);
    if (!set_up_) return;
    set_up_ = false;
  }
  if (w) w->set_on_close(nullptr);
  p_.clipboard().set_on_change(nullptr);
  p_.hotkey().unregister();
  p_.tray().remove();
}

void TrayRoom::show_window() {
  if (auto w = window()) w->restore();
}

void TrayRoom::toggle_window() {
  auto w = window();
  if (!w) return;
  if (w->is_visible()) w->hide();
  else w->restore();
}

void TrayRoom::hide_to_tray() {
  auto w = window();
  if (!w) return;
  w->hide();
  if (o_.note_tray_once) o_.note_tray_once();
}

// Reads the pause, clipboard and startup state, and skips set_menu when the items equal the ones
// last shown.
void TrayRoom::refresh_menu() {
  {
    std::lock_guard lk(status_mu_);
    if (!set_up_) return;
  }
  const bool paused = o_.paused && o_.paused();
  const std::string clip = o_.clip_state ? o_.clip_state() : std::string("off");
  const bool startup = p_.autostart().enabled();
  auto items = tray_menu(paused, clip, startup);
  if (menu_shown_ && *menu_shown_ == items) return;
  menu_shown_ = items;
  p_.tray().set_menu(std::move(items));
}

// Every handled item, except Exit, refreshes the menu afterwards, since the labels track pause,
// clipboard and startup.
void TrayRoom::on_menu(int id) {
  switch (id) {
    case kMenuOpen:
      show_window();
      break;
    case kMenuPause:
      if (o_.toggle_pause) o_.toggle_pause();
      break;
    case kMenuClip:
      // Paused and off both turn sharing on, and only "on" turns it off, matching the label's
      // promise.
      if (o_.set_clip_on) o_.set_clip_on((o_.clip_state ? o_.clip_state() : std::string("off")) != "on");
      break;
    case kMenuNewCode:
      if (o_.rotate_code) o_.rotate_code();
      break;
    case kMenuStartup:
      (void)p_.autostart().set(!p_.autostart().enabled());
      break;
    case kMenuAbout:
      show_about();
      break;
    case kMenuExit:
      if (o_.quit) o_.quit();
      return;  // the tray is gone
    default:
      return;
  }
  refresh_menu();
}

// The old key is unregistered first, so a changed or cleared setting never leaves the previous
// combination active.
void TrayRoom::register_hotkey() {
  const HotkeySpec spec = parse_hotkey(o_.hotkey_setting ? o_.hotkey_setting() : std::string());
  auto& hk = p_.hotkey();
  hk.unregister();
  if (!spec.usable) return;
  std::weak_ptr<TrayRoom> weak = weak_from_this();
  // A combination another program holds is ignored: no hotkey then.
  (void)hk.register_key(spec.mods & ~kHotkeyNoRepeat, spec.key, [weak] {
    if (auto self = weak.lock()) self->toggle_window();
  });
}

std::optional<Image> TrayRoom::status_icon(const std::string& tone) {
  std::lock_guard lk(status_mu_);
  return status_icon_locked(tone);
}

// The caller holds status_mu_. base_tried_ makes a failed decode permanent: every tone not yet
// cached then returns nullopt and is never retried.
std::optional<Image> TrayRoom::status_icon_locked(const std::string& tone) {
  auto it = icons_.find(tone);
  if (it != icons_.end()) return it->second;
  if (!base_tried_) {
    base_tried_ = true;
    auto got = status_base(o_.status_picture ? base::BytesView(*o_.status_picture) : status_picture());
    if (got) base_ = std::move(*got);
  }
  if (!base_) return std::nullopt;
  ++icons_drawn_;
  return icons_.emplace(tone, status_icon_of(*base_, tone)).first->second;
}

int TrayRoom::icons_drawn() const {
  std::lock_guard lk(status_mu_);
  return icons_drawn_;
}

// The tip is compared with the last one, and the icon is looked up only when the tone changes. An
// early return before setup skips the menu refresh as well.
void TrayRoom::set_status(const std::string& tone, const std::string& tip) {
  std::weak_ptr<TrayRoom> weak = weak_from_this();
  {
    std::lock_guard lk(status_mu_);
    if (!set_up_) return;
    const bool tip_changed = tip != last_tip_;
    std::optional<Image> icon;
    if (tone != last_tone_) {
      // None when the picture can't be decoded: the tray keeps its icon.
      icon = status_icon_locked(tone);
      last_tone_ = tone;
    }
    last_tip_ = tip;
    if (tip_changed || icon) {
      platform::Tray* tray = &p_.tray();
      // Handed over under the lock, so the window thread applies the changes
      // in the order they were decided here.
      on_window_thread([weak, tray, tip, tip_changed, icon = std::move(icon)] {
        if (!weak.lock()) return;
        if (tip_changed) tray->set_tooltip(tip);
        if (icon) tray->set_icon(*icon);
      });
    }
  }
  // The indicator opens its menu itself, so the menu follows its inputs (the
  // pause, the clipboard state, start at login), which change with the state.
  on_window_thread([weak] {
    if (auto self = weak.lock()) self->refresh_menu();
  });
}

// Any earlier action is cleared first, so clicking a plain notice opens the window instead of an
// older target.
void TrayRoom::notify(const std::string& title, const std::string& text) {
  clear_balloon_action();
  auto [t, x] = demo_notice(title, text);
  p_.tray().balloon(t, x);
}

void TrayRoom::notify_with_action(const std::string& title, const std::string& text, const std::string& action) {
  notify(title, text);
  std::lock_guard lk(balloon_mu_);
  // The action is stored after the balloon is shown, because notify clears it.
  pending_action_ = action;
}

std::string TrayRoom::take_balloon_action() {
  std::lock_guard lk(balloon_mu_);
  // Taking the action clears it, so one click acts on it once.
  return std::exchange(pending_action_, std::string());
}

void TrayRoom::clear_balloon_action() {
  std::lock_guard lk(balloon_mu_);
  pending_action_.clear();
}

void TrayRoom::on_balloon_click() {
  const std::string action = take_balloon_action();
  if (!action.empty()) (void)open_url(action);
  else show_window();
}

// An empty share name becomes a generic label, which also keys the quiet-period map. A repeat for
// the same share within kShareFailureQuiet is dropped, and the time is stored only when a notice
// goes out, so the quiet period runs from the last notice.
void TrayRoom::on_share_write_failure(const ShareWriteFailure& f) {
  const std::string share = f.share.empty() ? std::string("a shared folder") : f.share;
  {
    std::lock_guard lk(balloon_mu_);
    const auto now = clock_->steady_now();
    auto it = share_failures_.find(share);
    if (it != share_failures_.end() && now - it->second < kShareFailureQuiet) return;
    share_failures_[share] = now;
  }
  const ShareFailureNote note = share_failure_note(share, f.reason);
  log(fmt::format("share: write refused share={} reason={} method={} \u2014 notified", base::go_quote(share), f.reason,
                  f.method));
  notify_with_action(note.title, note.text, note.action);
}

// The window is restored first so the about script runs in a visible page.
void TrayRoom::show_about() {
  show_window();
  if (auto w = window()) w->eval(kShowAboutScript);
}

base::Error TrayRoom::open_url(const std::string& target) { return p_.shell().open(target); }

}  // namespace tarnel::app
