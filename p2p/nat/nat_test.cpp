/*
 * Checks the address filtering and conversion helpers against a table of cases. It then drives a
 * NatManager against a FakeGateway through its whole life: first mapping with a port conflict,
 * renewals, a listener closing, a gateway outage with rediscovery, and close. Table is shared by
 * the fake, the option callbacks and the test. The test waits on Table's condition variable with a
 * 20 s limit, so a failure shows as an assertion rather than a hang.
 */
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <condition_variable>
#include <set>

#include "p2p/nat/nat.h"

namespace p2p::nat {
namespace {

Multiaddr ma(std::string_view s) { return *Multiaddr::parse(s); }

// Returns 0 when the address has no tcp component.
int port_of_tcp(const Multiaddr& a) {
  auto c = a.first(Proto::tcp);
  return c ? std::stoi(c->value_text()) : 0;
}

TEST(NatAddrs, EntriesAndExternalForms) {
  struct Case {
    const char* listen;
    std::string internal_ip;
    std::optional<MapEntry> entry;
  };
  // The entries cover: unspecified addresses map; only our link address maps when internal_ip is
  // known; with internal_ip empty any non-loopback address maps; IPv6 and port 0 never map.
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/4001", "10.0.0.5", MapEntry{"tcp", 4001}},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", "10.0.0.5", MapEntry{"udp", 4001}},
      {"/ip4/10.0.0.5/tcp/4002", "10.0.0.5", MapEntry{"tcp", 4002}},
      {"/ip4/10.0.0.9/tcp/4002", "10.0.0.5", std::nullopt},  // not our address towards the gateway
      {"/ip4/10.0.0.9/tcp/4002", "", MapEntry{"tcp", 4002}},
      {"/ip4/127.0.0.1/tcp/4003", "", std::nullopt},
      {"/ip6/::/tcp/4004", "10.0.0.5", std::nullopt},
      {"/ip4/0.0.0.0/tcp/0", "10.0.0.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_for(ma(c.listen), c.internal_ip), c.entry) << c.listen;

  // The quic-v1 and webrtc-direct listeners on UDP 9 collapse into one entry, and first-seen order
  // is kept.
  EXPECT_EQ(mapping_entries({ma("/ip4/0.0.0.0/udp/9/quic-v1"), ma("/ip4/0.0.0.0/udp/9/webrtc-direct"),
                             ma("/ip4/0.0.0.0/tcp/9")}),
            (std::vector<MapEntry>{{"udp", 9}, {"tcp", 9}}));
  EXPECT_EQ(external_addr(ma("/ip4/0.0.0.0/udp/4001/quic-v1"), "11.0.0.1", 5000),
            ma("/ip4/11.0.0.1/udp/5000/quic-v1"));
  EXPECT_EQ(external_addr(ma("/ip4/0.0.0.0/tcp/4001"), "", 5000), std::nullopt);
  EXPECT_EQ(external_addr(ma("/ip4/0.0.0.0/tcp/4001"), "0.0.0.0", 5000), std::nullopt);
}

// A gateway's port table, shared with the test.
struct Table {
  std::mutex mu;
  std::condition_variable cv;
  // Keyed like a real gateway, by protocol and external port; clearing it simulates a gateway that
  // restarted and forgot its mappings.
  std::map<std::pair<std::string, uint16_t>, uint16_t> mapped;  // (proto, external) → internal
  std::set<std::pair<std::string, uint16_t>> taken;             // held by someone else
  // Counts successful adds per internal entry; renewals re-add, so this measures renewal rounds.
  std::map<MapEntry, int> adds;                                 // successful adds per entry
  bool down = false;
  int discoveries = 0;

  // The predicate runs under mu, so it may read Table fields and the test's changes list. Returns
  // false after 20 s.
  template <class P>
  bool wait(P p) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return p(); });
  }
};

