/*
 * Fakes the platform's window, tray, hotkey, single-instance seat, autostart, dialogs, shell and
 * window factory. Most keep their state under a lock, so tests and app threads can drive them at
 * the same time. Callbacks and queued tasks are copied out under the lock and run after it is
 * released, so they may call back into the same object. The fakes record what was asked of them
 * for tests to read, and the public error fields make a call fail without changing state.
 */
#include "app/platform/fake/fake_platform.h"

#include <algorithm>

namespace tarnel::platform {

// FakeWindow

base::Error FakeWindow::bind(const std::string& name, PageFunction fn) {
  // Names must be non-empty and unique. binds_ keeps bind order, which bound() and the html
  // snapshot both report.
  std::lock_guard lk(mu_);
  if (name.empty()) return base::Error::make("bind: empty name");
  for (const auto& b : binds_)
    if (b.first == name) return base::errorf("bind {}: already bound", name);
  binds_.emplace_back(name, std::move(fn));
  return {};
}

void FakeWindow::eval(std::string script) {
  // No script is ever run. eval queues a task that records the script, so evals() shows it only
  // after run or run_pending has executed the queue, in dispatch order.
  dispatch([this, script = std::move(script)] {
    std::lock_guard lk(mu_);
    evals_.push_back(script);
  });
}

void FakeWindow::dispatch(std::function<void()> task) {
  std::lock_guard lk(mu_);
  // After destroy, tasks are dropped without being queued.
  if (destroyed_) return;
  queue_.push_back(std::move(task));
  // Wakes run() if it is waiting for work.
  cv_.notify_all();
}

void FakeWindow::set_html(std::string html) {
  std::lock_guard lk(mu_);
  html_ = std::move(html);
  bound_at_html_.clear();
  // A snapshot of the names bound so far. Each set_html replaces it, and binds made later are not
  // in it.
  for (const auto& b : binds_) bound_at_html_.push_back(b.first);
}

void FakeWindow::show() {
  std::lock_guard lk(mu_);
  visible_ = true;
}

void FakeWindow::hide() {
  std::lock_guard lk(mu_);
  visible_ = false;
}

void FakeWindow::restore() {
  std::lock_guard lk(mu_);
  visible_ = true;
  ++restores_;
}

bool FakeWindow::is_visible() const {
  std::lock_guard lk(mu_);
  return visible_ && !destroyed_;
}

void FakeWindow::set_on_close(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_close_ = std::move(fn);
}

void FakeWindow::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      // Waits for a task or for end_loop. While tasks are queued, end_loop doesn't stop the loop,
      // so run returns only once the queue is drained.
      cv_.wait(lk, [&] { return loop_ended_ || !queue_.empty(); });
      if (queue_.empty()) {
        // Reset so that the next run blocks again instead of returning at once.
        loop_ended_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so a task may dispatch more tasks.
    task();
  }
}

void FakeWindow::end_loop() {
  std::lock_guard lk(mu_);
  loop_ended_ = true;
  cv_.notify_all();
}

uintptr_t FakeWindow::native_handle() const {
  std::lock_guard lk(mu_);
  // Nonzero while the window lives, 0 after destroy.
  return destroyed_ ? 0 : 1;
}

void FakeWindow::destroy() {
  std::lock_guard lk(mu_);
  destroyed_ = true;
  visible_ = false;
  // Drops any tasks still queued, so run_pending then returns 0.
  queue_.clear();
}

bool FakeWindow::destroyed() const {
  std::lock_guard lk(mu_);
  return destroyed_;
}

PageResult FakeWindow::call(const std::string& name, const base::json& args) {
  PageFunction fn;
  {
    std::lock_guard lk(mu_);
    for (const auto& b : binds_)
      if (b.first == name) fn = b.second;
  }
  if (!fn) return base::errorf("{} is not a page function", name);
  // Called outside the lock, so the function may itself bind, dispatch or eval. Example: goEcho
  // called with [1,"x"] returns [1,"x"].
  return fn(args);
}

