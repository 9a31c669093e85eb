/*
 * Builds the host as HostImpl, which wires transports, dialer, stream negotiator, identify,
 * address watch, relay client and hole punching around one HostEnv and one I/O pool. The members
 * are declared in dependency order, so each is constructed after the members it refers to and
 * destroyed before them. make_basic_host constructs the host and then calls start(), which binds
 * the listen addresses, registers the built-in protocol handlers and starts the pool and the
 * services. Connections come in through the upgrader's callback into add_conn and leave through
 * the muxer's close callback into remove_conn. close() tears things down in a fixed order and does
 * its work only once, guarded by closed_.
 */
#include "p2p/host/basic_host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "os/os.h"
#include "p2p/core/errors.h"
#include "p2p/host/addr_watch.h"
#include "p2p/host/conn_table.h"
#include "p2p/host/dialer.h"
#include "p2p/host/hole_punching.h"
#include "p2p/host/host_env.h"
#include "p2p/host/identify_service.h"
#include "p2p/host/io_pool.h"
#include "p2p/host/quic_transport.h"
#include "p2p/host/relay_client.h"
#include "p2p/host/stream_negotiator.h"
#include "p2p/host/tcp_transport.h"
#include "p2p/host/upgrader.h"
#include "p2p/identify/identify.h"
#include "p2p/ping/ping.h"
#include "p2p/quic/quic.h"
#include "p2p/relay/circuit.h"
#include "p2p/transport/tcp.h"

namespace p2p::host {
namespace {

using base::Error;
using base::Result;

// How long close() lets the connections send their closing frames.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);

// Protocol lists of the host's own protocols. (Named, because GCC 12
// mishandles braced lists inside co_await expressions.)
const std::vector<std::string> kPingProtos{std::string(p2p::ping::kProtocolId)};

// Handlers and muxer callbacks hold weak references obtained through enable_shared_from_this, so a
// callback that fires after the host is gone does nothing.
class HostImpl final : public BasicHost, public std::enable_shared_from_this<HostImpl> {
 public:
  // ps_ uses the configured clock, or the system clock if none is set. A bandwidth counter is
  // created only when the config does not supply one.
  explicit HostImpl(HostConfig cfg)
      : cfg_(std::move(cfg)),
        id_(PeerId::from_public_key(cfg_.key.public_key())),
        ps_(cfg_.clock ? cfg_.clock : base::system_clock()) {
    if (!cfg_.bandwidth) cfg_.bandwidth = std::make_shared<BandwidthCounter>(env_.clock());
    if (cfg_.hole_punching) cfg_.tcp_reuse_port = true;
    // The relay client is handed to the dialer only when it is enabled in the config.
    if (cfg_.relay_client) dialer_.set_circuit_dialer(&relay_);
  }

  ~HostImpl() override { (void)close(); }

  Error start() {
    // For each listen address, a QUIC endpoint is tried first and then TCP. An address that is
    // neither is skipped silently, and the first failure to bind aborts start().
    for (const auto& a : cfg_.listen) {
      auto uep = quic::to_endpoint(a);
      auto tep = uep ? std::nullopt : tcp::to_endpoint(a);
      if (!uep && !tep) continue;
      auto bound = uep ? quic_.listen(*uep) : tcp_.listen(*tep);
      if (!bound) return base::wrap("listen on " + a.to_string(), bound.error());
      // The stored value is what the transport's listen returns, not the configured address.
      listen_addrs_.push_back(std::move(*bound));
    }
    // The identify handlers capture only a weak pointer, so a stream that arrives while the host
    // is going away is dropped. The ping handler needs nothing from the host.
    set_stream_handler(std::string(identify::kProtocolId), [w = weak()](std::shared_ptr<Stream> s) {
      if (auto h = w.lock()) asio::co_spawn(s->executor(), h->identify_.serve(s), asio::detached);
    });
    set_stream_handler(std::string(identify::kPushProtocolId), [w = weak()](std::shared_ptr<Stream> s) {
      if (auto h = w.lock()) asio::co_spawn(s->executor(), h->identify_.serve_push(s), asio::detached);
    });
    set_stream_handler(std::string(p2p::ping::kProtocolId), [](std::shared_ptr<Stream> s) {
      asio::co_spawn(s->executor(), p2p::ping::serve(s), asio::detached);
    });
    if (cfg_.relay_client) {
      set_stream_handler(std::string(relay::kStopProtocol), [w = weak()](std::shared_ptr<Stream> s) {
        if (auto h = w.lock()) asio::co_spawn(s->executor(), h->relay_.serve_stop(s), asio::detached);
      });
    }
    // The DCUtR handler is registered only when a hole-punching service exists, and it keeps that
    // service alive through its capture.
    if (auto hp = holes_.service()) {
      set_stream_handler(std::string(relay::kDcutrProtocol), [hp](std::shared_ptr<Stream> s) {
        hp->handle_stream(std::move(s));
      });
    }
    // housekeeping is spawned on a strand before the pool starts, and the services start after it.
    // By the header of AddrWatch, its start needs the pool already running.
    tcp_.start();
    asio::co_spawn(asio::make_strand(pool_.context()), housekeeping(), asio::detached);
    pool_.start();
    identify_.start();
    addr_watch_.start(cfg_.watch_interfaces);
    relay_.start();
    return Error();
  }

