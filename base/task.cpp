/*
 * Runs each spawned function on its own thread with a context derived from the parent, and cancels
 * and joins all of them on close. The state is held in Shared under one mutex, and each thread's
 * lambda holds a reference to it. A task marks its own Entry as finished when it returns; spawn
 * joins those finished threads, and close marks the group closed, cancels, takes every entry and
 * joins it (detaching the caller's own thread), then sets joined to release any concurrent close.
 */
#include "base/task.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

struct TaskGroup::Shared {
  struct Entry {
    std::thread thread;
    bool finished = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Entry>> entries;
  size_t running = 0;
  bool closed = false;
  bool joined = false;
};

TaskGroup::TaskGroup(const Context& parent)
    : ctx_(Context::background()), sh_(std::make_shared<Shared>()) {
  auto [c, cancel] = with_cancel(parent);
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { close(); }

bool TaskGroup::spawn(std::function<void(const Context&)> fn) {
  std::vector<std::thread> reap;
  bool started = false;
  {
    std::lock_guard lk(sh_->mu);
    // The check is under the same lock that close uses to set closed, so no thread starts after
    // close has taken the entries.
    if (sh_->closed) return false;
    // Threads that have returned are joined here, so a long-lived group does not
    // collect them.
    for (auto it = sh_->entries.begin(); it != sh_->entries.end();) {
      if ((*it)->finished) {
        // Threads are moved out and joined after the lock is released, so other calls are not held
        // up by the wait.
        reap.push_back(std::move((*it)->thread));
        it = sh_->entries.erase(it);
      } else {
        ++it;
      }
    }
    auto entry = std::make_shared<Shared::Entry>();
    // The entry is listed before its thread exists, and the lambda holds its own reference to it.
    // If std::thread throws, the entry is removed and fn never runs.
    sh_->entries.push_back(entry);
    try {
      entry->thread = std::thread([sh = sh_, entry, ctx = ctx_, fn = std::move(fn)] {
        fn(ctx);
        std::lock_guard lk(sh->mu);
        entry->finished = true;
        --sh->running;
        sh->cv.notify_all();
      });
      // Counted while the lock is still held; the thread's decrement needs the same lock, so the
      // count cannot drop below zero.
      ++sh_->running;
      started = true;
    } catch (const std::system_error&) {
      sh_->entries.pop_back();
    }
  }
  for (auto& t : reap) t.join();
  return started;
}

void TaskGroup::close() {
  std::list<std::shared_ptr<Shared::Entry>> entries;
  {
    std::unique_lock lk(sh_->mu);
    if (sh_->closed) {
      // A second close waits until the first has joined everything.
      sh_->cv.wait(lk, [&] { return sh_->joined; });
      return;
    }
    sh_->closed = true;
  }
  cancel_();
  {
    std::lock_guard lk(sh_->mu);
    // Joining happens outside the lock because each task locks mu after fn returns; holding mu
    // here would deadlock.
    entries.swap(sh_->entries);
  }
  const auto self = std::this_thread::get_id();
  for (auto& e : entries) {
    if (e->thread.get_id() == self) {
      // A thread cannot join itself.
      e->thread.detach();  // close() from inside a task: it ends on its own
    } else if (e->thread.joinable()) {
      e->thread.join();
    }
  }
  std::lock_guard lk(sh_->mu);
  // Releases callers waiting in a second close.
  sh_->joined = true;
  sh_->cv.notify_all();
}

size_t TaskGroup::running() const {
  std::lock_guard lk(sh_->mu);
  return sh_->running;
}

}  // namespace base
