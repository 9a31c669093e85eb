// The hotkey: an X11 key grab on the root window, taken once for each state of
// NumLock and CapsLock so that they don't hide the combination. Key events reach
// GDK's event filter on the window thread.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include "app/platform/gtk/backend.h"

namespace tarnel::platform::gtk {

namespace {

// The grab is repeated with no lock, CapsLock (LockMask), NumLock (Mod2Mask) and both.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

class X11Hotkey final : public Hotkey {
 public:
  ~X11Hotkey() override { unregister(); }

  base::Error register_key(uint32_t mods, uint32_t key, std::function<void()> fn) override {
    // Any previous grab is released first, so a failed call leaves no hotkey registered.
    unregister();
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return base::Error::make("hotkey: no X11 display");
    Display* d = GDK_DISPLAY_XDISPLAY(gd);
    KeySym sym = NoSymbol;
    // Lower-case keysyms are used, so 'C' gives XK_c; both cases share one keycode.
    if (key >= 'A' && key <= 'Z') sym = XK_a + (key - 'A');
    if (key >= '0' && key <= '9') sym = XK_0 + (key - '0');
    // A keysym with no key on the current layout gives keycode 0 and is reported as unmappable.
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (code == 0) return base::errorf("hotkey: key {} can't be mapped", key);
    unsigned xmods = 0;
    if (mods & kModAlt) xmods |= Mod1Mask;
    if (mods & kModControl) xmods |= ControlMask;
    if (mods & kModShift) xmods |= ShiftMask;
    if (mods & kModWin) xmods |= Mod4Mask;
    ::Window root = DefaultRootWindow(d);
    // XSync makes any grab refused by the server, such as one held by another client, show up in
    // the trap. Any variants that did succeed are then released, so no partial grab remains.
    gdk_x11_display_error_trap_push(gd);
    for (unsigned v : kLockVariants) XGrabKey(d, code, xmods | v, root, False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    if (gdk_x11_display_error_trap_pop(gd) != 0) {
      gdk_x11_display_error_trap_push(gd);
      for (unsigned v : kLockVariants) XUngrabKey(d, code, xmods | v, root);
      XSync(d, False);
      gdk_x11_display_error_trap_pop_ignored(gd);
      return base::Error::make("hotkey: the combination is taken");
    }
    // With detectable auto-repeat, a held key sends repeated presses without releases in between,
    // and down_ suppresses those.
    XkbSetDetectableAutoRepeat(d, True, nullptr);
    display_ = d;
    code_ = code;
    xmods_ = xmods;
    fn_ = std::move(fn);
    down_ = false;
    // A null window installs a filter on all events, which covers the root-window grab.
    gdk_window_add_filter(nullptr, filter, this);
    return {};
  }

  void unregister() override {
    // display_ doubles as the registered flag, so unregistering with nothing grabbed does nothing.
    if (!display_) return;
    gdk_window_remove_filter(nullptr, filter, this);
    GdkDisplay* gd = gdk_display_get_default();
    ::Window root = DefaultRootWindow(display_);
    gdk_x11_display_error_trap_push(gd);
    for (unsigned v : kLockVariants) XUngrabKey(display_, code_, xmods_ | v, root);
    XSync(display_, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    display_ = nullptr;
    fn_ = nullptr;
  }

 private:
  static GdkFilterReturn filter(GdkXEvent* gx, GdkEvent*, gpointer p) {
    auto* self = static_cast<X11Hotkey*>(p);
    auto* xe = static_cast<XEvent*>(gx);
    if ((xe->type != KeyPress && xe->type != KeyRelease) || xe->xkey.keycode != self->code_)
      return GDK_FILTER_CONTINUE;
    // Lock bits are dropped and only Shift, Control, Alt and Super are compared, so Ctrl+Alt+T
    // with NumLock on still matches.
    unsigned state = xe->xkey.state & ~(LockMask | Mod2Mask) & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    // Releases skip the modifier check, so letting go of a modifier before the key still clears
    // down_.
    if (state != self->xmods_ && xe->type == KeyPress) return GDK_FILTER_CONTINUE;
    if (xe->type == KeyRelease) {
      self->down_ = false;
      return GDK_FILTER_REMOVE;
    }
    if (self->down_) return GDK_FILTER_REMOVE;  // a held key repeating
    self->down_ = true;
    // fn_ is copied first, so the callback may call unregister, which clears fn_.
    auto fn = self->fn_;
    if (fn) fn();
    return GDK_FILTER_REMOVE;
  }

  Display* display_ = nullptr;
  KeyCode code_ = 0;
  unsigned xmods_ = 0;
  bool down_ = false;
  std::function<void()> fn_;
};

}  // namespace

std::unique_ptr<Hotkey> make_hotkey() { return std::make_unique<X11Hotkey>(); }

}  // namespace tarnel::platform::gtk
