/*
 * Simulates a web view window. bind registers page functions that call invokes directly. eval and
 * dispatch queue tasks, run blocks and executes the queue until end_loop, and run_pending drains
 * it without waiting. State is under mu_, while tasks and page functions run outside it. destroy
 * empties the queue and makes later dispatches vanish.
 */
#include "app/platform/fake/backend.h"

namespace tarnel::platform {

base::Error FakeWindow::bind(const std::string& name, PageFunction fn) {
  std::lock_guard lk(mu_);
  if (name.empty()) return base::Error::make("bind: empty name");
  // Names are refused when already bound, so call finds at most one match.
  for (const auto& b : binds_)
    if (b.first == name) return base::errorf("bind {}: already bound", name);
  binds_.emplace_back(name, std::move(fn));
  return {};
}

void FakeWindow::eval(std::string script) {
  // The script is recorded only when its task runs, so evals stays empty until the queue is
  // drained, and on a destroyed window it is never recorded.
  dispatch([this, script = std::move(script)] {
    std::lock_guard lk(mu_);
    evals_.push_back(script);
  });
}

void FakeWindow::dispatch(std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (destroyed_) return;
  queue_.push_back(std::move(task));
  cv_.notify_all();
}

void FakeWindow::set_html(std::string html) {
  std::lock_guard lk(mu_);
  html_ = std::move(html);
  // The snapshot records which names were bound when the page was set, so bound_before_html can
  // show binds made too late.
  bound_at_html_.clear();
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
      // The thread wakes for a task or for end_loop; queued tasks are still finished before the
      // end request takes effect.
      cv_.wait(lk, [&] { return loop_ended_ || !queue_.empty(); });
      if (queue_.empty()) {
        // The flag is reset on exit so a later run blocks again instead of returning at once.
        loop_ended_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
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
  // A destroyed window reports handle 0; a live one reports 1.
  return destroyed_ ? 0 : 1;
}

void FakeWindow::destroy() {
  std::lock_guard lk(mu_);
  destroyed_ = true;
  visible_ = false;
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
  return fn(args);
}

size_t FakeWindow::run_pending() {
  size_t n = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lk(mu_);
      // Draining stops at destruction even midway; the count is tasks actually run, so three
      // queued tasks give 3.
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
    // Without an on_close handler a close just hides the window; with one, visibility is left to
    // the handler.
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

}  // namespace tarnel::platform