  // Host
  const PeerId& id() const override { return id_; }
  const PrivateKey& key() const override { return cfg_.key; }
  std::vector<Multiaddr> listen_addrs() const override { return listen_addrs_; }
  std::vector<Multiaddr> interface_listen_addrs() const override {
    std::vector<Multiaddr> out;
    auto ifs = os::interface_addresses();
    for (const auto& la : listen_addrs_) {
      if (!is_unspecified_addr(la)) {
        out.push_back(la);
        continue;
      }
      // The family of the listen address comes from its first component.
      bool v4 = la.components()[0].proto == Proto::ip4;
      if (!ifs) continue;
      for (const auto& ia : *ifs) {
        bool is_v6 = ia.family == os::IfaceAddr::kIPv6;
        // Link-local IPv6 needs a zone to be dialled; it is not advertised.
        if (!ia.is_up || is_v6 == v4 || ia.scope_id != 0) continue;
        auto ip = Multiaddr::parse((is_v6 ? "/ip6/" : "/ip4/") + ia.address);
        if (!ip) continue;
        std::vector<Component> c = ip->components();
        for (size_t i = 1; i < la.components().size(); ++i) c.push_back(la.components()[i]);
        Multiaddr m(std::move(c));
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
      }
    }
    return out;
  }

  // The relay addresses are appended, and then the address factory, if set, gets the final say and
  // may add or drop addresses.
  std::vector<Multiaddr> addrs() const override {
    auto a = interface_listen_addrs();
    auto ra = relay_.relay_addrs();
    a.insert(a.end(), ra.begin(), ra.end());
    if (cfg_.addrs_factory) return cfg_.addrs_factory(std::move(a));
    return a;
  }

  std::vector<Multiaddr> relay_addrs() const override { return relay_.relay_addrs(); }

  std::vector<Multiaddr> observed_addrs(size_t min_observers) const override {
    return identify_.observed().list(min_observers);
  }

  // The check runs on the calling thread, and AddrWatch requires that this is not an I/O thread of
  // the host.
  void refresh_addrs() override { addr_watch_.check(); }

  std::shared_ptr<relay::HolePunchService> hole_punching() override { return holes_.service(); }

  Peerstore& peerstore() override { return ps_; }
  EventBus& event_bus() override { return bus_; }
  BandwidthCounter& bandwidth() override { return *cfg_.bandwidth; }
  ConnManager* conn_manager() override { return cfg_.connmgr.get(); }
  ResourceManager* resource_manager() override { return cfg_.rcmgr.get(); }
  bool is_closed() const override { return closed_; }
  base::Context stopped() const override { return pool_.stopped(); }

  // A new notifiee is told at once about the listen addresses that already exist.
  void add_notifiee(std::shared_ptr<Notifiee> n) override {
    conns_.add_notifiee(n);
    for (const auto& a : listen_addrs_) n->listen(a);
  }
  void remove_notifiee(const std::shared_ptr<Notifiee>& n) override { conns_.remove_notifiee(n); }
  Connectedness connectedness(const PeerId& p) const override { return conns_.connectedness(p); }
  Executor executor() override { return pool_.context().get_executor(); }

  void set_stream_handler(const std::string& proto, StreamHandler h) override {
    streams_.set_handler(proto, std::move(h));
    // Every change to the handlers triggers an identify push, so connected peers learn the new
    // protocol list.
    identify_.push_all();
  }
  void remove_stream_handler(const std::string& proto) override {
    streams_.remove_handler(proto);
    identify_.push_all();
  }
  std::vector<std::string> protocols() const override { return streams_.protocols(); }

