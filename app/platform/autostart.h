// Starting the program when the user logs in, hidden in the tray ("--startup").
// Any thread; the calls are independent.
#pragma once

#include "base/error.h"

namespace tarnel::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // True when the start entry exists and can be read.
  virtual bool enabled() = 0;
  // Writes or removes the entry (the running program's path). Turning it off
  // when it is already off succeeds.
  virtual base::Error set(bool on) = 0;
};

}  // namespace tarnel::platform
