#include "core/net/ownaddrs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/statefile.h"
#include "core/env/test_env.h"
#include "core/net/service.h"
#include "core/node/node.h"
#include "os/os.h"

namespace tarnel {
namespace {

using p2p::Multiaddr;
Multiaddr ma(const std::string& t) { return *Multiaddr::parse(t); }

TEST(OwnAddrs, PrefixKeysAndTheBudget) {
  EXPECT_EQ(addr_prefix_key(ma("/ip4/1.2.3.4/tcp/1")), "4/1.2.3/tcp");
  EXPECT_EQ(addr_prefix_key(ma("/ip4/1.2.3.4/udp/1/quic-v1")), "4/1.2.3/quic");
  EXPECT_EQ(addr_prefix_key(ma("/ip6/2001:db8:1:2:3::1/tcp/1")), "6/2001:db8:1:2/tcp");
  EXPECT_EQ(addr_prefix_key(ma("/ip6/2001:db8::1/tcp/1")), "6/2001:db8::1/tcp");
  EXPECT_EQ(addr_prefix_key(ma("/dns4/a.example/tcp/1")), "/dns4/a.example/tcp/1");

  auto admitted = [](const std::vector<std::string>& v) {
    DirectBudget b;
    int n = 0;
    for (const auto& t : v) n += b.take(ma(t));
    return n;
  };
  std::vector<std::string> one_net, two_transports, five_nets;
  for (int i = 1; i <= 5; ++i) {
    one_net.push_back("/ip4/1.2.3." + std::to_string(i) + "/tcp/4001");
    two_transports.push_back("/ip4/1.2.3." + std::to_string(i) + "/tcp/4001");
    two_transports.push_back("/ip4/1.2.3." + std::to_string(i) + "/udp/4001/quic-v1");
    five_nets.push_back("/ip4/1.2." + std::to_string(i) + ".9/tcp/4001");
  }
  EXPECT_EQ(admitted(one_net), 1);
  EXPECT_EQ(admitted(two_transports), 2);
  EXPECT_EQ(admitted(five_nets), 4);

  EXPECT_EQ(best_direct_addrs({"/a/tcp", "/b/quic-v1", "/c/tcp", "/d/tcp", "/e/quic-v1"}),
            (std::vector<std::string>{"/b/quic-v1", "/e/quic-v1", "/a/tcp", "/c/tcp"}));
}

TEST(OwnAddrs, RelayLists) {
  const std::string r1 = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  const std::string r2 = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";
  std::string list = "/ip4/1.2.3.4/tcp/4001/p2p/" + r1 + ", /ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + r1 +
                     ",/ip4/5.6.7.8/tcp/1/p2p/" + r2 + ",/ip4/9.9.9.9/tcp/1, not-an-address,";
  os::set_env(std::string(kRelayEnv).c_str(), list.c_str());
  auto infos = ServedRelays().static_infos();
  os::set_env(std::string(kRelayEnv).c_str(), nullptr);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].id.to_string(), r1);
  EXPECT_EQ(infos[0].addrs.size(), 2u);
  EXPECT_EQ(infos[1].id.to_string(), r2);
  EXPECT_EQ(short_relay_list(list), "[" + r1.substr(r1.size() - 8) + " " + r2.substr(r2.size() - 8) + "]");
  EXPECT_EQ(short_relay_list(""), "none");

  // Circuits through a public relay are dropped; through an own relay kept.
  auto own = relay_infos_of("/ip4/1.2.3.4/tcp/4001/p2p/" + r1);
  auto drop = public_relays_to_drop({ma("/ip4/1.2.3.4/tcp/4001/p2p/" + r1 + "/p2p-circuit"),
                                  ma("/ip4/5.6.7.8/tcp/1/p2p/" + r2 + "/p2p-circuit"),
                                  ma("/ip4/5.6.7.8/udp/1/quic-v1/p2p/" + r2 + "/p2p-circuit")},
                                 own);
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].to_string(), r2);

  // The served list: an empty or unchanged one changes nothing and writes nothing.
  auto dir = fs::temp_directory_path() / ("relays-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ServedRelays relays(dir);
  EXPECT_FALSE(relays.set("  "));
  EXPECT_FALSE(fs::exists(dir / "relays.txt"));
  std::string served = "/ip4/5.6.7.8/tcp/1/p2p/" + r2;
  EXPECT_TRUE(relays.set(" " + served + "\n"));
  EXPECT_EQ(base::to_string(*base::read_file(dir / "relays.txt")), served);
  EXPECT_TRUE(owner_only(dir / "relays.txt"));
  EXPECT_FALSE(relays.set(served));
  EXPECT_EQ(relays.raw(), served);
  ServedRelays reloaded(dir);
  EXPECT_EQ(reloaded.raw(), "");
  reloaded.load();
  EXPECT_EQ(reloaded.raw(), served);
  EXPECT_FALSE(reloaded.applied());
  fs::remove_all(dir);
}

