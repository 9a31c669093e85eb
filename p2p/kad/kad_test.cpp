#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "p2p/core/errors.h"
#include "p2p/dns/dnsmsg.h"
#include "p2p/kad/dht.h"
#include "p2p/kad/discovery.h"
#include "p2p/kad/message.h"
#include "p2p/kad/routing_table.h"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;

// A peer id of the sha2-256 form, quick to make in bulk.
PeerId random_peer() {
  base::Bytes mh(34);
  mh[0] = 0x12;
  mh[1] = 32;
  randombytes_buf(mh.data() + 2, 32);
  return PeerId::from_bytes(mh).value();
}

Key key_with_first_byte(uint8_t b) {
  Key k{};
  k[0] = b;
  return k;
}

TEST(RoutingTable, BucketKeepsSightingOrderAndEvictsOnlyStalePeers) {
  PeerId self = random_peer();
  const Key me = key_of(self);
  RoutingTable rt(self, kDefaultK, 1h);
  // Peers sharing no leading bit with us all fall into bucket 0.
  std::vector<PeerId> p;
  while (p.size() < kDefaultK + 1) {
    auto id = random_peer();
    if (common_prefix_len(me, key_of(id)) == 0) p.push_back(id);
  }
  auto t0 = base::SteadyTime(10h);
  for (size_t i = 0; i < kDefaultK; ++i)
    ASSERT_EQ(rt.add(p[i], t0 + std::chrono::seconds(i)), RoutingTable::AddResult::added);
  auto order = [&] {
    std::vector<PeerId> v;
    for (const auto& e : rt.bucket(0)) v.push_back(e.id);
    return v;
  };
  EXPECT_EQ(order(), std::vector<PeerId>(p.begin(), p.begin() + kDefaultK));

  // Seen again: moves to the most recently seen end.
  EXPECT_EQ(rt.add(p[0], t0 + 1min), RoutingTable::AddResult::updated);
  auto expect = std::vector<PeerId>(p.begin() + 1, p.begin() + kDefaultK);
  expect.push_back(p[0]);
  EXPECT_EQ(order(), expect);

  // Full of peers seen within the hour: the newcomer is refused.
  EXPECT_EQ(rt.add(p[kDefaultK], t0 + 30min), RoutingTable::AddResult::refused);
  EXPECT_FALSE(rt.contains(p[kDefaultK]));
  // Once the least recently seen (p[1]) is stale, the newcomer takes its place.
  EXPECT_EQ(rt.add(p[kDefaultK], t0 + 1h + 2s), RoutingTable::AddResult::replaced);
  EXPECT_FALSE(rt.contains(p[1]));
  EXPECT_EQ(rt.bucket(0).back().id, p[kDefaultK]);
  EXPECT_EQ(rt.size(), kDefaultK);

  EXPECT_EQ(rt.add(self, t0), RoutingTable::AddResult::self);
  EXPECT_TRUE(rt.remove(p[2]));
  EXPECT_FALSE(rt.remove(p[2]));
  EXPECT_EQ(rt.size(), kDefaultK - 1);
}

TEST(RoutingTable, NearestPeersComeInXorOrder) {
  // The distance on a few hand-made keys.
  const Key zero{}, a = key_with_first_byte(0x01), b = key_with_first_byte(0x40), c = key_with_first_byte(0x80);
  EXPECT_TRUE(closer(zero, a, b));
  EXPECT_TRUE(closer(zero, b, c));
  EXPECT_FALSE(closer(zero, c, a));
  EXPECT_FALSE(closer(zero, a, a));
  EXPECT_TRUE(closer(c, c, a));  // distance 0 beats everything
  EXPECT_EQ(common_prefix_len(zero, a), 7u);
  EXPECT_EQ(common_prefix_len(zero, c), 0u);
  EXPECT_EQ(common_prefix_len(a, a), kKeyBits);
  EXPECT_EQ(xor_distance(b, c), key_with_first_byte(0xc0));

  // On a filled table, against the distances computed one by one.
  RoutingTable rt(random_peer());
  std::vector<PeerId> all;
  for (int i = 0; i < 400; ++i) {
    auto id = random_peer();
    if (rt.add(id, base::SteadyTime(1h)) == RoutingTable::AddResult::added) all.push_back(id);
  }
  ASSERT_GT(all.size(), 50u);
  for (int round = 0; round < 5; ++round) {
    Key target = key_of(random_peer());
    auto closest = rt.nearest(target, kDefaultK);
    ASSERT_EQ(closest.size(), kDefaultK);
    for (size_t i = 1; i < closest.size(); ++i)
      EXPECT_LT(xor_distance(key_of(closest[i - 1]), target), xor_distance(key_of(closest[i]), target));
    auto last = xor_distance(key_of(closest.back()), target);
    for (const auto& id : all) {
      if (std::find(closest.begin(), closest.end(), id) == closest.end()) {
        EXPECT_GT(xor_distance(key_of(id), target), last);
      }
    }
  }
  EXPECT_EQ(rt.nearest(key_of(all[0]), 1000).size(), all.size());
}

