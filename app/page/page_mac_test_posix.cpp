// The page functions against js-libp2p "Macs" (tests/interop/js/mac.mjs) on
// loopback: pairing while goOpenPairing has it open, goDisconnect and
// goReconnect dropping and restoring the link, and goConnectByAddr with the
// Mac's direct link. Runs where the interop peers are installed
// (TARNEL_TEST_NODE, TARNEL_TEST_INTEROP); skipped elsewhere.
#include <gtest/gtest.h>

#include "app/model/test_jq.h"
#include "app/model/test_js_peer.h"
#include "app/page/test_page.h"
#include "core/discovery/sightings.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using base::json;
using namespace std::chrono_literals;

// The two interop paths come from the environment. When either is empty, missing() is true and
// each test here skips itself rather than failing.
struct Js {
  std::string node, interop;
  bool missing() const { return node.empty() || interop.empty(); }
  // The js-libp2p "Mac" script lives under the interop folder, in js/mac.mjs.
  std::string mac() const { return interop + "/js/mac.mjs"; }
};

// Reads both variables. An unset one gives an empty string, which makes missing() true.
Js js() { return {test::env_or_empty("TARNEL_TEST_NODE"), test::env_or_empty("TARNEL_TEST_INTEROP")}; }

// The dial address a JS peer needs: the node's first listen address with /p2p/ and its peer id
// appended. at(0) throws if the node has no address.
std::string our_addr(Node& n) { return n.addr_info().addrs.at(0).to_string() + "/p2p/" + n.peer_id().to_string(); }

// A loopback TCP port free just now.
int free_port() {
  // sin_port stays zero from the value-initialised sockaddr, so bind lets the kernel pick a port,
  // and getsockname reads which one it chose. Any failure leaves the port at 0. The socket is
  // closed before returning, so the port is only known to have been free at that moment.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A device that is not in the paired list counts as not connected, so polling for "!connected"
// also passes once the device is gone entirely.
bool connected(Node& n, const std::string& id) {
  for (const auto& d : n.list_paired())
    if (d.id.to_string() == id) return d.connected;
  return false;
}

// One flow: pair while pairing is open, close pairing, then disconnect, check that a sighting does
// not redial, and reconnect.
TEST(PageMac, OpenPairingLetsTheMacPairAndDisconnectAndReconnectDropAndRestoreTheLink) {
  const Js j = js();
  if (j.missing()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  test::PageRig r;
  // The returned code is the one the Mac must present in "initiate" mode.
  auto code = r.rig.node->start_sharing_with_code({}, "");
  ASSERT_TRUE(code.ok()) << code.error().message();
  const fs::path key = r.rig.dir / "mac.key";
  // keygen writes a key file and prints JSON with its peerId. Both JS runs use this key, so the
  // peer that pairs is the same identity that later keeps the link.
  auto made = base::parse_json(
      test::run_command("'" + j.node + "' '" + j.interop + "/js/peer.mjs' keygen '" + key.string() + "'"));
  ASSERT_TRUE(made.ok());
  const std::string mac = made->value("peerId", "");

  auto opened = r.call("goOpenPairing", json::array({true}));
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(r.rig.node->pairing().pairing_open());
  {
    // Scoped to the block so this pairing process's lifetime ends before the "beat" peer starts
    // with the same key.
    test::JsPeer m({j.node, j.mac(), "initiate", our_addr(*r.rig.node), *code, "--key", key.string()},
                   r.rig.dir / "initiate.err");
    // Waits for a JSON line carrying "ok". It fails with the process's stderr when none arrives,
    // or when "ok" is false.
    auto done = m.wait_for(0, [](const json& l) { return l.contains("ok"); });
    ASSERT_TRUE(done) << test::slurp(r.rig.dir / "initiate.err");
    ASSERT_EQ(done->value("ok", false), true) << done->dump();
  }
  // The pairing is recorded asynchronously, so the test polls the paired list for the Mac's id.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& d : r.rig.node->list_paired())
      if (d.id.to_string() == mac) return true;
    return false;
  }));
  auto closed = r.call("goOpenPairing", json::array({false}));
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(r.rig.node->pairing().pairing_open());

  // The paired Mac keeps a link, and listens on loopback for our dial back.
  const std::string mac_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(free_port());
  // "beat" keeps a link to us and also listens on mac_addr. Without that address, the later
  // reconnect round would have nothing to dial.
  test::JsPeer m({j.node, j.mac(), "beat", our_addr(*r.rig.node), "--key", key.string(), "--listen", mac_addr},
                 r.rig.dir / "beat.err");
  ASSERT_TRUE(test::eventually([&] { return connected(*r.rig.node, mac); })) << test::slurp(r.rig.dir / "beat.err");
  auto state = r.call("goDisconnect", json::array({mac}));
  ASSERT_TRUE(state.ok());
  ASSERT_TRUE(test::eventually([&] { return !connected(*r.rig.node, mac); }));
  // Seen on the local network (as multicast DNS would tell): the user's
  // disconnect holds, until the reconnect round.
  r.rig.node->discovery().handle_peer_found(
      p2p::PeerInfo{*p2p::PeerId::parse(mac), {*p2p::Multiaddr::parse(mac_addr)}});
  // Gives the sighting time to trigger a dial if it were going to, so the negative check that
  // follows means something.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(connected(*r.rig.node, mac)) << "a sighting alone doesn't undo the user's disconnect";
  // Called with no arguments. The state comes back at once, while the redial finishes
  // asynchronously, hence the polling below.
  auto again = r.call("goReconnect");
  ASSERT_TRUE(again.ok()) << "answers at once with a state";
  EXPECT_TRUE(again->contains("devices"));
  ASSERT_TRUE(test::eventually([&] { return connected(*r.rig.node, mac); }))
      << "the reconnect round dialled the Mac again";
}

