// The model against a js-libp2p "Mac" (tests/interop/js/mac.mjs beat) paired
// with its node on loopback: a pause and a resume told in the next heartbeat,
// a disconnect that holds, the totals saved, and forgetting the device.
// Runs where the interop peers are installed (TARNEL_TEST_NODE: Node.js,
// TARNEL_TEST_INTEROP: tests/interop); skipped elsewhere.
#include <gtest/gtest.h>

#include "app/model/model.h"
#include "app/model/test_jq.h"
#include "app/model/test_js_peer.h"
#include "app/model/test_model.h"
#include "base/jsonx.h"
#include "core/trust/store.h"

namespace tarnel::app {
namespace {

using test::env_or_empty;
using test::jq;
using test::JsPeer;
using test::Rig;
namespace fs = std::filesystem;

TEST(ModelMac, PauseDisconnectAndForget) {
  const std::string node_js = env_or_empty("TARNEL_TEST_NODE"), interop = env_or_empty("TARNEL_TEST_INTEROP");
  if (node_js.empty() || interop.empty()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  if (!test::have_jq()) GTEST_SKIP() << "needs jq";
  auto scratch = *os::make_temp_dir("model-mac-");
  const fs::path key = scratch / "mac.key";
  auto made = base::parse_json(test::run_command("'" + node_js + "' '" + interop + "/js/peer.mjs' keygen '" + key.string() + "'"));
  ASSERT_TRUE(made.ok());
  const std::string mac = made->value("peerId", "");
  ASSERT_FALSE(mac.empty());

  AppState loaded;
  loaded.bytes_in = 100;
  loaded.clip_peers = {mac};
  test::RigSetup setup;
  setup.loaded = loaded;
  setup.pinned = {mac};
  Rig r(setup);
  const auto mac_id = *p2p::PeerId::parse(mac);
  const std::string addr = r.node->addr_info().addrs.at(0).to_string() + "/p2p/" + r.node->peer_id().to_string();
  JsPeer m({node_js, interop + "/js/mac.mjs", "beat", addr, "--key", key.string()}, scratch / "mac.err");
  auto is = [](const char* event) { return [event](const base::json& j) { return j.value("event", "") == event; }; };
  ASSERT_TRUE(m.wait_for(0, [](const base::json& j) { return j.value("connected", false); }))
      << test::slurp(scratch / "mac.err");
  ASSERT_TRUE(test::eventually([&] { return r.node->is_connected(mac_id); }));
  ASSERT_TRUE(r.model->device_by_id(mac));
  EXPECT_TRUE(r.model->device_by_id(mac)->connected);

  // A pause and a resume reach the Mac in the heartbeat each starts.
  for (bool pause : {true, false}) {
    const size_t from = m.seen();
    r.model->toggle_pause();
    auto beat = m.wait_for(from, is("heartbeat"));
    ASSERT_TRUE(beat) << test::slurp(scratch / "mac.err");
    EXPECT_EQ((*beat)["heartbeat"]["paused"], pause);
    EXPECT_EQ(r.node->state().paused(), pause);
    EXPECT_EQ(jq(".paused", r.state_file()), pause ? "true" : "false");
  }
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.events, (std::vector<std::pair<std::string, std::string>>{
                            {"paused", "Paused sharing — data out stopped, link kept warm"},
                            {"resumed", "Resumed sharing"}}));
    EXPECT_EQ(r.pushes, 2);
  }

  // Disconnected, and it stays so: the Mac's own heartbeat can't get in.
  r.model->disconnect(mac);
  EXPECT_EQ(r.push_count(), 3);
  ASSERT_TRUE(test::eventually([&] { return !r.node->is_connected(mac_id); }));
  EXPECT_FALSE(r.model->device_by_id(mac)->connected);

  // This run's traffic on top of the earlier runs' totals.
  const auto bw = r.node->bandwidth();
  r.model->save_state();
  ASSERT_GT(bw.total_in, 0);
  if (r.node->bandwidth().total_in == bw.total_in) {
    EXPECT_EQ(jq(".bytesIn", r.state_file()), std::to_string(100 + bw.total_in));
  }

  size_t from = m.seen();
  m.send("send");
  auto reply = m.wait_for(from, is("reply"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->contains("error")) << reply->dump();
  EXPECT_FALSE(r.node->is_connected(mac_id));
  EXPECT_TRUE(r.node->trust().is_pinned(mac_id));

  // Forgotten: off "pinned.json", its clipboard switch gone, saved and pushed.
  ASSERT_TRUE(r.model->clip_peer_on(mac));
  r.model->forget(mac);
  EXPECT_EQ(r.push_count(), 4);
  EXPECT_FALSE(r.model->device_by_id(mac));
  EXPECT_EQ(jq("tostring | contains(\"" + mac + "\")", r.dir / "pinned.json"), "false");
  EXPECT_TRUE(r.model->clip_peers().empty());
  EXPECT_EQ(jq(".clipPeers", r.state_file()), "null");
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace
}  // namespace tarnel::app