TEST(Discovery, NamespaceKeyMatchesJs) {
  // From js-libp2p's multiformats: in tests/interop/js-kad,
  // `node dht.mjs key tarnel/kad-test` prints this CID (and its bytes in hex).
  EXPECT_EQ(namespace_cid_text("tarnel/kad-test"), "bafkreibx5blx2dh6rrycee7mt7c6kp7pcf437akl4hh5ninybx4bbvxvsy");
  auto cid = namespace_cid("tarnel/kad-test");
  auto mh = cid_multihash(cid);
  ASSERT_TRUE(mh);
  EXPECT_EQ(base::Bytes(mh->begin(), mh->end()), base::Bytes(cid.begin() + 2, cid.end()));
  // A CIDv0 is its own multihash; other bytes are no CID.
  EXPECT_EQ(cid_multihash(*mh)->size(), 34u);
  EXPECT_TRUE(base::is(cid_multihash(base::Bytes{0x02, 0x55}).error(), errInvalidCid));
  EXPECT_TRUE(base::is(cid_multihash(base::Bytes{0x01, 0x55, 0x12, 0x20, 1}).error(), errInvalidCid));
}

TEST(Dht, DefaultBootstrapPeersNameTheirPeers) {
  for (auto text : kDefaultBootstrapPeers) {
    auto a = Multiaddr::parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_TRUE(a->peer_id()) << text;
  }
}

TEST(Message, RoundTripsAndDropsWhatDoesNotDecode) {
  Message m;
  m.type = MessageType::get_providers;
  m.cluster_level = -1;
  m.key = {1, 2, 3};
  m.record = Record{{4}, {5, 6}, "2024-01-01T00:00:00Z"};
  m.closer.push_back(Peer{random_peer(), {Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value()}, ConnectionType::connected});
  m.providers.push_back(Peer{random_peer(), {}, ConnectionType::not_connected});
  auto back = decode(encode(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  // A peer whose id is no peer id is dropped, and so is an address that does
  // not decode; unknown fields are skipped.
  base::Bytes good_addr = Multiaddr::parse("/ip4/1.2.3.4/tcp/5").value().to_bytes();
  base::Bytes peer_ok = {0x0a, 34};
  auto id = random_peer();
  peer_ok.insert(peer_ok.end(), id.bytes().begin(), id.bytes().end());
  peer_ok.push_back(0x12);
  peer_ok.push_back(static_cast<uint8_t>(good_addr.size()));
  peer_ok.insert(peer_ok.end(), good_addr.begin(), good_addr.end());
  peer_ok.insert(peer_ok.end(), {0x12, 2, 0xff, 0xff, 0x18, 9});  // bad address, unknown connection type
  base::Bytes msg = {0x08, 0x04, 0x42, 4, 0x0a, 2, 0x00, 0x00};     // FIND_NODE, a peer with a bad id
  msg.push_back(0x42);
  msg.push_back(static_cast<uint8_t>(peer_ok.size()));
  msg.insert(msg.end(), peer_ok.begin(), peer_ok.end());
  msg.insert(msg.end(), {0xa0, 0x06, 0x01});  // field 100, skipped
  auto d = decode(msg);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->type, MessageType::find_node);
  ASSERT_EQ(d->closer.size(), 1u);
  EXPECT_EQ(d->closer[0].id, id);
  EXPECT_EQ(d->closer[0].addrs, std::vector<Multiaddr>{Multiaddr::parse("/ip4/1.2.3.4/tcp/5").value()});
  EXPECT_EQ(d->closer[0].connection, ConnectionType::not_connected);

  const std::vector<base::Bytes> bad = {
      {0x08, 0x09},        // unknown message type
      {0x0a, 0x01, 0x00},  // type as a length-delimited field
      {0x12, 0x05, 0x01},  // key longer than the message
      {0x42, 0x02, 0x0a, 0x05},  // peer cut short
  };
  for (const auto& b : bad) EXPECT_FALSE(decode(b)) << base::hex_encode(b);
}

// ---- look-ups against a peer that takes the streams and never answers

namespace asio = boost::asio;

// A DNS server on 127.0.0.1 answering TXT questions from a fixed zone.
class TinyDns {
 public:
  TinyDns() : sock_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyDns() {
    stop_ = true;
    asio::ip::udp::socket s(io_, asio::ip::udp::v4());
    boost::system::error_code ec;
    s.send_to(asio::buffer("", 0), sock_.local_endpoint(), 0, ec);
    thread_.join();
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }
  void txt(const std::string& name, const std::string& text) {
    std::lock_guard lk(mu_);
    zone_.push_back(dns::Record::txt(name, 60, {text}));
  }

 private:
  void serve() {
    std::array<uint8_t, 4096> buf;
    while (!stop_) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || stop_) continue;
      auto q = dns::decode(base::BytesView(buf.data(), n));
      if (!q || q->questions.size() != 1) continue;
      dns::Message r;
      r.id = q->id;
      r.flags = dns::flag::kResponse | dns::flag::kAuthoritative | (q->flags & dns::flag::kRecursionDesired);
      r.questions = q->questions;
      {
        std::lock_guard lk(mu_);
        for (const auto& rec : zone_)
          if (dns::name_equal(rec.name, q->questions[0].name) && rec.type == q->questions[0].type)
            r.answers.push_back(rec);
      }
      if (r.answers.empty()) r.flags |= 3;  // NXDOMAIN
      if (auto out = dns::encode(r)) sock_.send_to(asio::buffer(*out), from, 0, ec);
    }
  }
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  std::mutex mu_;
  std::vector<dns::Record> zone_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Silent {
  std::atomic<int> opened{0}, ended{0};
};

