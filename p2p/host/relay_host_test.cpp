// The host's side of hole punching that needs no relay: dials from the listen
// port and the addresses peers observe for them.
#include <gtest/gtest.h>

#include <thread>

#include "p2p/host/basic_host.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<BasicHost> make_host(bool reuse_port) {
  HostConfig cfg;
  cfg.key = *PrivateKey::generate();
  cfg.listen = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  cfg.tcp_reuse_port = reuse_port;
  auto h = make_basic_host(std::move(cfg));
  EXPECT_TRUE(h.ok()) << h.error().message();
  return *h;
}

TEST(HostReusePort, DialsLeaveFromTheListenPortWhichPeersThenReport) {
#ifdef _WIN32
  // Windows has no SO_REUSEPORT: dials leave from fresh ports either way.
  constexpr bool kPortSharing = false;
#else
  constexpr bool kPortSharing = true;
#endif
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse port" : "fresh port");
    auto a = make_host(reuse), b = make_host(reuse);
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), 10s);
    ASSERT_FALSE(a->run_blocking(a->connect(ctx, PeerInfo{b->id(), b->listen_addrs()})));
    cancel();
    auto c = a->conns_to_peer(b->id());
    ASSERT_EQ(c.size(), 1u);
    ASSERT_FALSE(a->run_blocking(a->wait_identified(c[0], std::chrono::steady_clock::now() + 5s)));
    const Multiaddr listen = a->listen_addrs()[0];
    if (reuse && kPortSharing) {
      // b saw the listener's address, so that is what a was observed at.
      EXPECT_EQ(c[0]->local_addr(), listen);
      EXPECT_EQ(a->observed_addrs(), std::vector<Multiaddr>{listen});
    } else {
      // An observation of some other port says nothing about the listener.
      EXPECT_NE(c[0]->local_addr(), listen);
      EXPECT_TRUE(a->observed_addrs().empty());
    }
    EXPECT_TRUE(a->observed_addrs(2).empty());  // one observer only
    (void)a->close();
    (void)b->close();
  }
}

}  // namespace
}  // namespace p2p
