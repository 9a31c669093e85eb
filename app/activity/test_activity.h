// The activity tests' shared parts: a store on a fake clock over a fresh
// folder, with a scripted device list and its pushes counted.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/activity/activity.h"
#include "os/os.h"
#include "p2p/crypto/keys.h"

namespace tarnel::app::test {

inline constexpr int64_t kNow = 1'700'000'000;  // the fake clock's start

// Each call makes a peer id from a newly generated private key.
inline p2p::PeerId new_peer() { return p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key()); }

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Reads the whole file as raw bytes with no newline translation.
  return {std::istreambuf_iterator<char>(f), {}};
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

struct ActivityRig {
  // dir and clock are declared before store, so they are already set when store's initializer
  // calls make().
  std::filesystem::path dir = *os::make_temp_dir("activity-test-");
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::SysTime(std::chrono::seconds(kNow)));
  std::mutex mu;  // guards devices, pushes
  std::vector<PairedDevice> devices;
  int pushes = 0;
  std::unique_ptr<Activity> store = make();

  std::unique_ptr<Activity> make() {
    ActivityOptions o;
    o.state_dir = dir;
    o.clock = clock;
    // Returns a copy taken under mu, so the store's reads do not race with set_devices on the test
    // thread.
    o.list_paired = [this] {
      std::lock_guard lk(mu);
      return devices;
    };
    auto a = std::make_unique<Activity>(std::move(o));
    // Every push_state call the store makes is counted under mu and read back through push_count.
    a->set_push_state([this] {
      std::lock_guard lk(mu);
      ++pushes;
    });
    return a;
  }
  ~ActivityRig() {
    std::error_code ec;
    // Uses the error_code overload, so a failed removal does not throw from the destructor.
    std::filesystem::remove_all(dir, ec);
  }
  void set_devices(std::vector<PairedDevice> d) {
    std::lock_guard lk(mu);
    devices = std::move(d);
  }
  int push_count() {
    std::lock_guard lk(mu);
    return pushes;
  }
  std::filesystem::path file() const { return dir / "activity.json"; }
};

// The rates default to 0 for tests that do not look at them.
inline PairedDevice paired(const p2p::PeerId& id, std::string name, bool connected, double rate_in = 0,
                           double rate_out = 0) {
  PairedDevice d;
  d.id = id;
  d.name = std::move(name);
  d.connected = connected;
  d.rate_in = rate_in;
  d.rate_out = rate_out;
  return d;
}

}  // namespace tarnel::app::test
