#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <set>
#include <thread>

#include "p2p/core/dial_error.h"
#include "p2p/core/errors.h"
#include "p2p/host/basic_host.h"
#include "p2p/identify/identify.h"
#include "p2p/ping/ping.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
constexpr const char* kEcho = "/test/echo/1";

Task<void> serve_echo(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) break;
    if (co_await s->write(base::BytesView(buf.data(), *n))) break;
  }
  (void)co_await s->close_write();
}

std::shared_ptr<BasicHost> make_host(std::chrono::milliseconds dial_timeout = 15000ms,
                                     std::shared_ptr<ConnectionGater> gater = nullptr, int io_lanes = 0) {
  HostConfig cfg;
  cfg.io_threads = io_lanes;
  cfg.gater = std::move(gater);
  cfg.key = *PrivateKey::generate();
  cfg.listen = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  cfg.dial_timeout = dial_timeout;
  auto h = make_basic_host(std::move(cfg));
  EXPECT_TRUE(h.ok()) << h.error().message();
  (*h)->set_stream_handler(kEcho, [](std::shared_ptr<Stream> s) {
    asio::co_spawn(s->executor(), serve_echo(s), asio::detached);
  });
  return *h;
}

PeerInfo info_of(BasicHost& h) { return PeerInfo{h.id(), h.listen_addrs()}; }

Task<base::Error> write_and_close(std::shared_ptr<Stream> s, const base::Bytes& data) {
  if (auto e = co_await s->write(data)) co_return e;
  co_return co_await s->close_write();
}

Task<base::Error> read_into(std::shared_ptr<Stream> s, base::Bytes& got) { co_return co_await read_full(*s, got); }

Task<base::Result<base::Bytes>> echo_on(std::shared_ptr<Stream> s, base::Bytes data) {
  if (s->protocol() != kEcho) co_return base::Error::make("wrong protocol " + s->protocol());
  base::Bytes got(data.size());
  // Write and read at once: the echo side stops reading while its replies wait.
  auto [we, re] = co_await (write_and_close(s, data) && read_into(s, got));
  s->close();
  if (we) co_return we;
  if (re) co_return re;
  co_return got;
}

// Writes data on a new echo stream and reads it all back.
Task<base::Result<base::Bytes>> echo(std::shared_ptr<BasicHost> h, PeerId peer, base::Bytes data) {
  std::vector<std::string> protos{"/nope/1", kEcho};
  auto sr = co_await h->new_stream(base::Context::background(), peer, protos);
  if (!sr) co_return sr.error();
  co_return co_await asio::co_spawn((*sr)->executor(), echo_on(*sr, std::move(data)), asio::use_awaitable);
}