TEST(PageMac, ConnectByAddrPairsThroughTheMacsDirectLink) {
  const Js j = js();
  if (j.missing()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  // Raises the dial-and-pair wait to 20s so the Node.js responder has time to answer the pairing
  // exchange.
  test::PageRig r({}, [](PageOptions& o) { o.dial_and_pair_wait = 20s; });
  ASSERT_TRUE(r.rig.node->start_sharing_with_code({}, "").ok());
  // The responder shows this fixed code. The call at 119 uses a different, well-formed code to
  // check that a mismatch is rejected.
  const std::string code = "K7QM-4XTR-9PWD";
  test::JsPeer m({j.node, j.mac(), "respond", "--code", code}, r.rig.dir / "respond.err");
  // "respond" prints a line carrying its direct link and its peerId once it is ready.
  auto ready = m.wait_for(0, [](const json& l) { return l.contains("link"); });
  ASSERT_TRUE(ready) << test::slurp(r.rig.dir / "respond.err");
  const std::string link = ready->value("link", ""), mac = ready->value("peerId", "");
  // Direct links carry the "qxt1:" prefix, the same one goDirectLink produces.
  ASSERT_TRUE(link.starts_with("qxt1:")) << ready->dump();

  auto wrong = r.call("goConnectByAddr", json::array({link, "AAAA-BBBB-CCCC"}));
  EXPECT_FALSE(wrong.ok()) << "a code the Mac doesn't show";
  auto got = r.call("goConnectByAddr", json::array({link, code}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  bool listed = false;
  // The returned state's device list must already contain the Mac, which shows the state was built
  // after pairing completed.
  for (const auto& d : (*got)["devices"]) listed = listed || d.value("id", "") == mac;
  EXPECT_TRUE(listed) << "the state answered is built after the pairing: " << got->dump();
  // The JS side reports its own "paired" event, which confirms both ends finished.
  EXPECT_TRUE(m.wait_for(0, [](const json& l) { return l.value("event", "") == "paired"; }));
}

}  // namespace
}  // namespace tarnel::app