TEST(OwnAddrs, TheFactoryAddsPublicInterfaceAddressesAndLogsChangesOnce) {
  auto dir = fs::temp_directory_path() / ("ownaddrs-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  NodeOptions o;
  o.listen = {"/ip4/127.0.0.1/tcp/0"};
  o.mdns = false;
  o.bootstrap_peers.emplace();  // no DHT bootstrap off this machine
  o.nat_mapping = false;         // and nothing sent to its gateway
  auto n = *new_node_with_options(dir, false, o);
  std::vector<std::string> lines;
  std::mutex mu;
  enable_info_logging([&](std::string_view m) {
    std::lock_guard lk(mu);
    if (m.starts_with("addrs: ")) lines.emplace_back(m);
  });
  n->net().set_interface_addr_source([]() -> base::Result<std::vector<Multiaddr>> {
    return std::vector<Multiaddr>{ma("/ip4/192.168.1.5/tcp/4001"), ma("/ip4/1.2.3.4/tcp/4001"),
                                  ma("/ip4/1.2.3.5/tcp/4001"), ma("/ip4/1.2.3.4/udp/4001/quic-v1")};
  });
  auto out = n->net().publish_addrs({ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip4/127.0.0.1/tcp/4001")});
  std::vector<std::string> texts;
  for (const auto& a : out) texts.push_back(a.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip4/1.2.3.4/udp/4001/quic-v1",
                                             "/ip4/1.2.3.4/tcp/4001"}))
      << "repeats dropped, one public address per prefix and transport, the private one left out";
  (void)n->net().publish_addrs({ma("/ip4/127.0.0.1/tcp/4001")});
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(lines.size(), 1u) << "the same line twice is logged once";
    EXPECT_EQ(lines[0], "addrs: publishing 3 (direct=3 ip4=3 ip6=0, circuit=0) — libp2p=1, interfaces=2");
  }
  // Four other lines push it out of the memory; then it is logged again.
  for (int i = 2; i <= 5; ++i) n->net().note_addrs_published({}, static_cast<size_t>(i), 0);
  (void)n->net().publish_addrs({ma("/ip4/127.0.0.1/tcp/4001")});
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(lines.size(), 6u);
  }
  auto reach = n->net().reachable_addrs();
  ASSERT_FALSE(reach.empty());
  for (const auto& r : reach) {
    EXPECT_EQ(r.find("192.168."), std::string::npos) << r;
    EXPECT_EQ(r.find("127.0.0.1"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("/p2p/" + n->peer_id().to_string())) << r;
  }
  enable_info_logging({});
  (void)n->close();
  fs::remove_all(dir);
}

TEST(OwnAddrs, InterfaceCacheIsDroppedWhenAnInterfaceChanged) {
  auto dir = fs::temp_directory_path() / ("ownaddrs-cache-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto clock = std::make_shared<base::FakeClock>();
  NodeOptions o;
  o.listen = {"/ip4/127.0.0.1/tcp/0"};
  o.mdns = false;
  o.bootstrap_peers.emplace();
  o.nat_mapping = false;
  o.clock = clock;
  auto n = *new_node_with_options(dir, false, o);
  std::mutex mu;
  std::vector<Multiaddr> now{ma("/ip4/1.2.3.4/tcp/4001"), ma("/ip4/1.2.3.5/tcp/4001")};
  // (Other tasks of the node may read it too: only what it answers is checked.)
  n->net().set_interface_addr_source([&]() -> base::Result<std::vector<Multiaddr>> {
    std::lock_guard lk(mu);
    return now;
  });
  EXPECT_EQ(n->net().iface_listen_addrs().size(), 2u);
  {
    std::lock_guard lk(mu);
    now.pop_back();
  }
  clock->advance(std::chrono::seconds(9));
  EXPECT_EQ(n->net().iface_listen_addrs().size(), 2u) << "within 10 s the cache answers";
  // The removed address must not outlive the change in the cache.
  n->net().forget_interface_cache();
  EXPECT_EQ(n->net().iface_listen_addrs().size(), 1u);
  (void)n->close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnel
