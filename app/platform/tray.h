// The notification-area icon: a picture, a tooltip, a menu and balloon
// notifications.
//
// Threads: every method runs on the window thread except balloon(), which any
// thread may call. The handlers run on the window thread.
//
// The menu is a model: set_menu replaces it whole, and choosing an item calls
// on_menu with the item's id. Some systems open the menu themselves on a right
// click (Linux indicators); others tell on_right_click first so the program can
// refresh the model (Windows).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/platform/image.h"
#include "base/error.h"

namespace tarnel::platform {

struct MenuItem {
  int id = 0;
  std::string text;
  bool checked = false;    // shows a check mark
  bool separator = false;  // a separator line; id and text unused

  static MenuItem item(int id, std::string text, bool checked = false) {
    return MenuItem{id, std::move(text), checked, false};
  }
  static MenuItem line() { return MenuItem{0, {}, false, true}; }
  bool operator==(const MenuItem&) const = default;
};

struct TrayHandlers {
  std::function<void(int id)> on_menu;
  std::function<void()> on_left_click;
  std::function<void()> on_right_click;
  std::function<void()> on_balloon_click;  // a click on the latest balloon
  // The user's session is ending (Windows: WM_ENDSESSION to the window the
  // tray's messages reach); the process is ended soon after it returns. Heard
  // whether or not the icon could be added; never on systems that don't tell.
  std::function<void()> on_session_end;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Adds the icon. Failing is not fatal: the program goes on without a tray.
  // A backend whose shell may not be ready, or may restart, adds the icon
  // again when it can (Windows: every 2 s for a minute after a failed add,
  // and whenever the taskbar is made anew).
  virtual base::Error install(const Image& icon, const std::string& tooltip, TrayHandlers handlers) = 0;
  virtual void set_icon(const Image& icon) = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
  virtual void set_menu(std::vector<MenuItem> items) = 0;
  // Shows a balloon notification; a later one replaces it. Any thread.
  virtual void balloon(const std::string& title, const std::string& text) = 0;
  // Removes the icon; idempotent.
  virtual void remove() = 0;
};

}  // namespace tarnel::platform