// Reads whatever comes and never answers, until the stream ends.
Task<void> never_answer(std::shared_ptr<Stream> s, std::shared_ptr<Silent> st) {
  std::array<uint8_t, 512> buf;
  while (co_await s->read_some(buf)) {
  }
  ++st->ended;
  s->reset();
}

std::shared_ptr<BasicHost> make_host(bool listen) {
  HostConfig cfg;
  cfg.key = PrivateKey::generate().value();
  if (listen) cfg.listen.push_back(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
  return make_basic_host(std::move(cfg)).value();
}

TEST(Lookup, EndsByItsTimeOutWhenPeersNeverAnswer) {
  auto silent = make_host(true);
  auto st = std::make_shared<Silent>();
  silent->set_stream_handler(std::string(kProtocolId), [st](std::shared_ptr<Stream> s) {
    ++st->opened;
    asio::co_spawn(s->executor(), never_answer(s, st), asio::detached);
  });
  // The bootstrap entry is a /dnsaddr/ name that resolves to the silent peer.
  TinyDns dns;
  std::string pid = "/p2p/" + silent->id().to_string();
  dns.txt("_dnsaddr.silent.test", "dnsaddr=" + silent->listen_addrs()[0].to_string() + pid);

  auto ours = make_host(false);
  Config cfg;
  cfg.bootstrap_peers.push_back(Multiaddr::parse("/dnsaddr/silent.test" + pid).value());
  cfg.resolver.servers = dns.server();
  cfg.query_timeout = 120s;  // far past the look-up's own
  cfg.lookup_timeout = 300ms;
  cfg.refresh_interval = 0ms;
  auto dht = Dht::make(ours, cfg);
  auto bg = base::Context::background();

  // Connected and identified as a DHT server: in the table although its
  // self look-up went unanswered.
  auto err = ours->run_blocking(dht->bootstrap(bg));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(dht->routing_table_peers(), std::vector<PeerId>{silent->id()});
  // We are a client: nothing of ours serves the protocol, so identify does not list it.
  auto protos = ours->protocols();
  EXPECT_EQ(std::find(protos.begin(), protos.end(), std::string(kProtocolId)), protos.end());

  RoutingDiscovery disc(dht);
  std::vector<std::pair<std::string, base::Error>> results;
  results.emplace_back("find_peer", ours->run_blocking(dht->find_peer(bg, random_peer())).error());
  results.emplace_back("get_closest_peers", ours->run_blocking(dht->get_closest_peers(bg, {1, 2, 3})).error());
  results.emplace_back("find_providers", ours->run_blocking(disc.find_peers(bg, "ns", 1)).error());
  results.emplace_back("provide", ours->run_blocking(dht->provide(bg, namespace_cid("ns"))));
  for (const auto& [op, e] : results)
    EXPECT_TRUE(base::is(e, base::errDeadlineExceeded)) << op << ": " << e.message();

  // Every request was asked, and reset when its look-up ended (rather than
  // left to the query time-out); a peer that timed out that way stays.
  EXPECT_GE(st->opened.load(), 5);
  for (int i = 0; i < 200 && st->ended.load() < st->opened.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(st->ended.load(), st->opened.load());
  EXPECT_EQ(dht->routing_table_size(), 1u);

  dht->close();
  (void)ours->close();
  (void)silent->close();
}

// ---- providers handed on while the look-up goes on

// A DHT server of the test's own: each request answered by `answer`; a
// GET_PROVIDERS only once `open` is set (polled on the stream's executor).
struct Server {
  std::shared_ptr<BasicHost> host = make_host(true);
  std::function<Message(const Message&)> answer;
  std::atomic<bool> open{true};
  std::atomic<int> held{0};
};

Task<void> serve_one(std::shared_ptr<Stream> s, Server* srv) {
  auto req = co_await read_message(*s);
  if (!req) {
    s->reset();
    co_return;
  }
  if (req->type == MessageType::get_providers) {
    ++srv->held;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!srv->open) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  Message m = srv->answer(*req);
  if (co_await write_message(*s, m)) {
    s->reset();
    co_return;
  }
  s->close();
}

TEST(Lookup, ProvidersHandedOnAsTheirRepliesCome) {
  Server a, b;
  for (Server* srv : {&a, &b})
    srv->host->set_stream_handler(std::string(kProtocolId), [srv](std::shared_ptr<Stream> s) {
      asio::co_spawn(s->executor(), serve_one(s, srv), asio::detached);
    });
  auto ours = make_host(false);
  const PeerId early = random_peer(), late = random_peer(), bare = random_peer();
  const Multiaddr early_at = Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value();
  const Multiaddr late_at = Multiaddr::parse("/ip4/127.0.0.1/tcp/2").value();
  // a answers at once and names b; b answers later, naming early again, us and late.
  a.answer = [&](const Message& req) {
    Message m;
    m.type = req.type;
    m.key = req.key;
    m.closer = {Peer{b.host->id(), b.host->listen_addrs(), ConnectionType::can_connect}};
    if (req.type == MessageType::get_providers)
      m.providers = {Peer{early, {early_at}, ConnectionType::not_connected}, Peer{bare, {}, ConnectionType::not_connected}};
    return m;
  };
  b.answer = [&](const Message& req) {
    Message m;
    m.type = req.type;
    m.key = req.key;
    if (req.type == MessageType::get_providers)
      m.providers = {Peer{early, {early_at}, ConnectionType::not_connected},
                     Peer{ours->id(), {early_at}, ConnectionType::not_connected},
                     Peer{late, {late_at}, ConnectionType::not_connected}};
    return m;
  };
  b.open = false;

  Config cfg;
  cfg.bootstrap_peers.push_back(a.host->listen_addrs()[0].encapsulate(Multiaddr::parse("/p2p/" + a.host->id().to_string()).value()));
  cfg.refresh_interval = 0ms;
  cfg.query_timeout = 120s;  // b's held answer never times out
  cfg.lookup_timeout = 120s;
  auto dht = Dht::make(ours, cfg);
  auto bg = base::Context::background();
  ASSERT_FALSE(ours->run_blocking(dht->bootstrap(bg)));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerInfo> got;
  std::optional<base::Error> ended;
  RoutingDiscovery disc(dht);
  asio::co_spawn(ours->executor(),
                 disc.find_peers(bg, "ns", 0,
                                 [&](const PeerInfo& p) {
                                   std::lock_guard lk(mu);
                                   got.push_back(p);
                                   cv.notify_all();
                                 }),
                 [&](std::exception_ptr, base::Error e) {
                   std::lock_guard lk(mu);
                   ended = e;
                   cv.notify_all();
                 });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return !got.empty() || ended; }));
    ASSERT_FALSE(ended) << "the look-up ended before anything was handed on";
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, early);
    EXPECT_EQ(got[0].addrs, std::vector<Multiaddr>{early_at});
  }
  // b has the request (or soon will) and holds its answer meanwhile.
  for (int i = 0; i < 6000 && b.held.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(b.held.load(), 1);
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(ended) << "the look-up waits for b";
    EXPECT_EQ(got.size(), 1u);
  }
  b.open = true;
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return ended.has_value(); }));
    EXPECT_FALSE(*ended) << ended->message();
    std::vector<PeerId> ids;
    for (const auto& p : got) ids.push_back(p.id);
    // Each once, never us, never one without addresses.
    EXPECT_EQ(ids, (std::vector<PeerId>{early, late}));
  }
  dht->close();
  (void)ours->close();
  (void)a.host->close();
  (void)b.host->close();
}

}  // namespace
}  // namespace p2p::kad