  std::vector<std::shared_ptr<Conn>> conns_to_peer(const PeerId& p) const override { return conns_.to_peer(p); }
  std::vector<std::shared_ptr<Conn>> conns() const override {
    auto all = conns_.all();
    return std::vector<std::shared_ptr<Conn>>(all.begin(), all.end());
  }
  std::vector<PeerId> peers() const override { return conns_.peers(); }
  void close_peer(const PeerId& p) override {
    for (auto& c : conns_to_peer(p)) c->close();
  }

  // Dialling oneself is rejected. Given addresses are stored with the temporary TTL, and an
  // existing connection, limited or not, is enough unless force_direct is set.
  Task<Error> connect(base::Context ctx, PeerInfo pi, bool force_direct) override {
    if (pi.id == id_) co_return Error::make("dial to self attempted");
    if (!pi.addrs.empty()) ps_.add_addrs(pi.id, pi.addrs, kTempAddrTTL);
    if (!force_direct && conns_.best(pi.id, true)) co_return Error();
    auto r = co_await dialer_.dial_peer(ctx, pi.id, pi.addrs, DialOpts{force_direct});
    // Success and every error other than errNoAddresses return here. Only a peer with no known
    // address falls through to peer routing.
    if (r || !base::is(r.error(), errNoAddresses)) co_return r.error();
    // No address known: ask the peer routing, then dial what it found.
    std::shared_ptr<PeerRouting> routing;
    {
      std::lock_guard lk(routing_mu_);
      // Copying the weak pointer into a shared_ptr under the lock keeps the routing alive across
      // the await below.
      routing = routing_.lock();
    }
    if (!routing) co_return r.error();
    auto found = co_await routing->find_peer(ctx, pi.id);
    if (!found || found->addrs.empty()) co_return r.error();
    ps_.add_addrs(pi.id, found->addrs, kTempAddrTTL);
    auto again = co_await dialer_.dial_peer(ctx, pi.id, found->addrs, DialOpts{force_direct});
    co_return again.error();
  }

  // Unlike connect, this dials only the given addresses and neither stores them nor asks peer
  // routing.
  Task<Error> connect_at(base::Context ctx, PeerInfo pi, bool force_direct) override {
    if (pi.id == id_) co_return Error::make("dial to self attempted");
    if (!force_direct && conns_.best(pi.id, true)) co_return Error();
    auto r = co_await dialer_.dial_at(ctx, pi.id, pi.addrs, DialOpts{force_direct});
    co_return r.error();
  }

  void set_peer_routing(std::weak_ptr<PeerRouting> r) override {
    std::lock_guard lk(routing_mu_);
    routing_ = std::move(r);
  }

  Task<Result<std::shared_ptr<Stream>>> new_stream(base::Context ctx, PeerId peer, std::vector<std::string> protos,
                                                   NewStreamOptions opts) override {
    if (closed_) co_return errHostClosed;
    std::shared_ptr<ConnImpl> c;
    if (!opts.force_direct) {
      // force_direct skips existing connections entirely and always dials.
      c = conns_.best(peer, opts.allow_limited);
      // Only limited connections: the opener has to allow them.
      if (!c && conns_.best(peer, true)) co_return errLimitedConn;
    }
    if (!c) {
      auto r = co_await dialer_.dial_peer(ctx, peer, {}, DialOpts{opts.force_direct});
      if (!r) co_return r.error();
      c = *r;
      // The dialled connection may itself be limited, so allow_limited is checked again here.
      if (c->limited() && !opts.allow_limited) co_return errLimitedConn;
    }
    auto deadline = bounded_deadline(cfg_.negotiation_timeout, ctx);
    // Negotiation runs on the connection's own executor, and this coroutine waits for its result.
    co_return co_await asio::co_spawn(c->executor(), streams_.open(c, std::move(protos), deadline), asio::use_awaitable);
  }

  Task<Result<std::shared_ptr<Stream>>> new_stream_on(std::shared_ptr<Conn> conn,
                                                      std::vector<std::string> protos) override {
    if (closed_) co_return errHostClosed;
    // The cast assumes the connection was made by this host.
    auto c = std::static_pointer_cast<ConnImpl>(conn);
    // Unlike new_stream, the deadline here is the negotiation timeout alone, since there is no
    // context.
    auto deadline = SteadyClock::now() + cfg_.negotiation_timeout;
    co_return co_await asio::co_spawn(c->executor(), streams_.open(c, std::move(protos), deadline), asio::use_awaitable);
  }