size_t FakeWindow::run_pending() {
  size_t n = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lk(mu_);
      // Stops as soon as a task destroys the window. Tasks queued by a running task run in this
      // same call and are counted.
      if (queue_.empty() || destroyed_) return n;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++n;
  }
}

void FakeWindow::user_close() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = on_close_;
    // With a close handler set, the handler alone decides what happens; without one, the window
    // just hides.
    if (!fn) visible_ = false;
  }
  if (fn) fn();
}

std::vector<std::string> FakeWindow::evals() const {
  std::lock_guard lk(mu_);
  return evals_;
}

std::string FakeWindow::html() const {
  std::lock_guard lk(mu_);
  return html_;
}

std::vector<std::string> FakeWindow::bound() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> names;
  for (const auto& b : binds_) names.push_back(b.first);
  return names;
}

std::vector<std::string> FakeWindow::bound_before_html() const {
  std::lock_guard lk(mu_);
  return bound_at_html_;
}

int FakeWindow::restores() const {
  std::lock_guard lk(mu_);
  return restores_;
}

// FakeTray

base::Error FakeTray::install(const Image& icon, const std::string& tooltip, TrayHandlers handlers) {
  std::lock_guard lk(mu_);
  // A set install_error is returned, and the tray stays as it was.
  if (install_error) return install_error;
  installed_ = true;
  icon_ = icon;
  tooltip_ = tooltip;
  handlers_ = std::move(handlers);
  return {};
}

void FakeTray::set_icon(const Image& icon) {
  std::lock_guard lk(mu_);
  icon_ = icon;
  // Counts only set_icon calls; the icon given to install is not counted.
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
  // Ignored when not installed. Several balloons share one open flag, so one click closes them
  // all.
  if (!installed_) return;
  balloons_.push_back({title, text});
  balloon_open_ = true;
}

void FakeTray::remove() {
  std::lock_guard lk(mu_);
  installed_ = false;
  balloon_open_ = false;
}

bool FakeTray::choose(int id) {
  std::function<void(int)> fn;
  {
    std::lock_guard lk(mu_);
    if (!installed_) return false;
    // The id must belong to a non-separator item of the current menu.
    bool found = std::any_of(menu_.begin(), menu_.end(), [&](const MenuItem& m) { return !m.separator && m.id == id; });
    if (!found) return false;
    fn = handlers_.on_menu;
  }
  if (fn) fn(id);
  // Returns true whenever the act was allowed, even when no handler is set.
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
    // The balloon is closed before the handler runs, so a second click fails until the next
    // balloon call.
    balloon_open_ = false;
    fn = handlers_.on_balloon_click;
  }
  if (fn) fn();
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

// FakeHotkey

base::Error FakeHotkey::register_key(uint32_t mods, uint32_t key, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // Any earlier registration is cleared first, so a failed register leaves none.
  reg_.reset();
  fn_ = nullptr;
  // Only A to Z and 0 to 9 can be mapped; any other key fails.
  bool letter = key >= 'A' && key <= 'Z', digit = key >= '0' && key <= '9';
  if (!letter && !digit) return base::errorf("hotkey: key {} can't be mapped", key);
  // A mods and key pair listed in taken fails as already taken.
  if (taken.count({mods, key})) return base::Error::make("hotkey: the combination is taken");
  reg_ = std::make_pair(mods, key);
  fn_ = std::move(fn);
  return {};
}

void FakeHotkey::unregister() {
  std::lock_guard lk(mu_);
  reg_.reset();
  fn_ = nullptr;
}

bool FakeHotkey::press(uint32_t mods, uint32_t key) {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    // Both the modifiers and the key must match exactly.
    if (!reg_ || *reg_ != std::make_pair(mods, key)) return false;
    fn = fn_;
  }
  if (fn) fn();
  return true;
}

