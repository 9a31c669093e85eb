// The page's test rig: the model's rig (a real node on loopback, the fake
// platform, the model), an activity history, the clipboard-handling lock and
// flag, a fake main window, and the page bound on it, with its pushes counted.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "app/model/test_model.h"
#include "app/page/page.h"
#include "core/pairing/connect.h"

namespace tarnel::app::test {

struct PageRig {
  Rig rig;
  std::unique_ptr<Activity> activity;
  std::mutex clip_mu;
  bool suppress = false;
  std::atomic<int> pushes{0};
  platform::FakeWindow window;
  std::unique_ptr<Page> page;

  explicit PageRig(RigSetup s = {}, const std::function<void(PageOptions&)>& tweak = {}) : rig(std::move(s)) {
    ActivityOptions ao;
    ao.state_dir = rig.dir;
    ao.clock = rig.clock;
    ao.list_paired = [n = rig.node] { return n->list_paired(); };
    activity = std::make_unique<Activity>(std::move(ao));
    PageOptions po;
    po.sources.model = rig.model.get();
    po.sources.node = rig.node;
    po.sources.activity = activity.get();
    po.sources.platform = &rig.platform;
    po.sources.clock = rig.clock;
    po.push_state = [this] { ++pushes; };
    po.clip_mu = &clip_mu;
    po.suppress_next_clip = &suppress;
    if (tweak) tweak(po);
    page = std::make_unique<Page>(std::move(po));
    page->bind_all(window);
  }
  ~PageRig() {
    page->close();
    rig.node->connect_job().close();
  }

  platform::PageResult call(const std::string& name, base::json args = base::json::array()) {
    return window.call(name, args);
  }
  bool suppressed() {
    std::lock_guard lk(clip_mu);
    return suppress;
  }
};

}  // namespace tarnel::app::test