  Task<Error> wait_identified(std::shared_ptr<Conn> conn, base::SteadyTime deadline) override {
    auto c = std::static_pointer_cast<ConnImpl>(conn);
    co_return co_await asio::co_spawn(c->executor(), IdentifyService::wait_identified(c, deadline),
                                      asio::use_awaitable);
  }

  Task<Result<std::chrono::nanoseconds>> ping(base::Context ctx, PeerId peer) override {
    auto s = co_await new_stream(ctx, peer, kPingProtos, NewStreamOptions{});
    if (!s) co_return s.error();
    auto rtt = co_await asio::co_spawn((*s)->executor(), ping_on(*s), asio::use_awaitable);
    // Latency is recorded only when the round trip succeeds.
    if (rtt) ps_.record_latency(peer, *rtt);
    co_return rtt;
  }

  static Task<Result<std::chrono::nanoseconds>> ping_on(std::shared_ptr<Stream> stream) {
    // The read deadline keeps a silent peer from holding the stream open forever.
    stream->set_read_deadline(SteadyClock::now() + std::chrono::seconds(30));
    auto r = co_await p2p::ping::round_trip(*stream);
    stream->close();
    co_return r;
  }

  bool on_io_thread() const { return pool_.on_io_thread(); }

  Error close() override {
    // exchange lets only the first caller do the work, so repeated or concurrent calls, including
    // the one from the destructor, return at once.
    if (closed_.exchange(true)) return Error();
    // The relay finder blocks on the pool: stop it while the pool runs; it
    // publishes through the address watch, which goes after it.
    relay_.close();
    addr_watch_.close();
    identify_.close();
    holes_.close();
    // (A host whose start failed has no pool to close them on: they close as
    // they are dropped.)
    if (pool_.running()) tcp_.close();
    // Notifiees hear that every listen address has closed before the connections go.
    for (const auto& n : conns_.notifiees())
      for (const auto& a : listen_addrs_) n->listen_close(a);
    // Relayed connections first: they ride on the others.
    for (auto& c : conns_.all())
      if (c->relayed()) c->close();
    for (auto& c : conns_.all()) c->close();
    quic_.close();
    // The connections have a moment to send their closing frames: each one
    // leaves the table when its muxer has closed.
    (void)conns_.wait_empty_until(SteadyClock::now() + kCloseGrace);
    // Closed from a handler of its own, that thread ends when the handler returns.
    pool_.stop();
    // Once the pool has stopped, nothing else touches the table or the transports, so they can be
    // emptied.
    conns_.clear();
    tcp_.clear();
    quic_.clear();
    return Error();
  }

 private:
  std::weak_ptr<HostImpl> weak() { return weak_from_this(); }

  // On the connection's strand.
  void add_conn(std::shared_ptr<ConnImpl> c) {
    // A connection that finishes upgrading after close is shut down without ever being added.
    if (closed_) {
      c->mux()->close();
      return;
    }
    auto ns = conns_.add(c);
    ps_.set_public_key(c->remote_peer(), c->remote_public_key());
    // Addresses of the peer held with the recently connected TTL or the temporary TTL are both
    // raised to the connected TTL.
    ps_.update_addrs(c->remote_peer(), kRecentlyConnectedAddrTTL, kConnectedAddrTTL);
    ps_.update_addrs(c->remote_peer(), kTempAddrTTL, kConnectedAddrTTL);
    if (cfg_.connmgr) {
      cfg_.connmgr->on_connected(conn_info_of(c));
      // The connection manager may trim as soon as each new connection is added.
      cfg_.connmgr->maybe_trim();
    }
    for (const auto& n : ns) n->connected(c);
    holes_.on_connected(c);
    // The muxer's callbacks hold weak references to host and connection, so the muxer does not
    // keep either alive. An inbound stream arriving after either is gone is reset.
    std::weak_ptr<HostImpl> w = weak();
    std::weak_ptr<ConnImpl> wc = c;
    c->mux()->start(
        [w, wc](std::shared_ptr<MuxedStream> s) {
          auto h = w.lock();
          auto conn = wc.lock();
          if (!h || !conn) return s->reset();
          asio::co_spawn(s->executor(), h->streams_.serve_inbound(conn, s), asio::detached);
        },
        [w, wc](Error) {
          auto h = w.lock();
          auto conn = wc.lock();
          if (h && conn) h->remove_conn(conn);
        });
    // Identify runs on the connection's executor for every connection that is added.
    asio::co_spawn(c->executor(), identify_.identify_conn(c), asio::detached);
  }