TEST(Host, ConnectIdentifyPingAndEchoBothWays) {
  auto a = make_host(), b = make_host();
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 10s);
  ASSERT_FALSE(a->run_blocking(a->connect(ctx, info_of(*b))));
  cancel();
  auto ca = a->conns_to_peer(b->id());
  ASSERT_EQ(ca.size(), 1u);
  EXPECT_EQ(ca[0]->direction(), Direction::outbound);
  EXPECT_FALSE(a->run_blocking(a->wait_identified(ca[0], std::chrono::steady_clock::now() + 5s)));
  auto protos = a->peerstore().protocols(b->id());
  EXPECT_NE(std::find(protos.begin(), protos.end(), kEcho), protos.end());
  EXPECT_NE(std::find(protos.begin(), protos.end(), std::string(ping::kProtocolId)), protos.end());
  EXPECT_EQ(a->peerstore().agent(b->id()), "tarnel-p2p/0.1.0");

  // The listener side sees the same connection as inbound and identifies us too.
  for (int i = 0; i < 200 && b->peerstore().protocols(a->id()).empty(); ++i) std::this_thread::sleep_for(10ms);
  auto cb = b->conns_to_peer(a->id());
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(cb[0]->direction(), Direction::inbound);
  EXPECT_FALSE(b->peerstore().protocols(a->id()).empty());

  auto rtt = a->run_blocking(a->ping(base::Context::background(), b->id()));
  ASSERT_TRUE(rtt.ok()) << rtt.error().message();

  base::Bytes data(3 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto got = a->run_blocking(echo(a, b->id(), data));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data);
  // Stream bytes are counted per protocol and per peer, exactly.
  auto bw = a->bandwidth().for_protocol(kEcho);
  EXPECT_EQ(bw.total_out, data.size());
  EXPECT_EQ(bw.total_in, data.size());
  EXPECT_GE(a->bandwidth().for_peer(b->id()).total_out, data.size());
  // The other direction reuses the inbound connection.
  auto back = b->run_blocking(echo(b, a->id(), data));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(b->conns_to_peer(a->id()).size(), 1u);

  // A protocol added later reaches the peer by identify push.
  a->set_stream_handler("/test/late/1", [](std::shared_ptr<Stream> s) { s->reset(); });
  bool pushed = false;
  for (int i = 0; i < 200 && !pushed; ++i) {
    auto p = b->peerstore().protocols(a->id());
    pushed = std::find(p.begin(), p.end(), "/test/late/1") != p.end();
    if (!pushed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(pushed);
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

TEST(Host, ConcurrentStreams) {
  auto a = make_host(), b = make_host();
  a->peerstore().add_addrs(b->id(), b->listen_addrs());
  std::vector<std::future<base::Result<base::Bytes>>> fs;
  for (int i = 0; i < 16; ++i)
    fs.push_back(asio::co_spawn(a->executor(), echo(a, b->id(), base::Bytes(100000 + i, static_cast<uint8_t>(i))),
                                asio::use_future));
  for (int i = 0; i < 16; ++i) {
    auto r = fs[i].get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, base::Bytes(100000 + i, static_cast<uint8_t>(i)));
  }
  // Concurrent first streams may race to dial; at most a couple of connections result.
  EXPECT_GE(a->conns_to_peer(b->id()).size(), 1u);
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

// One lane runs everything of a host on one thread (as on a machine of two
// cores): nothing may wait there for work queued behind it. More lanes than
// connections leave some idle.
TEST(Host, OneLaneAndManyLanes) {
  for (int lanes : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << lanes << " lanes");
    auto a = make_host(15000ms, nullptr, lanes), b = make_host(15000ms, nullptr, lanes);
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), 10s);
    ASSERT_FALSE(a->run_blocking(a->connect(ctx, info_of(*b))));
    cancel();
    ASSERT_TRUE(a->run_blocking(a->ping(base::Context::background(), b->id())).ok());
    // Small streams at once, and one large enough for the cipher jobs, both ways.
    std::vector<std::future<base::Result<base::Bytes>>> fs;
    for (int i = 0; i < 8; ++i)
      fs.push_back(asio::co_spawn(a->executor(), echo(a, b->id(), base::Bytes(50000 + i, static_cast<uint8_t>(i))),
                                  asio::use_future));
    base::Bytes big(3 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
    auto back = b->run_blocking(echo(b, a->id(), big));
    for (int i = 0; i < 8; ++i) {
      auto r = fs[i].get();
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, base::Bytes(50000 + i, static_cast<uint8_t>(i)));
    }
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, big);
    EXPECT_FALSE(a->close());
    EXPECT_FALSE(b->close());
  }
}

