#include "p2p/host/conn_table.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

namespace p2p::host {
namespace {

// A muxer that carries nothing: the table looks only at its stream count.
class FakeMux final : public MuxedConn {
 public:
  FakeMux(Executor ex, size_t streams) : ex_(std::move(ex)), streams_(streams) {}
  Executor executor() const override { return ex_; }
  void start(std::function<void(std::shared_ptr<MuxedStream>)>, std::function<void(base::Error)>) override {}
  Task<base::Result<std::shared_ptr<MuxedStream>>> open_stream() override { co_return base::Error::make("none"); }
  void close() override {}
  bool is_closed() const override { return false; }
  size_t num_streams() const override { return streams_; }

 private:
  Executor ex_;
  size_t streams_;
};

PeerId fresh_peer() { return PeerId::from_public_key(PrivateKey::generate()->public_key()); }

struct Fixture {
  asio::io_context io;
  uint64_t next_id = 1;
  std::shared_ptr<ConnImpl> conn(const PeerId& p, bool relayed = false, bool limited = false, size_t streams = 0) {
    auto remote = *Multiaddr::parse(relayed ? "/ip4/10.0.0.1/tcp/1/p2p/" + fresh_peer().to_string() + "/p2p-circuit"
                                            : "/ip4/10.0.0.2/tcp/2");
    return std::make_shared<ConnImpl>(next_id++, std::make_shared<FakeMux>(io.get_executor(), streams), p,
                                      PrivateKey::generate()->public_key(), *Multiaddr::parse("/ip4/10.0.0.3/tcp/3"),
                                      remote, Direction::outbound, limited);
  }
};

TEST(ConnTable, BestPrefersUnlimitedThenDirectThenBusier) {
  struct Case {
    const char* name;
    bool allow_limited;
    // relayed, limited, streams of each connection; the index of the best (-1: none)
    std::vector<std::tuple<bool, bool, size_t>> conns;
    int best;
  };
  const Case cases[] = {
      {"direct over relayed", false, {{true, false, 5}, {false, false, 0}}, 1},
      {"busier of two direct", false, {{false, false, 1}, {false, false, 3}}, 1},
      {"limited only, not allowed", false, {{true, true, 0}}, -1},
      {"limited only, allowed", true, {{true, true, 0}}, 0},
      {"unlimited relayed over limited", true, {{true, true, 9}, {true, false, 0}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ConnTable t;
    auto p = fresh_peer();
    std::vector<std::shared_ptr<ConnImpl>> added;
    for (auto [relayed, limited, streams] : c.conns) added.push_back(f.conn(p, relayed, limited, streams));
    for (const auto& a : added) (void)t.add(a);
    auto best = t.best(p, c.allow_limited);
    EXPECT_EQ(best, c.best < 0 ? nullptr : added[c.best]);
  }
}

TEST(ConnTable, AddRemoveConnectednessAndClosedConnections) {
  Fixture f;
  ConnTable t;
  auto p = fresh_peer();
  EXPECT_EQ(t.connectedness(p), Connectedness::not_connected);
  auto relayed = f.conn(p, true, true), direct = f.conn(p);
  (void)t.add(relayed);
  EXPECT_EQ(t.connectedness(p), Connectedness::limited);
  EXPECT_EQ(t.direct(p), nullptr);
  (void)t.add(direct);
  EXPECT_EQ(t.connectedness(p), Connectedness::connected);
  EXPECT_EQ(t.direct(p), direct);
  EXPECT_EQ(t.to_peer(p).size(), 2u);
  EXPECT_EQ(t.peers(), std::vector<PeerId>{p});

  // A connection marked closed is no longer picked, though still listed.
  direct->mark_closed();
  EXPECT_EQ(t.direct(p), nullptr);
  EXPECT_EQ(t.connectedness(p), Connectedness::limited);

  auto r = t.remove(direct);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->last);
  EXPECT_FALSE(t.remove(direct).has_value()) << "a second removal is not one";
  EXPECT_FALSE(t.remove(f.conn(fresh_peer())).has_value()) << "nor is one of an unknown peer";
  r = t.remove(relayed);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->last);
  EXPECT_TRUE(t.peers().empty());
}

TEST(ConnTable, NotifieesAreHandedOutWithEachChange) {
  Fixture f;
  ConnTable t;
  auto n = std::make_shared<Notifiee>();
  t.add_notifiee(n);
  auto c = f.conn(fresh_peer());
  EXPECT_EQ(t.add(c), ConnTable::Notifiees{n});
  t.remove_notifiee(n);
  auto r = t.remove(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->notifiees.empty());
}

TEST(ConnTable, WatchersHearOfTheirPeerUntilUnwatched) {
  Fixture f;
  ConnTable t;
  auto p = fresh_peer(), other = fresh_peer();
  int calls = 0;
  auto token = t.watch(p, [&] {
    ++calls;
    // Called with the table's lock released: the table can be read from here.
    EXPECT_NE(t.direct(p), nullptr);
  });
  (void)t.add(f.conn(other));
  EXPECT_EQ(calls, 0);
  (void)t.add(f.conn(p));
  EXPECT_EQ(calls, 1);
  t.unwatch(token);
  (void)t.add(f.conn(p));
  EXPECT_EQ(calls, 1);
}

TEST(ConnTable, WaitEmptyWakesWhenTheLastConnectionLeaves) {
  Fixture f;
  ConnTable t;
  EXPECT_TRUE(t.wait_empty_until(std::chrono::steady_clock::now()));
  auto a = f.conn(fresh_peer()), b = f.conn(fresh_peer());
  (void)t.add(a);
  (void)t.add(b);
  EXPECT_FALSE(t.wait_empty_until(std::chrono::steady_clock::now())) << "past its deadline, with connections";
  std::thread leaver([&] {
    (void)t.remove(a);
    (void)t.remove(b);
  });
  EXPECT_TRUE(t.wait_empty_until(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  leaver.join();
  (void)t.add(a);
  t.clear();
  EXPECT_TRUE(t.wait_empty_until(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace p2p::host