  void remove_conn(const std::shared_ptr<ConnImpl>& c) {
    c->mark_closed();
    // Notifying the identified signal wakes any wait_identified waiter, which would otherwise wait
    // until its deadline.
    c->identified_sig().notify();
    auto removed = conns_.remove(c);
    // remove returns nothing for a connection that is already gone, so a second call stops here.
    if (!removed) return;
    c->scope.reset();
    if (cfg_.connmgr) cfg_.connmgr->on_disconnected(c->id());
    // When the last connection to a peer goes, the peer's addresses fall back to the recently
    // connected TTL.
    if (removed->last) ps_.update_addrs(c->remote_peer(), kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
    // The relay client is told only when the last direct connection to the peer is lost.
    if (!c->relayed() && !conns_.direct(c->remote_peer())) relay_.direct_conns_lost(c->remote_peer());
    for (const auto& n : removed->notifiees) n->disconnected(c);
  }

  // Ticks the bandwidth rates each second, trims connections every 10 s and
  // drops expired addresses every minute.
  Task<void> housekeeping() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // n counts seconds, so n % 10 and n % 60 give the 10 s and one-minute periods. closed_ is
    // checked both before and after each wait.
    for (int n = 1; !closed_; ++n) {
      t.expires_after(std::chrono::seconds(1));
      // redirect_error keeps a cancelled timer from throwing, and the closed_ checks end the loop
      // instead.
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) break;
      cfg_.bandwidth->tick();
      if (cfg_.connmgr && n % 10 == 0) cfg_.connmgr->maybe_trim();
      if (n % 60 == 0) ps_.gc();
    }
  }

  HostConfig cfg_;
  PeerId id_;
  // The pool reads cfg_.io_threads, which is valid because cfg_ is declared, and so initialised,
  // first.
  IoPool pool_{cfg_.io_threads};
  std::vector<Multiaddr> listen_addrs_;
  Peerstore ps_;
  EventBus bus_;
  ConnTable conns_;
  std::atomic<bool> closed_{false};
  HostEnv env_{cfg_, id_, pool_.context(), pool_, ps_, closed_};
  StreamNegotiator streams_{env_};
  Upgrader upgrader_{env_, [this](const std::shared_ptr<ConnImpl>& c) { add_conn(c); }};
  TcpTransport tcp_{env_, upgrader_};
  QuicTransport quic_{env_, upgrader_};
  Dialer dialer_{env_, tcp_, quic_};
  IdentifyService identify_{env_, *this, conns_};
  // addr_watch_ follows identify_ because it holds a reference to it, and relay_ follows
  // addr_watch_ for the same reason.
  AddrWatch addr_watch_{*this, bus_, identify_, cfg_.on_interfaces_changed};
  RelayClient relay_{env_, *this, conns_, dialer_, streams_, upgrader_, identify_, addr_watch_};
  HolePunching holes_{env_, *this, conns_, dialer_};
  std::mutex routing_mu_;  // guards routing_
  std::weak_ptr<PeerRouting> routing_;
};

}  // namespace
}  // namespace p2p::host

namespace p2p {

base::Result<std::shared_ptr<BasicHost>> make_basic_host(HostConfig cfg) {
  using host::HostImpl;
  // Coroutines of the host hold it by plain pointer: they run only while its
  // threads do, and close() joins those. So the host must never be destroyed
  // on one of them; a last reference dropped there hands it to a thread of
  // its own.
  std::shared_ptr<HostImpl> h(new HostImpl(std::move(cfg)), [](HostImpl* p) {
    if (p->on_io_thread()) {
      std::thread([p] { delete p; }).detach();
    } else {
      delete p;
    }
  });
  // A failed start is closed before h goes out of scope, so the deleter runs on the caller's
  // thread rather than an I/O thread.
  if (auto e = h->start()) {
    (void)h->close();
    return e;
  }
  return std::shared_ptr<BasicHost>(h);
}

}  // namespace p2p
