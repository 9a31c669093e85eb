// One running copy per user. The first copy holds the instance; a later copy's
// acquire fails and asks the holder to show itself, and the holder's on_show
// handler then runs once. release() lets the instance go (before starting a new
// copy), and acquire() can take it again.
//
// Threads: acquire and release from one thread at a time; on_show runs on a
// listener thread of the instance's own.
#pragma once

#include <functional>

namespace tarnel::platform {

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;  // releases
  // Set before acquire().
  virtual void set_on_show(std::function<void()> fn) = 0;
  // True when this copy may run: it holds the instance now, or the instance
  // can't be made at all (the copy then runs unprotected). False when another
  // copy holds it; that copy was asked to show itself.
  virtual bool acquire() = 0;
  // Idempotent.
  virtual void release() = 0;
};

}  // namespace tarnel::platform
