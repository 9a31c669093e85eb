#include "p2p/host/dialer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "p2p/core/errors.h"
#include "p2p/core/signal.h"
#include "p2p/relay/circuit.h"
#include "p2p/transport/tcp.h"

namespace p2p::host {

using base::Error;
using base::Result;

Error dial_error(const PeerId& p, const std::vector<std::pair<Multiaddr, Error>>& errs) {
  DialError d;
  d.peer = p;
  for (const auto& [a, e] : errs) d.errors.push_back({a, e});
  return make_dial_error(std::move(d));
}

namespace {
Error failed(const PeerId& p, const Error& cause) {
  DialError d;
  d.peer = p;
  d.cause = cause;
  return make_dial_error(std::move(d));
}

// Why ctx has ended, if it has: a dial bounded by its deadline may end a
// moment before the context itself says so.
Error ended(const base::Context& ctx) {
  if (auto e = ctx.err()) return e;
  if (auto dl = ctx.deadline(); dl && SteadyClock::now() >= *dl) return base::errDeadlineExceeded;
  return Error();
}
}  // namespace

Result<std::vector<Multiaddr>> Dialer::plan(const PeerId& peer, std::vector<Multiaddr> addrs, bool circuits,
                                            size_t* left_out) const {
  const auto& gater = env_.cfg.gater;
  if (gater && !gater->intercept_peer_dial(peer)) return failed(peer, errGaterDisallowed);
  std::vector<Multiaddr> direct, relayed, seen;
  for (auto& a : addrs) {
    a = a.without_peer_id();
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    bool circuit = relay::is_relay_addr(a);
    if (circuit ? !circuits : !(tcp::can_dial(a) || quic::can_dial(a))) continue;
    if (gater && !gater->intercept_addr_dial(peer, a)) continue;
    (circuit ? relayed : direct).push_back(a);
  }
  direct.insert(direct.end(), relayed.begin(), relayed.end());
  if (left_out) *left_out = seen.size() - direct.size();
  if (direct.empty()) {
    DialError d;
    d.peer = peer;
    d.cause = errNoAddresses;
    d.skipped = seen.size();
    return make_dial_error(std::move(d));
  }
  return direct;
}

Task<Result<std::shared_ptr<ConnImpl>>> Dialer::dial_peer(base::Context ctx, PeerId peer, std::vector<Multiaddr> first,
                                                          DialOpts opts) {
  if (env_.closed()) co_return errHostClosed;
  if (peer == env_.id) co_return Error::make("dial to self attempted");
  auto known = env_.ps.addrs(peer);
  first.insert(first.end(), known.begin(), known.end());
  bool circuits = !opts.direct_only && env_.cfg.relay_client && circuits_;
  size_t left_out = 0;
  auto targets = plan(peer, std::move(first), circuits, &left_out);
  if (!targets) co_return targets.error();
  DialError d;
  d.peer = peer;
  d.skipped = left_out;
  for (size_t i = 0; i < targets->size(); ++i) {
    if (ctx.done()) {
      d.skipped += targets->size() - i;
      break;
    }
    const auto& a = (*targets)[i];
    auto r = co_await dial_one(ctx, peer, a);
    if (r) co_return r;
    d.errors.push_back({a, r.error()});
  }
  d.cause = ended(ctx);
  co_return make_dial_error(std::move(d));
}

Task<Result<std::shared_ptr<ConnImpl>>> Dialer::dial_one(base::Context ctx, PeerId peer, Multiaddr a) {
  if (relay::is_relay_addr(a))
    co_return co_await circuits_->dial_circuit(std::move(ctx), std::move(peer), std::move(a));
  co_return co_await dial_addr(std::move(ctx), std::move(peer), std::move(a), true,
                               env_.cfg.tcp_reuse_port ? PortUse::listener : PortUse::fresh);
}

// On the race's strand.
struct Dialer::Race {
  explicit Race(Executor ex) : sig(ex) {}
  Signal sig;  // a dial ended
  size_t pending = 0;
  std::shared_ptr<ConnImpl> won;
  std::vector<AddrDialError> errs;
};

Task<Result<std::shared_ptr<ConnImpl>>> Dialer::dial_at(base::Context ctx, PeerId peer, std::vector<Multiaddr> addrs,
                                                        DialOpts opts) {
  if (env_.closed()) co_return errHostClosed;
  if (peer == env_.id) co_return Error::make("dial to self attempted");
  bool circuits = !opts.direct_only && env_.cfg.relay_client && circuits_;
  size_t left_out = 0;
  auto targets = plan(peer, std::move(addrs), circuits, &left_out);
  if (!targets) co_return targets.error();
  auto strand = asio::make_strand(env_.ioc);
  co_return co_await asio::co_spawn(strand, race_on(ctx, peer, std::move(*targets), left_out), asio::use_awaitable);
}

Task<Result<std::shared_ptr<ConnImpl>>> Dialer::race_on(base::Context ctx, PeerId peer, std::vector<Multiaddr> targets,
                                                        size_t skipped) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<Race>(ex);
  auto [rctx, cancel] = base::with_cancel(ctx);
  st->pending = targets.size();
  for (const auto& a : targets) asio::co_spawn(ex, race_one(st, rctx, peer, a), asio::detached);
  while (st->pending > 0 && !st->won) co_await st->sig.wait();
  // The others stop; one that completes anyway still joins the host.
  cancel();
  if (st->won) co_return st->won;
  DialError d;
  d.peer = peer;
  d.errors = std::move(st->errs);
  d.cause = ended(ctx);
  d.skipped = skipped;
  co_return make_dial_error(std::move(d));
}

Task<void> Dialer::race_one(std::shared_ptr<Race> st, base::Context ctx, PeerId peer, Multiaddr a) {
  auto r = co_await dial_one(ctx, peer, a);
  --st->pending;
  if (r && !st->won) st->won = *r;
  if (!r) st->errs.push_back({a, r.error()});
  st->sig.notify();
}

Task<Result<std::shared_ptr<ConnImpl>>> Dialer::dial_addr(base::Context ctx, PeerId peer, Multiaddr addr, bool client,
                                                          PortUse use) {
  if (quic::can_dial(addr)) co_return co_await quic_.dial(std::move(ctx), std::move(peer), std::move(addr));
  co_return co_await tcp_.dial(std::move(ctx), std::move(peer), std::move(addr), client, use);
}

}  // namespace p2p::host