TEST(Host, DialFailures) {
  auto a = make_host(1500ms), b = make_host();
  // Unsupported protocol.
  a->peerstore().add_addrs(b->id(), b->listen_addrs());
  auto sr = a->run_blocking(a->new_stream(base::Context::background(), b->id(), {"/none/1"}));
  ASSERT_FALSE(sr.ok());
  EXPECT_TRUE(base::is(sr.error(), errProtocolsNotSupported)) << sr.error().message();

  // The wrong peer id at a listener's address.
  auto fresh = [] { return PeerId::from_public_key(PrivateKey::generate()->public_key()); };
  auto other = fresh();
  auto e = a->run_blocking(a->connect(base::Context::background(), PeerInfo{other, b->listen_addrs()}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::is(e, errPeerIdMismatch)) << e.message();

  // Nobody listening.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = silent.local_endpoint().port();
  silent.close();
  e = a->run_blocking(
      a->connect(base::Context::background(),
                 PeerInfo{fresh(), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port))}}));
  EXPECT_TRUE(base::is(e, errConnRefused)) << e.message();

  // A listener that accepts and never speaks: the dial deadline ends it.
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  port = mute.local_endpoint().port();
  auto t0 = std::chrono::steady_clock::now();
  e = a->run_blocking(
      a->connect(base::Context::background(),
                 PeerInfo{fresh(), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port))}}));
  EXPECT_TRUE(base::is(e, errDialTimeout)) << e.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

// connect_at dials exactly the given addresses, all at once, and its failure
// tells each address's cause.
TEST(Host, ConnectAtDialsExactlyTheGivenAddressesAtOnce) {
  // A dial deadline beyond the test's: dialled one after the other, the mute
  // listener would hold the dial until its context ends.
  auto a = make_host(600000ms), b = make_host();
  auto tcp = [](uint16_t port) { return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)); };
  asio::io_context io;
  auto closed_port = [&] {
    asio::ip::tcp::acceptor t(io, {asio::ip::make_address("127.0.0.1"), 0});
    return t.local_endpoint().port();
  };
  auto refused1 = tcp(closed_port()), refused2 = tcp(closed_port());
  // The kernel completes the handshake for its backlog; nobody ever speaks.
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto silent = tcp(mute.local_endpoint().port());
  auto run = [&](PeerInfo pi, bool force = false, std::chrono::milliseconds limit = 60s) {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), limit);
    auto e = a->run_blocking(a->connect_at(ctx, std::move(pi), force));
    cancel();
    return e;
  };

  // The peerstore knows b's listener, yet only the refused ports are dialled.
  a->peerstore().add_addrs(b->id(), b->listen_addrs());
  auto undialable = *Multiaddr::parse("/ip4/127.0.0.1/udp/9");
  auto e = run({b->id(), {refused1, refused2, undialable, refused1}});
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::is(e, errConnRefused)) << e.message();
  EXPECT_TRUE(a->conns_to_peer(b->id()).empty());
  const DialError* d = base::as<DialError>(base::wrap("reconnect", e));
  ASSERT_NE(d, nullptr) << e.message();
  EXPECT_EQ(d->peer, b->id());
  EXPECT_FALSE(d->cause) << d->cause.message();
  EXPECT_EQ(d->skipped, 1u) << "the UDP address; the repeat is no address of its own";
  ASSERT_EQ(d->errors.size(), 2u);
  std::set<std::string> tried;
  for (const auto& x : d->errors) {
    tried.insert(x.addr.to_string());
    EXPECT_TRUE(base::is(x.cause, errConnRefused)) << x.cause.message();
  }
  EXPECT_EQ(tried, (std::set<std::string>{refused1.to_string(), refused2.to_string()}));
  EXPECT_NE(e.message().find("all dials failed\n  * ["), std::string::npos) << e.message();

  // The mute listener first: b's own address still connects at once.
  e = run({b->id(), {silent, b->listen_addrs()[0]}});
  ASSERT_FALSE(e) << e.message();
  ASSERT_EQ(a->conns_to_peer(b->id()).size(), 1u);
  // An existing connection is enough, unless the dial is forced direct.
  EXPECT_FALSE(run({b->id(), {refused1}}));
  EXPECT_TRUE(base::is(run({b->id(), {refused1}}, true), errConnRefused));

  // A context that ends first is the cause of the whole dial.
  auto other = PeerId::from_public_key(PrivateKey::generate()->public_key());
  e = run({other, {silent}}, false, 300ms);
  d = base::as<DialError>(e);
  ASSERT_NE(d, nullptr) << e.message();
  EXPECT_TRUE(base::is(d->cause, base::errDeadlineExceeded)) << e.message();
  EXPECT_EQ(d->errors.size(), 1u);
  // Nothing dialable is an error of its own kind, with a dial error too.
  e = run({other, {undialable}});
  EXPECT_TRUE(base::is(e, errNoAddresses)) << e.message();
  ASSERT_NE(base::as<DialError>(e), nullptr);
  EXPECT_EQ(base::as<DialError>(e)->skipped, 1u);
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

