// The state tests' rig: the model's rig (a real node on loopback, the fake
// platform, fake timers), an activity history in its folder, a fake window
// and the pusher over them with inline ticks, the devices and pending
// pairings scripted.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/test_model.h"
#include "app/state/pusher.h"
#include "app/state/state.h"

namespace tarnel::app::test {

struct StateRig {
  explicit StateRig(RigSetup setup = {}) : m(std::move(setup)) {
    ActivityOptions ao;
    ao.state_dir = m.dir;
    ao.clock = m.clock;
    ao.list_paired = [this] { return devices(); };
    activity = std::make_unique<Activity>(std::move(ao));
    PusherOptions po;
    po.sources = sources();
    po.timers = m.timers;
    po.inline_ticks = true;
    pusher = std::make_shared<StatePusher>(std::move(po));
    activity->set_push_state([p = pusher.get()] { p->push_state(); });
    window = std::make_shared<platform::FakeWindow>();
    window->show();
    pusher->set_window(window);
  }
  ~StateRig() { pusher->close(); }

  StateSources sources() {
    StateSources s;
    s.model = m.model.get();
    s.node = m.node;
    s.activity = activity.get();
    s.platform = &m.platform;
    s.clock = m.clock;
    s.base_in = m.model->state().bytes_in;
    s.base_out = m.model->state().bytes_out;
    s.list_paired = [this] { return devices(); };
    s.pending = [this] {
      std::lock_guard lk(mu);
      return pending;
    };
    return s;
  }
  std::vector<PairedDevice> devices() {
    std::lock_guard lk(mu);
    return paired;
  }
  void set_devices(std::vector<PairedDevice> d) {
    std::lock_guard lk(mu);
    paired = std::move(d);
  }

  // The scripts run in the window so far whose text starts with head.
  std::vector<std::string> scripts(std::string_view head) const {
    std::vector<std::string> out;
    for (auto& s : window->evals())
      if (s.starts_with(head)) out.push_back(s);
    return out;
  }
  // The argument of a script "…(" + JSON + ")".
  static base::json argument(const std::string& script) {
    const size_t open = script.find('(', script.find("&&"));
    auto j = base::parse_json(std::string_view(script).substr(open + 1, script.size() - open - 2));
    EXPECT_TRUE(j.ok()) << script.substr(0, 200);
    return j.ok() ? *j : base::json();
  }

  Rig m;
  std::unique_ptr<Activity> activity;
  std::shared_ptr<StatePusher> pusher;
  std::shared_ptr<platform::FakeWindow> window;
  std::mutex mu;  // guards paired, pending
  std::vector<PairedDevice> paired;
  std::vector<PendingConfirm> pending;
};

inline constexpr std::string_view kStateHead = "window.qxOnState && window.qxOnState(";
inline constexpr std::string_view kLiveHead = "window.qxLive && window.qxLive(";
inline constexpr std::string_view kTransferHead = "window.qxTransfer && window.qxTransfer(";

}  // namespace tarnel::app::test
