// Owned background threads: every task a group starts is cancelled and joined by
// close(), so nothing runs against a destroyed owner.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"

namespace base {

class TaskGroup {
 public:
  // Tasks see a child of parent that ends on close() or when parent ends.
  explicit TaskGroup(const Context& parent = Context::background());
  ~TaskGroup();  // close()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn(context()) on a new thread. False, and fn is never run, once the
  // group is closed or when no thread can be started.
  bool spawn(std::function<void(const Context&)> fn);

  // Cancels the context and waits for every task to return. Idempotent; a
  // concurrent second call waits as well. Called from inside one of the group's
  // tasks, it waits for all the others.
  void close();

  const Context& context() const { return ctx_; }
  // Tasks started and not yet returned.
  size_t running() const;

  struct Shared;

 private:
  Context ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<Shared> sh_;
};

}  // namespace base