// A peer whose addresses the host has lost is found through the peer routing.
TEST(Host, ConnectAsksThePeerRoutingForAPeerWithoutAddresses) {
  auto a = make_host(), b = make_host();
  struct Routing : PeerRouting {
    PeerInfo answer;
    std::atomic<int> asked{0};
    Task<base::Result<PeerInfo>> find_peer(base::Context, PeerId) override {
      ++asked;
      co_return answer;
    }
  };
  auto e = a->run_blocking(a->connect(base::Context::background(), PeerInfo{b->id(), {}}));
  EXPECT_TRUE(base::is(e, errNoAddresses)) << "no routing: " << e.message();
  auto routing = std::make_shared<Routing>();
  routing->answer = PeerInfo{b->id(), b->listen_addrs()};
  a->set_peer_routing(routing);
  e = a->run_blocking(a->connect(base::Context::background(), PeerInfo{b->id(), {}}));
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(routing->asked.load(), 1);
  EXPECT_EQ(a->connectedness(b->id()), Connectedness::connected);
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

// Refuses at one stage and counts what it was asked.
struct StageGater : ConnectionGater {
  std::string refuse;  // "peer", "accept", "secured-in", "secured-out"
  std::atomic<int> accepts{0}, secured{0};
  bool intercept_peer_dial(const PeerId&) override { return refuse != "peer"; }
  bool intercept_accept(const ConnAddrs&) override {
    ++accepts;
    return refuse != "accept";
  }
  bool intercept_secured(Direction d, const PeerId&, const ConnAddrs&) override {
    ++secured;
    return refuse != (d == Direction::inbound ? "secured-in" : "secured-out");
  }
};

TEST(Host, GaterRefusesAtEachStage) {
  struct Case {
    std::string stage;
    bool dialer_side;  // whose gater refuses
  };
  for (const Case& c : {Case{"peer", true}, Case{"secured-out", true}, Case{"accept", false},
                        Case{"secured-in", false}}) {
    SCOPED_TRACE(c.stage);
    auto ga = std::make_shared<StageGater>(), gb = std::make_shared<StageGater>();
    (c.dialer_side ? ga : gb)->refuse = c.stage;
    auto a = make_host(3000ms, ga), b = make_host(3000ms, gb);
    auto e = a->run_blocking(a->connect(base::Context::background(), info_of(*b)));
    EXPECT_TRUE(e) << "dial should fail";
    if (c.stage == "peer") {
      EXPECT_TRUE(base::is(e, errGaterDisallowed)) << e.message();
      EXPECT_EQ(gb->accepts.load(), 0) << "a refused dial opens no socket";
    }
    if (c.stage == "secured-in") {
      EXPECT_EQ(gb->secured.load(), 1) << "refused after the handshake";
    }
    for (int i = 0; i < 100 && !b->conns().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(a->conns().empty());
    EXPECT_TRUE(b->conns().empty());
    EXPECT_FALSE(a->close());
    EXPECT_FALSE(b->close());
  }
}

TEST(Host, NotifieesSeeConnectAndDisconnectInOrder) {
  struct Recorder : Notifiee {
    BasicHost* host = nullptr;
    std::mutex mu;
    std::vector<std::string> events;
    void listen(const Multiaddr&) override { add("listen"); }
    void connected(const std::shared_ptr<Conn>& c) override {
      add("connected in-list=" + std::to_string(host->conns_to_peer(c->remote_peer()).size()));
    }
    void disconnected(const std::shared_ptr<Conn>& c) override {
      add("disconnected in-list=" + std::to_string(host->conns_to_peer(c->remote_peer()).size()));
    }
    void add(std::string e) {
      std::lock_guard lk(mu);
      events.push_back(std::move(e));
    }
  };
  auto a = make_host(), b = make_host();
  auto rec = std::make_shared<Recorder>();
  rec->host = a.get();
  a->add_notifiee(rec);
  ASSERT_FALSE(a->run_blocking(a->connect(base::Context::background(), info_of(*b))));
  EXPECT_EQ(a->connectedness(b->id()), Connectedness::connected);
  a->close_peer(b->id());
  for (int i = 0; i < 200 && a->connectedness(b->id()) != Connectedness::not_connected; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(a->connectedness(b->id()), Connectedness::not_connected);
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(rec->events, (std::vector<std::string>{"listen", "connected in-list=1", "disconnected in-list=0"}));
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

TEST(Host, ResourceLimitsRefuseConnectionsAndStreams) {
  Limits lim = scaled_default_limits(int64_t{1} << 30, 1024);
  lim.peer_default.conns = lim.peer_default.conns_outbound = 1;
  lim.peer_default.streams = 3;
  lim.peer_default.streams_outbound = 2;
  HostConfig cfg;
  cfg.key = *PrivateKey::generate();
  cfg.rcmgr = std::make_shared<ResourceManager>(lim);
  auto a = *make_basic_host(std::move(cfg));
  auto b = make_host();
  ASSERT_FALSE(a->run_blocking(a->connect(base::Context::background(), info_of(*b))));
  // A second, forced connection to the same peer is beyond its limit.
  auto e = a->run_blocking(a->connect(base::Context::background(), info_of(*b), true));
  EXPECT_TRUE(base::is(e, errResourceLimitExceeded)) << e.message();
  // Two outbound echo streams fill the peer's allowance (identify runs inbound or unscoped).
  std::vector<std::string> protos{kEcho};
  auto s1 = a->run_blocking(a->new_stream(base::Context::background(), b->id(), protos));
  auto s2 = a->run_blocking(a->new_stream(base::Context::background(), b->id(), protos));
  ASSERT_TRUE(s1.ok() && s2.ok());
  auto s3 = a->run_blocking(a->new_stream(base::Context::background(), b->id(), protos));
  EXPECT_TRUE(base::is(s3.error(), errResourceLimitExceeded)) << s3.error().message();
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

// Connections still in their handshake hold every inbound slot (silent
// sockets, as a crowd of dialling strangers would): a paired peer's dial is
// held until one of them gives its slot back, never refused at accept.
TEST(Host, InboundDialWaitsForASlotInsteadOfBeingRefused) {
  auto friend_host = make_host();
  Limits lim = scaled_default_limits(int64_t{1} << 30, 1024);
  lim.system.conns_inbound = 2;
  auto rcmgr = std::make_shared<ResourceManager>(lim);
  rcmgr->set_inbound_reserve({1, [id = friend_host->id()](const PeerId& p) { return p == id; }});
  HostConfig cfg;
  cfg.key = *PrivateKey::generate();
  cfg.listen = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  cfg.rcmgr = rcmgr;
  cfg.negotiation_timeout = 1000ms;  // how long a silent socket keeps its slot
  auto b = *make_basic_host(std::move(cfg));
  auto addr = b->listen_addrs().at(0).to_string();
  auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind('/') + 1)));

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 2; ++i) {
    silent.emplace_back(io);
    silent.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  for (int i = 0; i < 200 && rcmgr->system_stat().conns_inbound < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rcmgr->system_stat().conns_inbound, 2) << "the silent sockets hold both slots";

  auto e = friend_host->run_blocking(friend_host->connect(base::Context::background(), info_of(*b)));
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(friend_host->connectedness(b->id()), Connectedness::connected);
  EXPECT_FALSE(friend_host->close());
  EXPECT_FALSE(b->close());
}

TEST(Host, QuicAndTcpToOnePeerSideBySide) {
  auto quic_host = [] {
    HostConfig cfg;
    cfg.key = *PrivateKey::generate();
    cfg.listen = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"), *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")};
    auto h = *make_basic_host(std::move(cfg));
    h->set_stream_handler(kEcho, [](std::shared_ptr<Stream> s) {
      asio::co_spawn(s->executor(), serve_echo(s), asio::detached);
    });
    return h;
  };
  auto a = quic_host(), b = quic_host();
  std::vector<Multiaddr> tcp_addrs, quic_addrs;
  for (const auto& m : b->listen_addrs()) (m.has(Proto::quic_v1) ? quic_addrs : tcp_addrs).push_back(m);
  ASSERT_EQ(quic_addrs.size(), 1u);
  ASSERT_EQ(tcp_addrs.size(), 1u);

  // Over QUIC only: identify, then an echo.
  auto e = a->run_blocking(a->connect(base::Context::background(), PeerInfo{b->id(), quic_addrs}));
  ASSERT_FALSE(e) << e.message();
  auto conns = a->conns_to_peer(b->id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0]->remote_addr().has(Proto::quic_v1));
  EXPECT_EQ(conns[0]->security(), "");
  EXPECT_FALSE(a->run_blocking(a->wait_identified(conns[0], std::chrono::steady_clock::now() + 5s)));
  base::Bytes data(2 << 20, 0x5a);
  auto got = a->run_blocking(echo(a, b->id(), data));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data);

  // A TCP connection beside it, to the same peer.
  e = a->run_blocking(a->connect(base::Context::background(), PeerInfo{b->id(), tcp_addrs}, true));
  ASSERT_FALSE(e) << e.message();
  conns = a->conns_to_peer(b->id());
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_NE(conns[0]->remote_addr().has(Proto::quic_v1), conns[1]->remote_addr().has(Proto::quic_v1));
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

