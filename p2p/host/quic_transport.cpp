#include "p2p/host/quic_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/core/errors.h"

namespace p2p::host {

using base::Error;
using base::Result;

namespace {
UpgradeArgs args_of(const quic::QuicConn& qc, Direction dir, std::optional<ConnScope> scope) {
  UpgradeArgs a;
  a.dir = dir;
  a.local = qc.local_addr();
  a.remote = qc.remote_addr();
  a.scope = std::move(scope);
  return a;
}
}  // namespace

quic::Config QuicTransport::config() {
  quic::Config qc;
  qc.allow_inbound = [this](const asio::ip::udp::endpoint& l, const asio::ip::udp::endpoint& r) {
    if (env_.closed()) return false;
    return !env_.cfg.gater ||
           env_.cfg.gater->intercept_accept(ConnAddrs{quic::from_endpoint(l), quic::from_endpoint(r)});
  };
  return qc;
}

Result<Multiaddr> QuicTransport::listen(const asio::ip::udp::endpoint& ep) {
  auto qe = quic::Endpoint::make(asio::make_strand(env_.pool.next_lane()), ep, env_.cfg.key, config());
  if (!qe) return qe.error();
  (*qe)->listen([this](std::shared_ptr<quic::QuicConn> c) { accept(std::move(c)); });
  std::lock_guard lk(mu_);
  listen_eps_.push_back(*qe);
  return (*qe)->local_multiaddr();
}

void QuicTransport::close() {
  std::vector<std::shared_ptr<quic::Endpoint>> all;
  {
    std::lock_guard lk(mu_);
    all = listen_eps_;
    all.insert(all.end(), dial_eps_.begin(), dial_eps_.end());
  }
  for (auto& e : all) asio::dispatch(env_.ioc, [e] { e->close(); });
}

void QuicTransport::clear() {
  std::lock_guard lk(mu_);
  listen_eps_.clear();
  dial_eps_.clear();
}

// On the connection's executor.
void QuicTransport::accept(std::shared_ptr<quic::QuicConn> qc) {
  const auto& cfg = env_.cfg;
  const PeerId& peer = qc->remote_peer();
  ConnAddrs ca{qc->local_addr(), qc->remote_addr()};
  if (env_.closed() || (cfg.gater && !cfg.gater->intercept_secured(Direction::inbound, peer, ca))) {
    qc->close();
    return;
  }
  std::optional<ConnScope> scope;
  if (cfg.rcmgr) {
    auto sc = cfg.rcmgr->open_connection(Direction::inbound, false, peer);
    if (!sc) {
      qc->close();
      return;
    }
    scope = std::move(*sc);
  }
  (void)upgrader_.admit(qc, peer, qc->remote_public_key(), args_of(*qc, Direction::inbound, std::move(scope)));
}

// The endpoint to dial from: a listener of the same family (so the port that
// peers know is the one we dial from), else one made for dialling.
Result<std::shared_ptr<quic::Endpoint>> QuicTransport::dialer(bool v6) {
  std::lock_guard lk(mu_);
  for (const auto& e : listen_eps_)
    if (e->local_endpoint().address().is_v6() == v6 && !e->is_closed()) return e;
  for (const auto& e : dial_eps_)
    if (e->local_endpoint().address().is_v6() == v6 && !e->is_closed()) return e;
  asio::ip::udp::endpoint any(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                 : asio::ip::address(asio::ip::address_v4::any()),
                              0);
  auto e = quic::Endpoint::make(asio::make_strand(env_.pool.next_lane()), any, env_.cfg.key, config());
  if (!e) return e.error();
  (*e)->listen([this](std::shared_ptr<quic::QuicConn> c) { accept(std::move(c)); });
  dial_eps_.push_back(*e);
  return *e;
}

Task<Result<std::shared_ptr<ConnImpl>>> QuicTransport::dial(base::Context ctx, PeerId peer, Multiaddr addr) {
  const auto& cfg = env_.cfg;
  auto ep = quic::to_endpoint(addr);
  auto d = dialer(ep->address().is_v6());
  if (!d) co_return d.error();
  std::optional<ConnScope> scope;
  if (cfg.rcmgr) {
    auto sc = cfg.rcmgr->open_connection(Direction::outbound, false, peer);
    if (!sc) co_return sc.error();
    scope = std::move(*sc);
  }
  auto [dctx, cancel] = base::with_timeout(ctx, cfg.dial_timeout);
  auto qr = co_await (*d)->dial(*ep, peer, dctx);
  bool timed_out = dctx.done() && !ctx.done();
  cancel();
  if (!qr) co_return timed_out ? Error(errDialTimeout) : qr.error();
  auto qc = *qr;
  ConnAddrs ca{qc->local_addr(), qc->remote_addr()};
  if (cfg.gater && !cfg.gater->intercept_secured(Direction::outbound, peer, ca)) {
    qc->close();
    co_return errGaterDisallowed;
  }
  co_return co_await asio::co_spawn(qc->executor(), admit_on(qc, Direction::outbound, std::move(scope)),
                                    asio::use_awaitable);
}

Task<Result<std::shared_ptr<ConnImpl>>> QuicTransport::admit_on(std::shared_ptr<quic::QuicConn> qc, Direction dir,
                                                                std::optional<ConnScope> scope) {
  co_return upgrader_.admit(qc, qc->remote_peer(), qc->remote_public_key(), args_of(*qc, dir, std::move(scope)));
}

}  // namespace p2p::host
