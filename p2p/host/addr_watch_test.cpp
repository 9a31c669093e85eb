/*
 * Tests that a host publishes EvtLocalAddressesUpdated only when its advertised address list
 * really changes, and that each event carries diffs. The fixture's address factory appends
 * whatever set_extra last stored, so the test can move the addresses the way NAT port mapping
 * would, with mu shared between the factory and set_extra. Each refresh_addrs call reads the list
 * anew. Repeating an unchanged list publishes nothing, and a closed host publishes nothing at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "p2p/host/basic_host.h"

namespace p2p {
namespace {

// A host whose address factory adds what the test says (as NAT port mapping
// does), and which counts the interface hook.
struct Fixture {
  std::mutex mu;
  std::vector<Multiaddr> extra;
  std::shared_ptr<BasicHost> host;

  Fixture() {
    HostConfig cfg;
    cfg.key = *PrivateKey::generate();
    cfg.listen = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    // With the interface watch off, only refresh_addrs makes the host check its addresses, so the
    // pending counts below depend on the test alone.
    cfg.watch_interfaces = false;
    cfg.addrs_factory = [this](std::vector<Multiaddr> a) {
      std::lock_guard lk(mu);
      a.insert(a.end(), extra.begin(), extra.end());
      return a;
    };
    host = *make_basic_host(std::move(cfg));
  }
  ~Fixture() { (void)host->close(); }
  void set_extra(std::vector<std::string> texts) {
    std::lock_guard lk(mu);
    extra.clear();
    for (const auto& t : texts) extra.push_back(*Multiaddr::parse(t));
  }
};

// Keeps only the entries with the given action, as strings and in their original order.
std::vector<std::string> texts(const std::vector<UpdatedAddress>& v, AddrAction only) {
  std::vector<std::string> out;
  for (const auto& u : v)
    if (u.action == only) out.push_back(u.address.to_string());
  return out;
}

TEST(AddrWatch, RefreshPublishesOnlyRealChangesAsDiffs) {
  Fixture f;
  auto sub = f.host->event_bus().subscribe<EvtLocalAddressesUpdated>();
  auto listen = f.host->listen_addrs()[0].to_string();

  // Nothing moved: nothing published.
  f.host->refresh_addrs();
  EXPECT_EQ(sub->pending(), 0u);

  f.set_extra({"/ip4/203.0.113.7/tcp/4001"});
  f.host->refresh_addrs();
  f.host->refresh_addrs();  // the same list again
  ASSERT_EQ(sub->pending(), 1u);
  auto ev = sub->next(base::Context::background());
  ASSERT_TRUE(ev.ok());
  auto* up = std::get_if<EvtLocalAddressesUpdated>(&*ev);
  ASSERT_NE(up, nullptr);
  EXPECT_TRUE(up->diffs);
  EXPECT_EQ(texts(up->current, AddrAction::added), std::vector<std::string>{"/ip4/203.0.113.7/tcp/4001"});
  // The listen address was already advertised before this refresh, so it is reported as maintained
  // rather than added.
  EXPECT_EQ(texts(up->current, AddrAction::maintained), std::vector<std::string>{listen});
  EXPECT_TRUE(up->removed.empty());

  f.set_extra({"/ip4/203.0.113.8/tcp/4001"});
  f.host->refresh_addrs();
  ASSERT_EQ(sub->pending(), 1u);
  ev = sub->next(base::Context::background());
  up = std::get_if<EvtLocalAddressesUpdated>(&*ev);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(texts(up->current, AddrAction::added), std::vector<std::string>{"/ip4/203.0.113.8/tcp/4001"});
  // The address that was dropped shows up in the separate removed list, tagged removed.
  EXPECT_EQ(texts(up->removed, AddrAction::removed), std::vector<std::string>{"/ip4/203.0.113.7/tcp/4001"});

  // The bus keeps the last one for a late subscriber.
  auto late = f.host->event_bus().subscribe<EvtLocalAddressesUpdated>();
  EXPECT_EQ(late->pending(), 1u);

  // Once closed the host publishes nothing more.
  (void)f.host->close();
  f.set_extra({});
  f.host->refresh_addrs();
  // sub was drained by the two next() calls above, so any event here could only come from the
  // refresh after close.
  EXPECT_EQ(sub->pending(), 0u);
}

}  // namespace
}  // namespace p2p
