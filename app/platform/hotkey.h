// One system-wide hotkey. Registering replaces the one registered before; fn
// runs on the window thread, once per press (held keys do not repeat it). The
// methods run on the window thread.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"

namespace tarnel::platform {

// Modifier bits (the values Windows gives them).
enum HotkeyMod : uint32_t {
  kModAlt = 0x1,
  kModControl = 0x2,
  kModShift = 0x4,
  kModWin = 0x8,
};

class Hotkey {
 public:
  virtual ~Hotkey() = default;
  // key is an upper-case ASCII letter or a digit ('S', '7'). Fails when the key
  // can't be mapped or another program holds the combination.
  virtual base::Error register_key(uint32_t mods, uint32_t key, std::function<void()> fn) = 0;
  // Idempotent.
  virtual void unregister() = 0;
};

}  // namespace tarnel::platform
