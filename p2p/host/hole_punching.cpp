#include "p2p/host/hole_punching.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/core/errors.h"
#include "p2p/core/signal.h"

namespace p2p::host {

using base::Error;
using base::Result;

HolePunching::HolePunching(const HostEnv& env, BasicHost& host, ConnTable& conns, Dialer& dialer)
    : env_(env), host_(host), conns_(conns), dialer_(dialer) {
  if (env_.cfg.hole_punching) service_ = relay::HolePunchService::make(*this, *env_.cfg.hole_punching);
}

std::vector<Multiaddr> HolePunching::hole_punch_addrs() {
  auto v = host_.observed_addrs(1);
  for (auto& a : host_.interface_listen_addrs()) v.push_back(std::move(a));
  for (auto& a : host_.addrs())
    if (!relay::is_relay_addr(a)) v.push_back(std::move(a));
  return v;
}

Task<Error> HolePunching::wait_identified(std::shared_ptr<Conn> c, base::SteadyTime deadline) {
  return host_.wait_identified(std::move(c), deadline);
}

Task<Result<std::shared_ptr<Stream>>> HolePunching::open_stream(std::shared_ptr<Conn> c, std::string proto) {
  std::vector<std::string> protos{std::move(proto)};
  return host_.new_stream_on(std::move(c), std::move(protos));
}

Task<Error> HolePunching::dial_direct(base::Context ctx, PeerId p, std::vector<Multiaddr> addrs,
                                      std::optional<bool> simultaneous) {
  if (conns_.direct(p)) co_return Error();
  Result<std::shared_ptr<ConnImpl>> r;
  if (simultaneous) r = co_await dial_race(ctx, p, std::move(addrs), *simultaneous);
  else r = co_await dialer_.dial_peer(ctx, p, std::move(addrs), DialOpts{true});
  // The peer's own dial may have won.
  if (!r && conns_.direct(p)) co_return Error();
  co_return r.error();
}

// On the race's strand.
struct HolePunching::Race {
  explicit Race(Executor ex) : sig(ex) {}
  Signal sig;  // a dial ended, or a connection to the peer joined the host
  size_t pending = 0;
  std::shared_ptr<ConnImpl> won;
  std::vector<std::pair<Multiaddr, Error>> errs;
};

Task<Result<std::shared_ptr<ConnImpl>>> HolePunching::dial_race(base::Context ctx, PeerId peer,
                                                                std::vector<Multiaddr> addrs, bool client) {
  if (env_.closed()) co_return errHostClosed;
  auto targets = dialer_.plan(peer, std::move(addrs), false);
  if (!targets) co_return targets.error();
  auto strand = asio::make_strand(env_.ioc);
  co_return co_await asio::co_spawn(strand, race_on(ctx, peer, std::move(*targets), client), asio::use_awaitable);
}

Task<Result<std::shared_ptr<ConnImpl>>> HolePunching::race_on(base::Context ctx, PeerId peer,
                                                              std::vector<Multiaddr> targets, bool client) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<Race>(ex);
  auto [rctx, cancel] = base::with_cancel(ctx);
  st->pending = targets.size();
  // The peer's dial may reach our listener first: that ends the race too.
  uint64_t watch = conns_.watch(peer, [st, ex] { asio::post(ex, [st] { st->sig.notify(); }); });
  for (const auto& a : targets) asio::co_spawn(ex, race_one(st, rctx, peer, a, client), asio::detached);
  std::shared_ptr<ConnImpl> theirs;
  while (st->pending > 0 && !st->won && !(theirs = conns_.direct(peer))) co_await st->sig.wait();
  conns_.unwatch(watch);
  // The others stop; one that completes anyway still joins the host.
  cancel();
  if (st->won) co_return st->won;
  if (theirs) co_return theirs;
  co_return dial_error(peer, st->errs);
}

Task<void> HolePunching::race_one(std::shared_ptr<Race> st, base::Context ctx, PeerId peer, Multiaddr a,
                                  bool client) {
  auto r = co_await dialer_.dial_addr(ctx, peer, a, client, PortUse::listener_only);
  --st->pending;
  if (r && !st->won) st->won = *r;
  if (!r) st->errs.emplace_back(a, r.error());
  st->sig.notify();
}

}  // namespace p2p::host
