#include "p2p/host/upgrader.h"

#include <boost/asio/post.hpp>

#include "p2p/core/errors.h"
#include "p2p/mss/mss.h"
#include "p2p/noise/noise.h"
#include "p2p/yamux/yamux.h"

namespace p2p::host {

using base::Error;
using base::Result;

namespace {
// (Named, because GCC 12 mishandles braced lists inside co_await expressions.)
const std::vector<std::string> kNoiseProtos{std::string(noise::kProtocolId)};
const std::vector<std::string> kYamuxProtos{std::string(yamux::kProtocolId)};
}  // namespace

UpgradeGuard::UpgradeGuard(Executor ex, base::SteadyTime deadline, const base::Context& ctx)
    : timer_(ex), ctx_(ctx), state_(std::make_shared<State>()) {
  timer_.expires_at(deadline);
  timer_.async_wait([st = state_](const boost::system::error_code& ec) {
    if (ec || st->done || !st->raw) return;
    st->timed_out = true;
    st->raw->close();
  });
  token_ = ctx_.on_done([st = state_, ex] {
    asio::post(ex, [st] {
      if (st->done || !st->raw) return;
      st->canceled = true;
      st->raw->close();
    });
  });
}

UpgradeGuard::~UpgradeGuard() {
  state_->done = true;
  timer_.cancel();
  ctx_.remove_callback(token_);
}

Error UpgradeGuard::reason(Error e) const {
  if (state_->timed_out) return errDialTimeout;
  if (state_->canceled) return ctx_.err() ? ctx_.err() : errCanceled;
  return e;
}

Task<Result<std::shared_ptr<ConnImpl>>> Upgrader::upgrade(std::unique_ptr<ByteStream> raw, UpgradeArgs a,
                                                          base::SteadyTime deadline, base::Context ctx) {
  const auto& cfg = env_.cfg;
  UpgradeGuard guard(raw->executor(), deadline, ctx);
  guard.watch(raw.get());
  Result<std::unique_ptr<noise::SecureConn>> nc = errClosed;
  if (a.client) {
    auto sec = co_await mss::select(*raw, kNoiseProtos);
    if (!sec) co_return guard.reason(sec.error());
    nc = co_await noise::secure_outbound(std::move(raw), cfg.key, a.expected);
  } else {
    auto sec = co_await mss::handle(*raw, kNoiseProtos);
    if (!sec) co_return guard.reason(sec.error());
    nc = co_await noise::secure_inbound(std::move(raw), cfg.key);
  }
  if (!nc) co_return guard.reason(nc.error());
  auto secure = std::move(*nc);
  guard.watch(secure.get());
  PeerId peer = secure->remote_peer();
  if (!a.expected.empty() && peer != a.expected)
    co_return Error::wrapped("peer id mismatch: expected " + a.expected.to_string() + ", got " + peer.to_string(),
                             errPeerIdMismatch);
  if (cfg.gater && !cfg.gater->intercept_secured(a.dir, peer, ConnAddrs{a.local, a.remote}))
    co_return errGaterDisallowed;
  if (a.scope && a.scope->peer().empty())
    if (auto e = a.scope->set_peer(peer)) co_return e;
  Result<std::string> mx = errClosed;
  if (a.client) mx = co_await mss::select(*secure, kYamuxProtos);
  else mx = co_await mss::handle(*secure, kYamuxProtos);
  if (!mx) co_return guard.reason(mx.error());
  PublicKey key = secure->remote_public_key();
  auto mux = yamux::Session::make(std::move(secure), a.client);
  co_return admit(std::move(mux), std::move(peer), std::move(key), std::move(a));
}

Result<std::shared_ptr<ConnImpl>> Upgrader::admit(std::shared_ptr<MuxedConn> mux, PeerId peer, PublicKey key,
                                                  UpgradeArgs a) {
  auto c = std::make_shared<ConnImpl>(next_id_++, mux, std::move(peer), std::move(key), std::move(a.local),
                                      std::move(a.remote), a.dir, a.limited);
  c->scope = std::move(a.scope);
  if (env_.cfg.gater && !env_.cfg.gater->intercept_upgraded(*c)) {
    mux->close();
    return errGaterDisallowed;
  }
  on_admit_(c);
  return c;
}

}  // namespace p2p::host
