// A store in a fresh state folder on a fake clock and fake timers, counting
// its change calls.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/junk/junk.h"
#include "app/platform/image_codec.h"
#include "os/os.h"

namespace tarnel::app::test {

struct JunkRig {
  // Each rig gets its own temporary folder, which the destructor removes with everything in it.
  std::filesystem::path state = *os::make_temp_dir("junk-test-");
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<base::FakeTimers> timers = std::make_shared<base::FakeTimers>(clock);
  std::shared_ptr<JunkStore> store;
  std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);

  JunkRig() { reopen(); }
  ~JunkRig() {
    // The store is closed before its folder is removed; removal errors are ignored.
    if (store) store->close();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
  }
  void reopen() {
    // Closing the old store first lets a test reopen the same state folder, as after a restart.
    if (store) store->close();
    store = JunkStore::open(JunkOptions{state, {}, clock, timers});
    // The callback captures the shared counter, not the rig, and the count carries on across
    // reopens.
    auto c = changes;
    store->set_on_change([c] { ++*c; });
  }
  // Moves both the clock and the timers.
  void advance(std::chrono::nanoseconds d) { timers->advance(d); }
  std::filesystem::path json() const { return state / "junk.json"; }
};

inline platform::Image test_image(int w, int h) {
  platform::Image img{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  // Byte values step by 7 and wrap at 256, so the pixels are not uniform.
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<uint8_t>(i * 7);
  return img;
}

inline base::Bytes test_png(int w, int h) { return *platform::encode_png(test_image(w, h)); }

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  // Makes the parent folders first, so a test can write at any depth.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

}  // namespace tarnel::app::test