TEST(Host, ListenFailureFailsConstruction) {
  auto a = make_host();
  for (const auto& addr : {a->listen_addrs()[0], *Multiaddr::parse("/ip4/127.0.0.1/udp/0")}) {
    SCOPED_TRACE(addr.to_string());
    HostConfig cfg;
    cfg.key = *PrivateKey::generate();
    cfg.listen = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"), addr};
    auto h = make_basic_host(std::move(cfg));
    if (addr == a->listen_addrs()[0]) {
      // The port is taken: the error names the address, and the listener
      // already bound is let go.
      ASSERT_FALSE(h.ok());
      EXPECT_NE(h.error().message().find("listen on " + addr.to_string()), std::string::npos) << h.error().message();
    } else {
      // An address no transport listens on is passed over.
      ASSERT_TRUE(h.ok()) << h.error().message();
      EXPECT_EQ((*h)->listen_addrs().size(), 1u);
      EXPECT_FALSE((*h)->close());
    }
  }
  EXPECT_FALSE(a->close());
}

TEST(Host, IdentifyMessageRoundTrip) {
  identify::Message m;
  m.public_key = PrivateKey::generate()->public_key().marshal();
  m.listen_addrs = {*Multiaddr::parse("/ip4/1.2.3.4/tcp/5"), *Multiaddr::parse("/ip6/::1/udp/7/quic-v1")};
  m.protocols = {"/a/1", "/b/2"};
  m.observed_addr = *Multiaddr::parse("/ip4/9.9.9.9/tcp/1");
  m.protocol_version = "ipfs/0.1.0";
  m.agent_version = "x";
  auto d = identify::decode(identify::encode(m));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->listen_addrs, m.listen_addrs);
  EXPECT_EQ(d->protocols, m.protocols);
  EXPECT_EQ(d->observed_addr, m.observed_addr);
  EXPECT_EQ(d->agent_version, "x");
  // A truncated message is an error, not a crash.
  auto enc = identify::encode(m);
  EXPECT_FALSE(identify::decode(base::BytesView(enc.data(), enc.size() - 2)).ok());
}

}  // namespace
}  // namespace p2p
