#include "p2p/host/relay_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include "p2p/core/errors.h"
#include "p2p/relay/circuit.h"

namespace p2p::host {

using base::Error;
using base::Result;

namespace {
// (Named, because GCC 12 mishandles braced lists inside co_await expressions.)
const std::vector<std::string> kHopProtos{std::string(relay::kHopProtocol)};
// Bound of a reservation: the dial to the relay and the exchange.
constexpr auto kReserveTimeout = std::chrono::seconds(20);
// Bound of the stop exchange.
constexpr auto kStopTimeout = std::chrono::minutes(1);

// A relay stream carrying a relayed connection, as the raw transport of its
// upgrade. Closing it resets the stream, so the relay lets go at once.
class RelayedRaw final : public ByteStream {
 public:
  explicit RelayedRaw(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  ~RelayedRaw() override { close(); }
  Executor executor() const override { return s_->executor(); }
  Task<Result<size_t>> read_some(base::MutBytesView b) override { return s_->read_some(b); }
  Task<Error> write(base::BytesView b) override { return s_->write(b); }
  void close() override {
    if (closed_) return;
    closed_ = true;
    s_->reset();
  }

 private:
  std::shared_ptr<Stream> s_;
  bool closed_ = false;
};
}  // namespace

RelayClient::RelayClient(const HostEnv& env, BasicHost& host, ConnTable& conns, Dialer& dialer,
                         StreamNegotiator& streams, Upgrader& upgrader, IdentifyService& identify, AddrWatch& addrs)
    : env_(env),
      host_(host),
      conns_(conns),
      dialer_(dialer),
      streams_(streams),
      upgrader_(upgrader),
      identify_(identify),
      addr_watch_(addrs) {
  if (!env_.cfg.auto_relay) return;
  relay::RelayFinderHost& self = *this;
  finder_ = std::make_unique<relay::RelayFinder>(*env_.cfg.auto_relay, self, env_.clock());
}

RelayClient::~RelayClient() { close(); }

void RelayClient::start() {
  if (!finder_) return;
  relay_emitter_ = host_.event_bus().emitter<EvtAutoRelayAddrsUpdated>(true);
  finder_->start();
}

void RelayClient::close() {
  if (finder_) finder_->close();
}

void RelayClient::direct_conns_lost(const PeerId& p) {
  // A relay we lost all connections to took its reservation with it.
  if (finder_) finder_->relay_disconnected(p);
}

std::vector<Multiaddr> RelayClient::relay_addrs() const {
  std::lock_guard lk(mu_);
  return relay_addrs_;
}

Task<Result<std::shared_ptr<ConnImpl>>> RelayClient::dial_circuit(base::Context ctx, PeerId peer, Multiaddr addr) {
  auto ca = relay::parse_circuit(addr, peer);
  if (!ca) co_return ca.error();
  const PeerId rid = ca->relay.id;
  if (rid == peer || rid == env_.id)
    co_return Error::make("relay address through the peer itself: " + addr.to_string());
  auto rc = conns_.direct(rid);
  if (!rc) {
    auto r = co_await dialer_.dial_peer(ctx, rid, ca->relay.addrs, DialOpts{true});
    if (!r) co_return base::wrap("error dialing relay " + rid.to_string(), r.error());
    rc = *r;
  }
  auto deadline = bounded_deadline(env_.cfg.dial_timeout, ctx);
  std::optional<ConnScope> scope;
  if (env_.cfg.rcmgr) {
    auto sc = env_.cfg.rcmgr->open_connection(Direction::outbound, false, peer);
    if (!sc) co_return sc.error();
    scope = std::move(*sc);
  }
  auto s = co_await asio::co_spawn(rc->executor(), streams_.open(rc, kHopProtos, deadline), asio::use_awaitable);
  if (!s) co_return base::wrap("error opening hop stream to relay", s.error());
  co_return co_await asio::co_spawn(rc->executor(), circuit_connect_on(*s, rc, peer, std::move(scope), deadline, ctx),
                                    asio::use_awaitable);
}

// On the relay connection's strand.
Task<Result<std::shared_ptr<ConnImpl>>> RelayClient::circuit_connect_on(std::shared_ptr<Stream> s,
                                                                        std::shared_ptr<ConnImpl> rc, PeerId peer,
                                                                        std::optional<ConnScope> scope,
                                                                        base::SteadyTime deadline, base::Context ctx) {
  s->set_read_deadline(deadline);
  s->set_write_deadline(deadline);
  auto limit = co_await relay::connect(*s, peer);
  if (!limit) {
    s->reset();
    co_return limit.error();
  }
  s->set_read_deadline(base::SteadyTime::max());
  s->set_write_deadline(base::SteadyTime::max());
  UpgradeArgs a;
  a.dir = Direction::outbound;
  a.client = true;
  a.expected = peer;
  a.local = rc->local_addr();
  a.remote = relay::circuit_addr(rc->remote_addr(), rc->remote_peer());
  a.scope = std::move(scope);
  a.limited = limit->has_value();
  co_return co_await upgrader_.upgrade(std::make_unique<RelayedRaw>(s), std::move(a), deadline, ctx);
}

Task<void> RelayClient::serve_stop(std::shared_ptr<Stream> s) {
  const auto& cfg = env_.cfg;
  auto rc = std::static_pointer_cast<ConnImpl>(s->conn());
  s->set_read_deadline(SteadyClock::now() + kStopTimeout);
  s->set_write_deadline(SteadyClock::now() + kStopTimeout);
  relay::Status refuse = relay::Status::ok;
  auto req = co_await relay::read_stop(*s);
  if (!req) refuse = relay::status_of(req.error());
  Multiaddr local = rc->local_addr(), remote = relay::circuit_addr(rc->remote_addr(), rc->remote_peer());
  std::optional<ConnScope> scope;
  if (refuse == relay::Status::ok) {
    // Not over a relayed connection, nor from ourselves.
    if (rc->relayed() || req->src == env_.id) refuse = relay::Status::connection_failed;
    else if (env_.closed() || (cfg.gater && !cfg.gater->intercept_accept(ConnAddrs{local, remote})))
      refuse = relay::Status::permission_denied;
  }
  if (refuse == relay::Status::ok && cfg.rcmgr) {
    auto sc = cfg.rcmgr->open_connection(Direction::inbound, false);
    if (sc) scope = std::move(*sc);
    else refuse = relay::Status::resource_limit_exceeded;
  }
  if (refuse != relay::Status::ok) {
    (void)co_await relay::write_stop_status(*s, refuse);
    s->close();
    co_return;
  }
  if (co_await relay::write_stop_status(*s, relay::Status::ok)) {
    s->reset();
    co_return;
  }
  s->set_read_deadline(base::SteadyTime::max());
  s->set_write_deadline(base::SteadyTime::max());
  UpgradeArgs a;
  a.dir = Direction::inbound;
  a.client = false;
  a.expected = req->src;
  a.local = local;
  a.remote = remote;
  a.scope = std::move(scope);
  a.limited = req->limit.has_value();
  (void)co_await upgrader_.upgrade(std::make_unique<RelayedRaw>(s), std::move(a),
                                   SteadyClock::now() + cfg.negotiation_timeout, base::Context::background());
}

Result<relay::Reservation> RelayClient::reserve(const base::Context& ctx, const PeerInfo& relay) {
  if (env_.closed()) return errHostClosed;
  return asio::co_spawn(env_.ioc, reserve_on(ctx, relay), asio::use_future).get();
}

void RelayClient::protect(const PeerId& relay, bool on) {
  const auto& cm = env_.cfg.connmgr;
  if (!cm) return;
  if (on) cm->protect(relay, std::string(relay::kAutoRelayTag));
  else cm->unprotect(relay, std::string(relay::kAutoRelayTag));
}

// Connects to a relay directly and reserves a slot (or renews ours).
Task<Result<relay::Reservation>> RelayClient::reserve_on(base::Context ctx, PeerInfo relay_info) {
  auto [rctx, cancel] = base::with_timeout(ctx, kReserveTimeout);
  if (!relay_info.addrs.empty()) env_.ps.add_addrs(relay_info.id, relay_info.addrs, kTempAddrTTL);
  auto rc = conns_.direct(relay_info.id);
  if (!rc) {
    auto r = co_await dialer_.dial_peer(rctx, relay_info.id, relay_info.addrs, DialOpts{true});
    if (!r) {
      cancel();
      co_return r.error();
    }
    rc = *r;
  }
  auto deadline = SteadyClock::now() + kReserveTimeout;
  auto s = co_await asio::co_spawn(rc->executor(), streams_.open(rc, kHopProtos, deadline), asio::use_awaitable);
  if (!s) {
    cancel();
    co_return base::wrap("failed to open stream", s.error());
  }
  auto res = co_await asio::co_spawn((*s)->executor(), reserve_exchange(*s, rctx, deadline, env_.clock()->now()),
                                     asio::use_awaitable);
  cancel();
  // A relay that names no address of its own: the one we reached it at.
  if (res && res->addrs.empty()) res->addrs.push_back(rc->remote_addr().without_peer_id());
  co_return res;
}

Task<Result<relay::Reservation>> RelayClient::reserve_exchange(std::shared_ptr<Stream> s, base::Context ctx,
                                                              base::SteadyTime deadline, base::SysTime now) {
  s->set_read_deadline(deadline);
  s->set_write_deadline(deadline);
  auto ex = s->executor();
  uint64_t token = ctx.on_done([s, ex] { asio::post(ex, [s] { s->reset(); }); });
  auto r = co_await relay::reserve(*s, now);
  ctx.remove_callback(token);
  if (r) s->close();
  else s->reset();
  co_return r;
}

// The relay finder's addresses changed: they join our advertised ones, the
// bus hears of it and so do our peers (identify push).
void RelayClient::relay_addrs_changed(std::vector<Multiaddr> ra) {
  {
    std::lock_guard lk(mu_);
    relay_addrs_ = ra;
  }
  if (relay_emitter_) (void)relay_emitter_->emit(EvtAutoRelayAddrsUpdated{std::move(ra)});
  addr_watch_.check();
}

}  // namespace p2p::host