std::optional<std::pair<uint32_t, uint32_t>> FakeHotkey::registered() const {
  std::lock_guard lk(mu_);
  return reg_;
}

// FakeSingleInstance

void FakeSingleInstance::set_on_show(std::function<void()> fn) { on_show_ = std::move(fn); }

bool FakeSingleInstance::acquire() {
  std::function<void()> show;
  {
    std::lock_guard lk(seat_->mu);
    // A broken seat lets every acquire succeed without recording a holder.
    if (seat_->broken) return true;
    // The current holder acquiring again also succeeds.
    if (!seat_->holder || seat_->holder == this) {
      seat_->holder = this;
      return true;
    }
    // Another copy holds the seat: its show callback runs after the seat lock is released, and
    // this acquire fails.
    show = seat_->holder->on_show_;
  }
  if (show) show();
  return false;
}

void FakeSingleInstance::release() {
  std::lock_guard lk(seat_->mu);
  // Only the holder frees the seat; a release by any other copy does nothing.
  if (seat_->holder == this) seat_->holder = nullptr;
}

// FakeAutostart

bool FakeAutostart::enabled() {
  std::lock_guard lk(mu_);
  return on_;
}

base::Error FakeAutostart::set(bool on) {
  std::lock_guard lk(mu_);
  // fail_with is returned, and the setting is left as it was.
  if (fail_with) return fail_with;
  on_ = on;
  return {};
}

// FakeDialogs

void FakeDialogs::error(Window* owner, const std::string& title, const std::string& instruction,
                        const std::string& content) {
  std::lock_guard lk(mu_);
  shown_.push_back({"error", owner, title, instruction, content});
}

bool FakeDialogs::confirm(Window* owner, const std::string& title, const std::string& instruction,
                          const std::string& content) {
  std::lock_guard lk(mu_);
  // Recorded before answering, so unanswered confirms appear in shown() too.
  shown_.push_back({"confirm", owner, title, instruction, content});
  if (confirms_.empty()) return false;
  bool yes = confirms_.front();
  confirms_.pop_front();
  return yes;
}

std::optional<std::filesystem::path> FakeDialogs::pick_folder(Window* owner, const std::string& title) {
  std::lock_guard lk(mu_);
  shown_.push_back({"folder", owner, title, {}, {}});
  // An empty queue is answered as a cancel.
  if (folders_.empty()) return std::nullopt;
  auto f = folders_.front();
  folders_.pop_front();
  return f;
}

void FakeDialogs::answer_confirm(bool yes) {
  std::lock_guard lk(mu_);
  confirms_.push_back(yes);
}

void FakeDialogs::answer_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lk(mu_);
  folders_.push_back(std::move(folder));
}

std::vector<FakeDialogs::Shown> FakeDialogs::shown() const {
  std::lock_guard lk(mu_);
  return shown_;
}

// FakeShell

base::Error FakeShell::open(const std::string& target) {
  std::lock_guard lk(mu_);
  // With open_error set, nothing is recorded.
  if (open_error) return open_error;
  opened_.push_back(target);
  return {};
}

base::Error FakeShell::relaunch_self() {
  std::lock_guard lk(mu_);
  // The relaunch count rises only on success.
  if (relaunch_error) return relaunch_error;
  ++relaunches_;
  return {};
}

std::vector<std::string> FakeShell::opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

int FakeShell::relaunches() const {
  std::lock_guard lk(mu_);
  return relaunches_;
}

// FakePlatform

base::Result<std::unique_ptr<Window>> FakePlatform::create_window(const WindowOptions& options) {
  // A set window_error makes every create call fail.
  if (window_error) return window_error;
  auto w = std::make_unique<FakeWindow>(options);
  // windows keeps a plain pointer for tests to inspect, while the caller owns the window.
  windows.push_back(w.get());
  return std::unique_ptr<Window>(std::move(w));
}

}  // namespace tarnel::platform