class FakeGateway final : public Gateway {
 public:
  explicit FakeGateway(std::shared_ptr<Table> t) : t_(std::move(t)) {}
  std::string type() const override { return "fake"; }
  std::string device_ip() const override { return "10.0.0.1"; }
  std::string internal_ip() const override { return "10.0.0.5"; }
  base::Result<std::string> external_ip() override { return std::string("11.0.0.1"); }
  // Behaves like a UPnP gateway: it honours the requested external port exactly or refuses it, and
  // ignores the lease.
  base::Result<uint16_t> add_mapping(std::string_view proto, uint16_t internal, uint16_t external,
                                     std::chrono::seconds lease) override {
    std::lock_guard lk(t_->mu);
    if (t_->down) return base::wrap("fake", errGatewayUnreachable);
    auto key = std::make_pair(std::string(proto), external);
    if (t_->taken.count(key)) return base::wrap("fake", errPortConflict);
    t_->mapped[key] = internal;
    ++t_->adds[MapEntry{std::string(proto), internal}];
    t_->cv.notify_all();
    return external;
  }
  base::Error delete_mapping(std::string_view proto, uint16_t, uint16_t external) override {
    std::lock_guard lk(t_->mu);
    t_->mapped.erase({std::string(proto), external});
    t_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Table> t_;
};

TEST(NatManager, MapsRenewsFollowsListenersAndCleansUp) {
  auto t = std::make_shared<Table>();
  // Blocks external tcp/4001, so the tcp entry must fall through to a random port.
  t->taken.insert({"tcp", 4001});  // the internal port is not free outside
  std::mutex lmu;
  std::vector<Multiaddr> listen = {ma("/ip4/0.0.0.0/tcp/4001"), ma("/ip4/0.0.0.0/udp/4001/quic-v1"),
                                   ma("/ip4/10.0.0.5/udp/4003/quic-v1"), ma("/ip4/10.0.0.9/tcp/4004"),
                                   ma("/ip4/127.0.0.1/tcp/4005"), ma("/ip6/::/tcp/4006")};
  std::vector<std::vector<Multiaddr>> changes;

  NatOptions o;
  o.lease = std::chrono::milliseconds(600);  // renewed every 200 ms
  o.listen_addrs = [&] {
    std::lock_guard lk(lmu);
    return listen;
  };
  o.discover = [t](const base::Context&) -> base::Result<std::unique_ptr<Gateway>> {
    {
      std::lock_guard lk(t->mu);
      ++t->discoveries;
      t->cv.notify_all();
    }
    return std::unique_ptr<Gateway>(std::make_unique<FakeGateway>(t));
  };
  // Locks t->mu so the wait predicates read changes safely.
  o.on_change = [&](std::vector<Multiaddr> a) {
    std::lock_guard lk(t->mu);
    changes.push_back(std::move(a));
    t->cv.notify_all();
  };
  // A null host is allowed because listen_addrs is supplied.
  NatManager nat(nullptr, o);
  ASSERT_FALSE(nat.start());
  ASSERT_TRUE(t->wait([&] { return !changes.empty(); }));

  auto mapped = nat.mapped_addrs();
  // mapped_addrs follows listen order: tcp/4001, udp/4001, udp/4003.
  ASSERT_EQ(mapped.size(), 3u) << fmt::format("{}", fmt::join(mapped, " "));
  auto tcp_port = port_of_tcp(mapped[0]);
  EXPECT_GE(tcp_port, 10000) << "a random port after the conflict";
  EXPECT_EQ(mapped[0], ma(fmt::format("/ip4/11.0.0.1/tcp/{}", tcp_port)));
  EXPECT_EQ(mapped[1], ma("/ip4/11.0.0.1/udp/4001/quic-v1"));
  EXPECT_EQ(mapped[2], ma("/ip4/11.0.0.1/udp/4003/quic-v1"));
  EXPECT_EQ(nat.mapping(ma("/ip4/0.0.0.0/udp/4001/quic-v1")), ma("/ip4/11.0.0.1/udp/4001/quic-v1"));
  EXPECT_EQ(nat.gateway_type(), "fake");

  // Renewals keep the external port once it is held.
  ASSERT_TRUE(t->wait([&] { return t->adds[MapEntry{"tcp", 4001}] >= 3; }));
  EXPECT_EQ(port_of_tcp(nat.mapped_addrs()[0]), tcp_port);

  // A listener closes: its mapping goes.
  {
    std::lock_guard lk(lmu);
    // Removes the udp/4001 listener; resync makes sync delete its mapping and publish a
    // two-address list.
    listen.erase(listen.begin() + 1);
  }
  nat.resync();
  ASSERT_TRUE(t->wait([&] { return !t->mapped.count({"udp", 4001}); }));
  ASSERT_TRUE(t->wait([&] { return changes.back().size() == 2; }));

  // The gateway stops answering: after three failures it is searched for
  // again, and the mappings come back once it answers.
  {
    std::lock_guard lk(t->mu);
    // Each renewal now fails unreachable on its first candidate. Two entries per round reach the
    // threshold of three within two rounds, which triggers a second discovery. Once the gateway is
    // back up, renewals re-add both mappings.
    t->down = true;
    t->mapped.clear();
  }
  ASSERT_TRUE(t->wait([&] { return t->discoveries >= 2; }));
  {
    std::lock_guard lk(t->mu);
    t->down = false;
  }
  ASSERT_TRUE(t->wait([&] { return t->mapped.size() == 2; }));

  // close deletes both mappings through the fake and leaves the getters empty.
  nat.close();
  EXPECT_TRUE(nat.mapped_addrs().empty());
  std::lock_guard lk(t->mu);
  EXPECT_TRUE(t->mapped.empty()) << "close deletes the mappings";
}

}  // namespace
}  // namespace p2p::nat
