/*
 * Simulates a tray icon. The setters record state under mu_, and the user actions copy the
 * matching handler under the lock and call it after the lock is released. Most actions return
 * false while the icon is not installed.
 */
#include "app/platform/fake/backend.h"

#include <algorithm>

namespace tarnel::platform {

base::Error FakeTray::install(const Image& icon, const std::string& tooltip, TrayHandlers handlers) {
  std::lock_guard lk(mu_);
  // Handlers are stored before the error check, so after a failed install end_session can still
  // reach on_session_end.
  handlers_ = std::move(handlers);
  if (install_error) return install_error;
  installed_ = true;
  icon_ = icon;
  tooltip_ = tooltip;
  return {};
}

void FakeTray::set_icon(const Image& icon) {
  std::lock_guard lk(mu_);
  icon_ = icon;
  ++icon_changes_;
}

void FakeTray::set_tooltip(const std::string& tooltip) {
  std::lock_guard lk(mu_);
  tooltip_ = tooltip;
}

void FakeTray::set_menu(std::vector<MenuItem> items) {
  std::lock_guard lk(mu_);
  menu_ = std::move(items);
}

void FakeTray::balloon(const std::string& title, const std::string& text) {
  std::lock_guard lk(mu_);
  // A balloon sent before install is dropped, not queued for later.
  if (!installed_) return;
  balloons_.push_back({title, text});
  balloon_open_ = true;
}

void FakeTray::remove() {
  std::lock_guard lk(mu_);
  installed_ = false;
  balloon_open_ = false;
  // Clearing the handlers makes end_session return false after removal; the menu, icon and tooltip
  // are kept.
  handlers_ = {};
}

bool FakeTray::choose(int id) {
  std::function<void(int)> fn;
  {
    std::lock_guard lk(mu_);
    if (!installed_) return false;
    // Separators never match, so an id that belongs only to a separator, or is absent from the
    // menu, returns false.
    bool found = std::any_of(menu_.begin(), menu_.end(), [&](const MenuItem& m) { return !m.separator && m.id == id; });
    if (!found) return false;
    fn = handlers_.on_menu;
  }
  if (fn) fn(id);
  return true;
}

bool FakeTray::left_click() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (!installed_) return false;
    fn = handlers_.on_left_click;
  }
  if (fn) fn();
  return true;
}

bool FakeTray::right_click() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (!installed_) return false;
    fn = handlers_.on_right_click;
  }
  if (fn) fn();
  return true;
}

bool FakeTray::click_balloon() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (!installed_ || !balloon_open_) return false;
    // The flag is cleared first, so a second click on the same balloon returns false until another
    // balloon is shown.
    balloon_open_ = false;
    fn = handlers_.on_balloon_click;
  }
  if (fn) fn();
  return true;
}

bool FakeTray::end_session() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = handlers_.on_session_end;
  }
  // Unlike the other actions this ignores installed_; the result says whether a handler existed
  // and ran.
  if (!fn) return false;
  fn();
  return true;
}

bool FakeTray::installed() const {
  std::lock_guard lk(mu_);
  return installed_;
}

Image FakeTray::icon() const {
  std::lock_guard lk(mu_);
  return icon_;
}

int FakeTray::icon_changes() const {
  std::lock_guard lk(mu_);
  return icon_changes_;
}

std::string FakeTray::tooltip() const {
  std::lock_guard lk(mu_);
  return tooltip_;
}

std::vector<MenuItem> FakeTray::menu() const {
  std::lock_guard lk(mu_);
  return menu_;
}

std::vector<FakeTray::Balloon> FakeTray::balloons() const {
  std::lock_guard lk(mu_);
  return balloons_;
}

}  // namespace tarnel::platform
