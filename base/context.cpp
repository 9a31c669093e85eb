#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> is_done{false};
  bool never_ends = false;  // the background context
  Error err;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_token = 1;
  // Where this context is registered with its parent, to unregister when it ends first.
  std::weak_ptr<State> parent;
  uint64_t parent_token = 0;
  // Its entry in the deadline watcher, if any.
  std::optional<std::pair<SteadyTime, uint64_t>> timer_key;
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void end_state(const StatePtr& s, const Error& why);

// One thread for all deadlines: a queue ordered by time, woken when an earlier
// deadline arrives. It lives for the whole process.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // never destroyed: outlives all contexts
    return *w;
  }

  std::pair<SteadyTime, uint64_t> add(SteadyTime when, StatePtr s) {
    std::lock_guard lk(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    auto key = std::make_pair(when, next_id_++);
    bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(key, std::move(s));
    if (earliest) cv_.notify_one();
    return key;
  }

  void remove(const std::pair<SteadyTime, uint64_t>& key) {
    std::lock_guard lk(mu_);
    queue_.erase(key);
  }

 private:
  DeadlineWatcher() = default;

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin()->first.first;
      if (std::chrono::steady_clock::now() < first) {
        cv_.wait_until(lk, first);
        continue;
      }
      std::vector<StatePtr> due;
      auto now = std::chrono::steady_clock::now();
      while (!queue_.empty() && queue_.begin()->first.first <= now) {
        due.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
      }
      lk.unlock();
      for (auto& s : due) end_state(s, errDeadlineExceeded);
      due.clear();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, StatePtr> queue_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

void end_state(const StatePtr& s, const Error& why) {
  std::map<uint64_t, std::function<void()>> fns;
  std::optional<std::pair<SteadyTime, uint64_t>> timer;
  std::weak_ptr<Context::State> parent;
  uint64_t parent_token = 0;
  {
    std::lock_guard lk(s->mu);
    if (s->is_done.load(std::memory_order_relaxed) || s->never_ends) return;
    s->err = why;
    s->is_done.store(true, std::memory_order_release);
    fns.swap(s->callbacks);
    timer = s->timer_key;
    s->timer_key.reset();
    parent = s->parent;
    parent_token = s->parent_token;
  }
  s->cv.notify_all();
  // Each callback is let go as soon as it has run: what it holds (an
  // executor, say) may be gone soon after, once the work it started ends.
  for (auto it = fns.begin(); it != fns.end(); it = fns.erase(it)) it->second();
  if (timer) DeadlineWatcher::get().remove(*timer);
  if (auto p = parent.lock(); p && parent_token) {
    std::lock_guard lk(p->mu);
    p->callbacks.erase(parent_token);
  }
}

// A child of parent that ends when parent ends; its deadline is the earlier of
// parent's and own (if given).
StatePtr make_child(const StatePtr& parent, std::optional<SteadyTime> own) {
  auto s = std::make_shared<Context::State>();
  std::optional<SteadyTime> inherited;
  {
    std::lock_guard lk(parent->mu);
    inherited = parent->deadline;
  }
  s->deadline = inherited;
  if (own && (!inherited || *own < *inherited)) s->deadline = own;
  else own.reset();  // the parent's deadline ends this one first

  if (!parent->never_ends) {
    std::weak_ptr<Context::State> weak = s;
    uint64_t t = 0;
    bool parent_ended = false;
    Error parent_err;
    {
      std::lock_guard lk(parent->mu);
      if (parent->is_done.load(std::memory_order_relaxed)) {
        parent_ended = true;
        parent_err = parent->err;
      } else {
        t = parent->next_token++;
        parent->callbacks.emplace(t, [weak, parent_w = std::weak_ptr<Context::State>(parent)] {
          auto c = weak.lock();
          if (!c) return;
          Error why = errCanceled;
          if (auto p = parent_w.lock()) {
            std::lock_guard lk(p->mu);
            why = p->err;
          }
          end_state(c, why);
        });
      }
    }
    if (parent_ended) {
      end_state(s, parent_err);
      return s;
    }
    std::lock_guard lk(s->mu);
    s->parent = parent;
    s->parent_token = t;
  }

  if (own) {
    if (*own <= std::chrono::steady_clock::now()) {
      end_state(s, errDeadlineExceeded);
    } else {
      auto key = DeadlineWatcher::get().add(*own, s);
      bool ended;
      {
        std::lock_guard lk(s->mu);
        ended = s->is_done.load(std::memory_order_relaxed);
        if (!ended) s->timer_key = key;
      }
      if (ended) DeadlineWatcher::get().remove(key);
    }
  }
  return s;
}

}  // namespace

Context Context::background() {
  static const StatePtr bg = [] {
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return s;
  }();
  return Context(bg);
}

bool Context::done() const { return s_->is_done.load(std::memory_order_acquire); }

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<SteadyTime> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->is_done.load(std::memory_order_relaxed); });
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->is_done.load(std::memory_order_relaxed); });
}

uint64_t Context::on_done(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->never_ends) return 0;
    if (!s_->is_done.load(std::memory_order_relaxed)) {
      uint64_t t = s_->next_token++;
      s_->callbacks.emplace(t, std::move(fn));
      return t;
    }
  }
  fn();
  return 0;
}

void Context::remove_callback(uint64_t token) const {
  if (!token) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(token);
}

std::pair<Context, std::function<void()>> with_cancel(const Context& parent) {
  auto s = make_child(parent.s_, std::nullopt);
  return {Context(s), [s] { end_state(s, errCanceled); }};
}

std::pair<Context, std::function<void()>> with_deadline(const Context& parent, SteadyTime when) {
  auto s = make_child(parent.s_, when);
  return {Context(s), [s] { end_state(s, errCanceled); }};
}

std::pair<Context, std::function<void()>> with_timeout(const Context& parent,
                                                       std::chrono::nanoseconds d) {
  return with_deadline(parent, std::chrono::steady_clock::now() + d);
}

}  // namespace base
