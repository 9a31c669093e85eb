// A device list for the tests of two connection changes at once: a read can
// be held back after it took its copy, as a thread of the node is when
// another one overtakes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/trust/trustlist.h"

namespace tarnel::app::test {

struct HeldList {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::vector<PairedDevice> devices;
  bool hold_next = false;  // the next read waits after its copy...
  bool holding = false;    // ...and says so here...
  bool released = false;   // ...until this is set, or 500 ms have passed

  std::vector<PairedDevice> read() {
    std::unique_lock lk(mu);
    std::vector<PairedDevice> copy = devices;
    if (hold_next) {
      hold_next = false;
      holding = true;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return released; });
    }
    return copy;
  }
  void hold_next_read() {
    std::lock_guard lk(mu);
    hold_next = true;
  }
  // Waits for the held read to have taken its copy, then sets the list.
  void set_once_held(std::vector<PairedDevice> d) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return holding; });
    devices = std::move(d);
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

}  // namespace tarnel::app::test
