/*
 * Simulates a global hotkey in memory. register_key stores one combination and its callback under
 * mu_, and press stands in for a key stroke. Only A–Z and 0–9 can be registered, and pairs listed
 * in taken are refused.
 */
#include "app/platform/fake/backend.h"

namespace tarnel::platform {

base::Error FakeHotkey::register_key(uint32_t mods, uint32_t key, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // The old binding is cleared before any check, so a refused registration also leaves nothing
  // registered.
  reg_.reset();
  fn_ = nullptr;
  bool letter = key >= 'A' && key <= 'Z', digit = key >= '0' && key <= '9';
  if (!letter && !digit) return base::errorf("hotkey: key {} can't be mapped", key);
  if (taken.count({mods, key})) return base::Error::make("hotkey: the combination is taken");
  reg_ = std::make_pair(mods, key);
  fn_ = std::move(fn);
  return {};
}

void FakeHotkey::unregister() {
  std::lock_guard lk(mu_);
  reg_.reset();
  fn_ = nullptr;
}

bool FakeHotkey::press(uint32_t mods, uint32_t key) {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (!reg_ || *reg_ != std::make_pair(mods, key)) return false;
    // The callback is copied under the lock and run after it is released, so it can call back into
    // this object while mu_ is free.
    fn = fn_;
  }
  if (fn) fn();
  return true;
}

std::optional<std::pair<uint32_t, uint32_t>> FakeHotkey::registered() const {
  std::lock_guard lk(mu_);
  return reg_;
}

}  // namespace tarnel::platform
