// A bounded multi-producer, multi-consumer queue whose blocking calls end with a
// context.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/result.h"

namespace base {

inline const Error errQueueClosed = Error::sentinel("queue closed");

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : in_(std::make_shared<Inner>()) {
    in_->capacity = capacity ? capacity : 1;
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room. errQueueClosed once closed; the context's error if it ends first.
  Error push(const Context& ctx, T v) {
    std::unique_lock lk(in_->mu);
    if (!wait(ctx, lk, [&] { return in_->closed || in_->items.size() < in_->capacity; }))
      return ctx.err();
    if (in_->closed) return errQueueClosed;
    in_->items.push_back(std::move(v));
    lk.unlock();
    in_->cv.notify_all();
    return Error();
  }

  // Adds v if there is room; false (v dropped) when full or closed.
  bool try_push(T v) {
    {
      std::lock_guard lk(in_->mu);
      if (in_->closed || in_->items.size() >= in_->capacity) return false;
      in_->items.push_back(std::move(v));
    }
    in_->cv.notify_all();
    return true;
  }

  // Waits for an item. Items left when the queue is closed are still handed out;
  // then errQueueClosed. The context's error if it ends first.
  Result<T> pop(const Context& ctx) {
    std::unique_lock lk(in_->mu);
    if (!wait(ctx, lk, [&] { return in_->closed || !in_->items.empty(); })) return ctx.err();
    if (in_->items.empty()) return errQueueClosed;
    T v = std::move(in_->items.front());
    in_->items.pop_front();
    lk.unlock();
    in_->cv.notify_all();
    return Result<T>(std::move(v));
  }

  // Wakes every waiter; later pushes fail.
  void close() {
    {
      std::lock_guard lk(in_->mu);
      in_->closed = true;
    }
    in_->cv.notify_all();
  }

  size_t size() const {
    std::lock_guard lk(in_->mu);
    return in_->items.size();
  }

 private:
  struct Inner {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    size_t capacity = 1;
    bool closed = false;
  };

  // Waits until ready() holds (true) or ctx ends first (false). A ready queue
  // wins over an ended context.
  template <class Pred>
  bool wait(const Context& ctx, std::unique_lock<std::mutex>& lk, Pred ready) {
    if (ready()) return true;
    if (ctx.done()) return false;
    lk.unlock();
    // The callback holds the queue's state, so it may run after this call returns.
    uint64_t token = ctx.on_done([in = in_] {
      { std::lock_guard l(in->mu); }
      in->cv.notify_all();
    });
    lk.lock();
    in_->cv.wait(lk, [&] { return ready() || ctx.done(); });
    bool ok = ready();
    lk.unlock();
    ctx.remove_callback(token);
    lk.lock();
    return ok || ready();
  }

  std::shared_ptr<Inner> in_;
};

}  // namespace base
