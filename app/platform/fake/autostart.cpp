/*
 * Holds the fake autostart flag under a lock; when fail_with tests true, set returns it and leaves
 * the flag unchanged.
 */
#include "app/platform/fake/backend.h"

namespace tarnel::platform {

bool FakeAutostart::enabled() {
  std::lock_guard lk(mu_);
  return on_;
}

base::Error FakeAutostart::set(bool on) {
  std::lock_guard lk(mu_);
  if (fail_with) return fail_with;
  on_ = on;
  return {};
}

}  // namespace tarnel::platform
