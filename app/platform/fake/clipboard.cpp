/*
 * Plays the Win32 clipboard in memory. live_ owns every allocated block until it is freed or
 * dropped, and formats_ lists the blocks the clipboard holds, in set order. A writer calls open,
 * empty, alloc_movable, lock, unlock, set_data and close; a reader calls open, enum_formats or
 * get_data, lock and close. Every call takes mu_, and each change raises seq_. Writes through an
 * open clipboard mark dirty_ so that close runs the change callback, while put plays another
 * program and runs the callback at once.
 */
#include "app/platform/fake/clipboard.h"

#include <algorithm>
#include <cstring>

#include "app/platform/clip_formats.h"

namespace tarnel::platform {

// Linear scan; the caller holds mu_.
FakeClipApi::FakeBlock* FakeClipApi::find(Block b) const {
  for (const auto& p : live_)
    if (p.get() == b) return p.get();
  return nullptr;
}

bool FakeClipApi::open() {
  std::lock_guard lk(mu_);
  ++counts_.open_tries;
  // A positive hold counts down by one per failed try. -1 never counts down, so opens fail until
  // hold(0).
  if (hold_ != 0) {
    if (hold_ > 0) --hold_;
    return false;
  }
  // Opening twice fails; opens do not nest.
  if (open_) return false;
  open_ = true;
  ++counts_.opens;
  return true;
}

bool FakeClipApi::close() {
  std::function<void()> notify;
  {
    std::lock_guard lk(mu_);
    if (!open_) return false;
    open_ = false;
    ++counts_.closes;
    if (dirty_) notify = on_change_;
    dirty_ = false;
  }
  // Runs after the lock is released, so the callback may call back into this object without
  // deadlocking on the non-recursive mutex.
  if (notify) notify();
  return true;
}

// The caller holds mu_. Each held block is destroyed along with its entry in live_, so handles
// that get_data gave out stop resolving.
void FakeClipApi::drop_contents() {
  for (auto& [f, b] : formats_) {
    auto it = std::find_if(live_.begin(), live_.end(), [b = b](const auto& p) { return p.get() == b; });
    if (it != live_.end()) live_.erase(it);
  }
  formats_.clear();
}

bool FakeClipApi::empty() {
  std::lock_guard lk(mu_);
  if (!open_) return false;
  ++counts_.empties;
  drop_contents();
  ++seq_;
  dirty_ = true;
  return true;
}

WinClipApi::Block FakeClipApi::get_data(uint32_t format) {
  std::lock_guard lk(mu_);
  if (!open_) return nullptr;
  for (auto& [f, b] : formats_)
    if (f == format) return b;
  return nullptr;
}

bool FakeClipApi::set_data(uint32_t format, Block block) {
  std::lock_guard lk(mu_);
  FakeBlock* b = find(block);
  // Refuses a block the clipboard already owns, a block still locked, and a handle never allocated
  // here.
  if (!open_ || fail_set_data || !b || b->owned || b->locks > 0) return false;
  auto it = std::find_if(formats_.begin(), formats_.end(), [format](const auto& e) { return e.first == format; });
  // Setting a format already present destroys its old block and keeps the format's place in the
  // order.
  if (it != formats_.end()) {
    FakeBlock* old = it->second;
    live_.erase(std::find_if(live_.begin(), live_.end(), [old](const auto& p) { return p.get() == old; }));
    it->second = b;
  } else {
    formats_.emplace_back(format, b);
  }
  // From here the clipboard owns the block, and a free on it only counts as a wrong free.
  b->owned = true;
  ++counts_.owned;
  ++seq_;
  dirty_ = true;
  return true;
}

uint32_t FakeClipApi::enum_formats(uint32_t after) {
  std::lock_guard lk(mu_);
  if (!open_) return 0;
  size_t i = 0;
  // Example with formats 13 then 0xC000: after 0 gives 13, after 13 gives 0xC000, after 0xC000
  // gives 0. An after value that is not present leaves i past the end, which also gives 0.
  if (after != 0) {
    while (i < formats_.size() && formats_[i].first != after) ++i;
    ++i;
  }
  return i < formats_.size() ? formats_[i].first : 0;
}

std::u16string FakeClipApi::format_name(uint32_t format) {
  std::lock_guard lk(mu_);
  for (const auto& [name, f] : registered_)
    if (f == format) return utf16_of(name).value_or(u"").substr(0, 127);
  return {};
}

uint32_t FakeClipApi::register_locked(const std::string& name) {
  // emplace keeps an existing entry, so a name registered twice gets its first id. New names take
  // 0xC000, 0xC001 and so on. The caller holds mu_.
  auto [it, added] = registered_.emplace(name, next_registered_);
  if (added) ++next_registered_;
  return it->second;
}

uint32_t FakeClipApi::register_format(std::u16string_view name) {
  std::lock_guard lk(mu_);
  if (name.empty()) return 0;
  return register_locked(utf8_of(name));
}

WinClipApi::Block FakeClipApi::alloc_movable(size_t size) {
  std::lock_guard lk(mu_);
  if (fail_alloc) return nullptr;
  auto b = std::make_unique<FakeBlock>();
  b->bytes.assign(size, 0);
  Block h = b.get();
  live_.push_back(std::move(b));
  ++counts_.allocs;
  return h;
}

void* FakeClipApi::lock(Block block) {
  std::lock_guard lk(mu_);
  FakeBlock* b = find(block);
  // Like GlobalLock, nothing to lock in a block of no bytes.
  if (!b || fail_lock || b->bytes.empty()) return nullptr;
  ++b->locks;
  ++counts_.locked;
  // The pointer stays valid while the block lives, since its bytes are never resized.
  return b->bytes.data();
}

void FakeClipApi::unlock(Block block) {
  std::lock_guard lk(mu_);
  FakeBlock* b = find(block);
  // An unknown or unlocked block is ignored, so unlock never drives the locked count below zero.
  if (!b || b->locks == 0) return;
  --b->locks;
  --counts_.locked;
}

size_t FakeClipApi::size(Block block) {
  std::lock_guard lk(mu_);
  FakeBlock* b = find(block);
  return b ? b->bytes.size() : 0;
}

void FakeClipApi::free(Block block) {
  std::lock_guard lk(mu_);
  FakeBlock* b = find(block);
  // Freeing a block the clipboard owns, or an unknown handle, changes nothing but the count.
  if (!b || b->owned) {
    ++counts_.wrong_frees;
    return;
  }
  live_.erase(std::find_if(live_.begin(), live_.end(), [b](const auto& p) { return p.get() == b; }));
  ++counts_.frees;
}

void FakeClipApi::sleep(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  // Nothing waits here. The running total lets a test check how long the code under test backed
  // off.
  counts_.slept += d;
}

uint32_t FakeClipApi::sequence() {
  std::lock_guard lk(mu_);
  return seq_;
}

void FakeClipApi::set_on_change(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_change_ = std::move(fn);
}

void FakeClipApi::put(std::vector<Entry> entries) {
  std::function<void()> notify;
  {
    std::lock_guard lk(mu_);
    // Needs no open clipboard and leaves open_ and dirty_ alone. The callback always runs, after
    // the lock is released.
    drop_contents();
    for (auto& e : entries) {
      // Entries with format 0 are looked up by name, or registered if the name is new.
      uint32_t f = e.format != 0 ? e.format : register_locked(e.name);
      auto b = std::make_unique<FakeBlock>();
      b->bytes = std::move(e.bytes);
      b->owned = true;
      formats_.emplace_back(f, b.get());
      live_.push_back(std::move(b));
    }
    ++seq_;
    notify = on_change_;
  }
  if (notify) notify();
}

std::optional<base::Bytes> FakeClipApi::contents(uint32_t format) const {
  std::lock_guard lk(mu_);
  for (const auto& [f, b] : formats_)
    if (f == format) return b->bytes;
  return std::nullopt;
}

std::optional<base::Bytes> FakeClipApi::contents(const std::string& registered_name) const {
  uint32_t f = 0;
  {
    std::lock_guard lk(mu_);
    auto it = registered_.find(registered_name);
    if (it == registered_.end()) return std::nullopt;
    f = it->second;
  }
  // Called after the lock is released, because this overload takes mu_ again.
  return contents(f);
}

void FakeClipApi::hold(int opens) {
  std::lock_guard lk(mu_);
  hold_ = opens;
}

void FakeClipApi::set_sequence(uint32_t n) {
  std::lock_guard lk(mu_);
  seq_ = n;
}

FakeClipApi::Counts FakeClipApi::counts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

bool FakeClipApi::is_open() const {
  std::lock_guard lk(mu_);
  return open_;
}

}  // namespace tarnel::platform
