/*
 * SystemTimers runs callbacks on one background thread using two indexes under mu_: due_, ordered
 * by steady-clock deadline with the id, and by_id_, which maps an id to its deadline and callback.
 * after adds to both and wakes the loop, cancel removes from both, and loop sleeps until the
 * earliest deadline, then removes that timer and runs it without the lock. FakeTimers keeps timers
 * keyed by (due time, id) on a virtual now_; advance runs the due ones in order and moves clock_
 * along with them.
 */
#include "base/timers.h"

namespace base {

SystemTimers::SystemTimers() : thread_([this] { loop(); }) {}

SystemTimers::~SystemTimers() { close(); }

Timers::Id SystemTimers::after(std::chrono::nanoseconds d, std::function<void()> fn) {
  // A negative d gives a deadline already passed, so the loop runs the timer on its next pass.
  auto at = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  std::lock_guard lk(mu_);
  if (closed_) return 0;
  Id id = next_++;
  due_.emplace(at, id);
  by_id_.emplace(id, std::make_pair(at, std::move(fn)));
  // Wakes the loop so it can see a deadline earlier than the one it is sleeping toward.
  cv_.notify_all();
  return id;
}

bool SystemTimers::cancel(Id id) {
  std::lock_guard lk(mu_);
  auto it = by_id_.find(id);
  // False once the timer has run or been cancelled; the loop erases the id before running fn.
  if (it == by_id_.end()) return false;
  // Deadlines can repeat, so the entries sharing this deadline are searched for this id.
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
    // Pending timers are dropped without being run.
    due_.clear();
    by_id_.clear();
    cv_.notify_all();
  }
  // Joined after the lock is released, because the loop needs the lock to see closed_.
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
      // Returns early on a new timer or on close, and the loop then checks again.
      cv_.wait_until(lk, at);
      continue;
    }
    Id id = first->second;
    due_.erase(first);
    auto it = by_id_.find(id);
    // The callback is taken out before unlocking, so it runs at most once and cancel no longer
    // finds it.
    auto fn = std::move(it->second.second);
    by_id_.erase(it);
    lk.unlock();
    // Runs without the lock, so fn can call after or cancel.
    fn();
    lk.lock();
  }
}

// FakeTimers

Timers::Id FakeTimers::after(std::chrono::nanoseconds d, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  Id id = next_++;
  // Negative delays are clamped to now_. Keying by (due, id) makes timers with the same due time
  // run in the order they were added.
  timers_.emplace(std::make_pair(now_ + std::max(d, std::chrono::nanoseconds(0)), id), std::move(fn));
  return id;
}

bool FakeTimers::cancel(Id id) {
  std::lock_guard lk(mu_);
  // A linear scan, because the map is ordered by due time, not by id.
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->first.second == id) {
      timers_.erase(it);
      return true;
    }
  return false;
}

size_t FakeTimers::advance(std::chrono::nanoseconds d) {
  std::chrono::nanoseconds end;
  {
    std::lock_guard lk(mu_);
    // end is fixed here, so timers added by callbacks that fall due by end also run in this call.
    end = now_ + d;
  }
  size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    std::chrono::nanoseconds step{0};
    {
      std::lock_guard lk(mu_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > end) {
        step = end - now_;
        now_ = end;
      } else {
        step = it->first.first - now_;
        now_ = it->first.first;
        fn = std::move(it->second);
        timers_.erase(it);
      }
    }
    // Moved outside the lock before fn runs, so a callback sees the clock at its due time. With
    // timers at 10 ms and 30 ms, advance(50 ms) takes steps of 10, 20 and 20 ms and returns 2.
    clock_->advance(step);
    if (!fn) return ran;
    fn();
    ++ran;
  }
}

size_t FakeTimers::waiting() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

}  // namespace base
