// The tasks a backend hands to its window thread, run there in the order
// given. `push` says when the caller must wake the window thread (once for
// all that queue up before the next `drain`); `drain`, on the window thread,
// runs what is queued and stops once `close` has been called.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace tarnel::platform {

class WindowTasks {
 public:
  // Queues the task; true when no wake-up is pending and the caller must
  // schedule a drain. After close, nothing is queued.
  bool push(std::function<void()> task) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    if (scheduled_) return false;
    scheduled_ = true;
    return true;
  }

  // The wake-up asked for by push did not happen: the next push asks again.
  void wake_failed() {
    std::lock_guard lk(mu_);
    scheduled_ = false;
  }

  // On the window thread: runs what is queued now; later tasks get a new wake-up.
  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(tasks_);
      scheduled_ = false;
    }
    for (auto& t : batch) {
      {
        std::lock_guard lk(mu_);
        if (closed_) return;
      }
      t();
    }
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    tasks_.clear();
  }

 private:
  std::mutex mu_;  // guards tasks_, scheduled_, closed_
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace tarnel::platform
