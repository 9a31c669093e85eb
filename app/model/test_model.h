// The model's test rig: a real node on loopback from test options (no
// multicast DNS, no bootstrap peers, no NAT mapping, no report loop, a fake
// clock with fake timers on it), the fake platform, and the model over both,
// with its hooks counted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/model/model.h"
#include "app/platform/fake/backend.h"
#include "base/statefile.h"
#include "os/os.h"
#include "p2p/crypto/keys.h"

namespace tarnel::app::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline p2p::PeerId random_peer() { return p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key()); }

inline PairedDevice device(p2p::PeerId id, bool connected = false) {
  PairedDevice d;
  d.id = std::move(id);
  d.connected = connected;
  return d;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Waits on real threads for what a background task does, at most 20 s.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

struct RigSetup {
  AppState loaded;
  std::vector<std::string> pinned;  // written as "pinned.json" before the node is made
  base::SysTime start = base::SysTime(std::chrono::seconds(1'700'000'000));
  std::function<base::Result<std::string>()> rotate_code;
  std::function<std::vector<PairedDevice>()> list_paired;
  // Internet features on (relay client, DHT, rendezvous), still off the
  // network: no bootstrap peers, no report loop, the code's record a stub.
  bool internet = false;
};

struct Rig {

  fs::path dir;
  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<base::FakeTimers> timers;
  std::shared_ptr<Node> node;
  platform::FakePlatform platform;
  std::unique_ptr<Model> model;

  std::mutex mu;  // guards pushes, events, hotkeys
  int pushes = 0;
  std::vector<std::pair<std::string, std::string>> events;
  int hotkeys = 0;

  Rig() : Rig(RigSetup{}) {}
  explicit Rig(RigSetup s) {
    auto d = os::make_temp_dir("model-test-");
    EXPECT_TRUE(d.ok());
    dir = *d;
    if (!s.pinned.empty()) {
      base::json ids = s.pinned;
      EXPECT_FALSE(base::write_private_in_place(dir / "pinned.json", base::as_bytes(ids.dump())));
    }
    clock = std::make_shared<base::FakeClock>(s.start);
    timers = std::make_shared<base::FakeTimers>(clock);
    NodeOptions o;
    o.listen = {"/ip4/127.0.0.1/tcp/0"};
    o.host_name = "desk-pc";
    o.clock = clock;
    o.timers = timers;
    o.mdns = false;
    o.bootstrap_peers.emplace();
    o.nat_mapping = false;
    o.report_loop = false;
    o.advertiser = [](const base::Context& ctx, const std::string&) -> base::Result<std::chrono::nanoseconds> {
      ctx.wait();
      return ctx.err();
    };
    auto n = new_node_with_options(dir, !s.internet, std::move(o));
    EXPECT_TRUE(n.ok()) << n.error().message();
    node = *n;
    ModelOptions mo;
    mo.node = node;
    mo.platform = &platform;
    mo.timers = timers;
    mo.clock = clock;
    mo.state_dir = dir;
    mo.loaded = std::move(s.loaded);
    mo.rotate_code = std::move(s.rotate_code);
    mo.list_paired = std::move(s.list_paired);
    model = std::make_unique<Model>(std::move(mo));
    EXPECT_FALSE(platform.tray_.install(platform::Image{}, "QX Tarnel", {}));
    model->set_push_state([this] {
      std::lock_guard lk(mu);
      ++pushes;
    });
    model->set_log_transfer([this](std::string kind, std::string text) {
      std::lock_guard lk(mu);
      events.emplace_back(std::move(kind), std::move(text));
    });
    model->set_register_hotkey([this] {
      std::lock_guard lk(mu);
      ++hotkeys;
    });
  }
  ~Rig() {
    model->close();
    model.reset();
    (void)node->close();
    node.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  int push_count() {
    std::lock_guard lk(mu);
    return pushes;
  }
  fs::path state_file() const { return dir / "win-state.json"; }
};

}  // namespace tarnel::app::test
