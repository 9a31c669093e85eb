// The links service over fake hosts: the link report, the in-flight marks
// and the closing of relay-only links once a usable one is up.
#include "core/link/links.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/env/test_env.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

ConnView view_of_first(TestPeer& at, const p2p::PeerId& p) { return at.host->conns(p).front(); }

TEST(LinkService, ReportsAndInFlightMarks) {
  TestPeer pc("pc"), mac("mac");
  pc.trust.pin(mac.id, "mac");
  EXPECT_EQ(pc.links.link_status_of(mac.id).state, "disconnected");
  EXPECT_EQ(pc.links.link_status_of(mac.id).path, "none");

  // A relay-only link: connected, limited, with the small capabilities.
  FakeHost::link(*pc.host, *mac.host, true, "/ip4/203.0.113.7/udp/4001/quic-v1/p2p-circuit");
  pc.links.on_connected(view_of_first(pc, mac.id));
  auto st = pc.links.link_status_of(mac.id);
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.path, "relayed");
  EXPECT_TRUE(st.limited);
  EXPECT_TRUE(st.limited_usable);
  EXPECT_EQ(st.transport, "QUIC");
  EXPECT_EQ(st.reason, "only-limited-link");
  EXPECT_EQ(st.max_payload_bytes, kLimitedItemMax);
  EXPECT_EQ(st.capabilities, (std::vector<std::string>{"presence", "pairing", "clipboard_small"}));

  // It goes: for ten seconds the device counts as connecting.
  ConnView gone = view_of_first(pc, mac.id);
  ASSERT_TRUE(pc.host->close_conn(mac.id, gone.id));
  pc.links.on_disconnected(gone);
  st = pc.links.link_status_of(mac.id);
  EXPECT_EQ(st.state, "connecting");
  EXPECT_EQ(st.reason, "");

  EXPECT_TRUE(pc.links.begin(mac.id));
  EXPECT_FALSE(pc.links.begin(mac.id)) << "one job in flight per device";
  EXPECT_TRUE(pc.links.link_status_of(mac.id).dialing);
  pc.links.end(mac.id);
  EXPECT_FALSE(pc.links.link_status_of(mac.id).dialing);
  EXPECT_TRUE(pc.links.begin(mac.id));

  FakeHost::link(*pc.host, *mac.host, false, "/ip4/192.168.1.9/tcp/4001");
  st = pc.links.link_status_of(mac.id);
  EXPECT_EQ(st.path, "direct");
  EXPECT_EQ(st.capabilities, (std::vector<std::string>{"presence", "pairing", "clipboard", "transfers", "shares"}));
}

// A usable link closes the relay-only ones after a moment, on the shared
// timers, marking why.
TEST(LinkService, ARelayOnlyLinkGoesOnceAUsableOneHolds) {
  TestPeer pc("pc"), mac("mac");
  pc.trust.pin(mac.id, "mac");
  FakeHost::link(*pc.host, *mac.host, true, "/ip4/203.0.113.7/tcp/4001/p2p-circuit");
  ConnView relayed = view_of_first(pc, mac.id);
  pc.links.on_connected(relayed);
  FakeHost::link(*pc.host, *mac.host, false, "/ip4/192.168.1.9/tcp/4001");
  pc.links.on_connected(pc.host->conns(mac.id).back());
  EXPECT_EQ(pc.host->conns(mac.id).size(), 2u);
  for (int i = 0; i < 100 && pc.host->conns(mac.id).size() > 1; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(pc.host->conns(mac.id).size(), 1u);
  EXPECT_FALSE(pc.host->conns(mac.id)[0].limited);
  EXPECT_EQ(pc.links.take_local_close(relayed.id), kCloseSuperseded);
}

}  // namespace
}  // namespace tarnel

namespace tarnel {
namespace {

TEST(LinkService, DeviceStateHookSeesEachChangeOnce) {
  TestPeer pc("pc"), mac("mac");
  pc.trust.pin(mac.id, "mac");
  std::vector<std::string> seen;
  pc.links.set_on_device_state([&](const p2p::PeerId& p, const DeviceTransition& t) {
    EXPECT_EQ(p, mac.id);
    seen.push_back(t.new_state + " " + t.reason);
  });
  FakeHost::link(*pc.host, *mac.host, false, "/ip4/192.168.1.5/tcp/4001");
  pc.links.note_device_state(mac.id, "");
  pc.links.note_device_state(mac.id, "");  // the same state: no call
  (void)pc.host->close_peer(mac.id);
  ASSERT_TRUE(pc.host->conns(mac.id).empty());
  pc.links.note_device_state(mac.id, "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("connected(direct) ", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1].rfind("disconnected ", 0), 0u) << seen[1];
}

}  // namespace
}  // namespace tarnel
