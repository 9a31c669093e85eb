#include "p2p/host/dialer.h"

#include <algorithm>

#include "p2p/core/errors.h"
#include "p2p/relay/circuit.h"
#include "p2p/transport/tcp.h"

namespace p2p::host {

using base::Error;
using base::Result;

Error dial_error(const PeerId& p, const std::vector<std::pair<Multiaddr, Error>>& errs) {
  std::string s = "failed to dial " + p.to_string() + ":";
  if (errs.size() == 1) {
    s += " " + errs[0].first.to_string() + ": " + errs[0].second.message();
  } else {
    s += " all dials failed";
    for (const auto& [a, e] : errs) s += "\n  * [" + a.to_string() + "] " + e.message();
  }
  // Every address's error stays reachable by is(): two refused addresses are
  // still a refused dial.
  std::vector<Error> causes;
  for (const auto& [a, e] : errs) causes.push_back(e);
  return Error::joined(s, causes);
}

Result<std::vector<Multiaddr>> Dialer::plan(const PeerId& peer, std::vector<Multiaddr> addrs, bool circuits) const {
  const auto& gater = env_.cfg.gater;
  if (gater && !gater->intercept_peer_dial(peer))
    return base::wrap("failed to dial " + peer.to_string(), errGaterDisallowed);
  std::vector<Multiaddr> direct, relayed;
  for (auto& a : addrs) {
    a = a.without_peer_id();
    bool circuit = relay::is_relay_addr(a);
    if (circuit ? !circuits : !(tcp::can_dial(a) || quic::can_dial(a))) continue;
    if (gater && !gater->intercept_addr_dial(peer, a)) continue;
    auto& list = circuit ? relayed : direct;
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  }
  direct.insert(direct.end(), relayed.begin(), relayed.end());
  if (direct.empty()) return base::wrap("failed to dial " + peer.to_string(), errNoAddresses);
  return direct;
}

Task<Result<std::shared_ptr<ConnImpl>>> Dialer::dial_peer(base::Context ctx, PeerId peer, std::vector<Multiaddr> first,
                                                          DialOpts opts) {
  if (env_.closed()) co_return errHostClosed;
  if (peer == env_.id) co_return Error::make("dial to self attempted");
  auto known = env_.ps.addrs(peer);
  first.insert(first.end(), known.begin(), known.end());
  bool circuits = !opts.direct_only && env_.cfg.relay_client && circuits_;
  auto targets = plan(peer, std::move(first), circuits);
  if (!targets) co_return targets.error();
  std::vector<std::pair<Multiaddr, Error>> errs;
  for (const auto& a : *targets) {
    if (ctx.done()) {
      errs.emplace_back(a, ctx.err());
      break;
    }
    Result<std::shared_ptr<ConnImpl>> r;
    if (relay::is_relay_addr(a)) r = co_await circuits_->dial_circuit(ctx, peer, a);
    else r = co_await dial_addr(ctx, peer, a, true, env_.cfg.tcp_reuse_port ? PortUse::listener : PortUse::fresh);
    if (r) co_return r;
    errs.emplace_back(a, r.error());
  }
  co_return dial_error(peer, errs);
}

Task<Result<std::shared_ptr<ConnImpl>>> Dialer::dial_addr(base::Context ctx, PeerId peer, Multiaddr addr, bool client,
                                                          PortUse use) {
  if (quic::can_dial(addr)) co_return co_await quic_.dial(std::move(ctx), std::move(peer), std::move(addr));
  co_return co_await tcp_.dial(std::move(ctx), std::move(peer), std::move(addr), client, use);
}

}  // namespace p2p::host
