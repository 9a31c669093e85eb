/*
 * Runs one-shot callbacks on a thread of its own. after() files each timer twice: in due_ by
 * deadline and in by_id_ by id. cancel() removes it from both maps. loop() sleeps until the
 * earliest deadline, takes that entry out of both maps and calls it with the lock released.
 * close() marks the timers closed, drops every entry and joins the thread.
 */
#include "app/platform/timers.h"

namespace tarnel::platform {

SystemTimers::SystemTimers() : thread_([this] { loop(); }) {}

SystemTimers::~SystemTimers() { close(); }

Timers::Id SystemTimers::after(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto at = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  std::lock_guard lk(mu_);
  if (closed_) return 0;
  Id id = next_++;
  due_.emplace(at, id);
  by_id_.emplace(id, std::make_pair(at, std::move(fn)));
  // Wakes the loop, so a deadline earlier than the one it waits for is seen.
  cv_.notify_all();
  return id;
}

bool SystemTimers::cancel(Id id) {
  std::lock_guard lk(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  // Several timers may share a deadline, so the right entry is found by id within that deadline's
  // range.
  auto [lo, hi] = due_.equal_range(it->second.first);
  for (auto d = lo; d != hi; ++d)
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  by_id_.erase(it);
  return true;
}

void SystemTimers::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    due_.clear();
    by_id_.clear();
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void SystemTimers::loop() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = due_.begin();
    // A copy: the entry may be cancelled while the lock is let go.
    const auto at = first->first;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lk, at);
      continue;
    }
    Id id = first->second;
    due_.erase(first);
    auto it = by_id_.find(id);
    auto fn = std::move(it->second.second);
    by_id_.erase(it);
    lk.unlock();
    fn();
    lk.lock();
  }
}

}  // namespace tarnel::platform
