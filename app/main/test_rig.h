// The composition root's test rig: a fake platform, the timers on a fake
// clock, a fresh real state folder, a real node on loopback kept off every
// network but loopback, and the seams recorded.
#pragma once

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "app/legal/legal.h"
#include "app/main/app.h"
#include "app/platform/fake/backend.h"
#include "base/jsonx.h"
#include "base/timers.h"
#include "base/version.h"
#include "os/os.h"

namespace tarnel::app::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The node's options for tests: loopback only, no multicast DNS, no DHT
// bootstrap, no NAT mapping, no background loops that reach out.
inline NodeOptions loopback_node_options() {
  NodeOptions o;
  o.listen = {"/ip4/127.0.0.1/tcp/0"};
  o.host_name = "Test PC";
  o.mdns = false;
  o.bootstrap_peers = std::vector<std::string>{};
  o.nat_mapping = false;
  o.report_loop = false;
  o.reconnect_loop = false;
  o.lan_ipv6_nets = [] { return std::vector<IPNet>{}; };
  return o;
}

struct Rig {
  explicit Rig(std::shared_ptr<platform::FakeInstanceSeat> seat = std::make_shared<platform::FakeInstanceSeat>())
      : platform(std::move(seat)) {
    real = *os::make_temp_dir("app-main-");
    // The legal documents agreed to, as by an earlier run; the gate's tests
    // take the record away.
    (void)legal::accept(real, base::kVersion);
  }
  ~Rig() {
    std::error_code ec;
    std::filesystem::remove_all(real, ec);
  }

  // "win-state.json" as saved by an earlier run.
  void seed(const base::json& state) const {
    std::ofstream(real / "win-state.json", std::ios::binary) << state.dump(2);
  }
  std::string log() const { return read_file(real / "tarnel-win.log"); }
  base::json saved() const { return base::json::parse(read_file(real / "win-state.json")); }

  AppOptions options() {
    AppOptions o;
    o.platform = &platform;
    o.clock = clock;
    o.timers = timers;
    o.real_state_dir = real;
    o.node_options = loopback_node_options();
    o.exit = [this](int status) { exits.push_back(status); };
    o.watch_signals = [this](std::function<void(int)> fn) {
      on_signal = std::move(fn);
      return base::Error();
    };
    o.start_sharing = [this](Node& n, std::vector<SharedFolder> shares, std::string code) {
      codes_passed.push_back(code);
      shares_passed = shares;
      return n.start_sharing_with_code(std::move(shares), std::move(code));
    };
    return o;
  }

  platform::FakeWindow* window() const { return platform.windows.empty() ? nullptr : platform.windows.back(); }

  std::filesystem::path real;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<base::FakeTimers> timers = std::make_shared<base::FakeTimers>(clock);
  platform::FakePlatform platform;
  std::vector<int> exits;
  std::vector<std::string> codes_passed;
  std::vector<SharedFolder> shares_passed;
  std::function<void(int)> on_signal;
};

}  // namespace tarnel::app::testing
