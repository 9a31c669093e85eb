// Cancellation and deadlines, shaped like Go's context: a Context is a cheap
// handle; children end when their parent ends; Done is final.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

inline const Error errCanceled = Error::sentinel("context canceled");
inline const Error errDeadlineExceeded = Error::sentinel("context deadline exceeded");

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  // A context that never ends.
  static Context background();

  bool done() const;
  // errCanceled or errDeadlineExceeded once done, else no error.
  Error err() const;
  std::optional<SteadyTime> deadline() const;

  // Blocks until done or until d has passed; true when done.
  bool wait_for(std::chrono::nanoseconds d) const;
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it already
  // has). fn runs on the thread that ends the context and must not block.
  // Returns a token for remove_callback.
  uint64_t on_done(std::function<void()> fn) const;
  void remove_callback(uint64_t token) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> with_cancel(const Context&);
  friend std::pair<Context, std::function<void()>> with_deadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A child context and the function that cancels it (safe to call many times,
// from any thread). Always call the cancel function when done with the child.
std::pair<Context, std::function<void()>> with_cancel(const Context& parent);
std::pair<Context, std::function<void()>> with_deadline(const Context& parent, SteadyTime when);
std::pair<Context, std::function<void()>> with_timeout(const Context& parent,
                                                       std::chrono::nanoseconds d);

}  // namespace base
