#include "p2p/host/identify_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "p2p/core/errors.h"
#include "p2p/mss/mss.h"

namespace p2p::host {

using base::Error;

namespace {
constexpr auto kStreamTimeout = std::chrono::seconds(30);
// (Named, because GCC 12 mishandles braced lists inside co_await expressions.)
const std::vector<std::string> kIdentifyProtos{std::string(identify::kProtocolId)};
const std::vector<std::string> kPushProtos{std::string(identify::kPushProtocolId)};

// Whether a connection's local address is a listener's (same transport and
// port; an unspecified listen IP matches any).
bool from_listener(const Multiaddr& local, const std::vector<Multiaddr>& listen) {
  const auto& lc = local.components();
  for (const auto& la : listen) {
    const auto& c = la.components();
    if (c.size() != lc.size() || c.empty() || c[0].proto != lc[0].proto) continue;
    if (!is_unspecified_addr(la) && c[0].value != lc[0].value) continue;
    if (std::equal(c.begin() + 1, c.end(), lc.begin() + 1)) return true;
  }
  return false;
}

// A stream on c that negotiated one of protos, bounded by kStreamTimeout.
// (The host's own exchanges: no stream scope, no byte counts.)
Task<base::Result<std::shared_ptr<MuxedStream>>> open_own(std::shared_ptr<ConnImpl> c,
                                                          std::vector<std::string> protos) {
  auto ms = co_await c->mux()->open_stream();
  if (!ms) co_return ms.error();
  auto s = *ms;
  auto deadline = SteadyClock::now() + kStreamTimeout;
  s->set_read_deadline(deadline);
  s->set_write_deadline(deadline);
  auto chosen = co_await mss::select(*s, protos);
  if (!chosen) {
    s->close();
    co_return chosen.error();
  }
  co_return s;
}
}  // namespace

void ObservedAddrs::note(const ConnImpl& c, const Multiaddr& obs, const std::vector<Multiaddr>& listen) {
  if (obs.empty() || relay::is_relay_addr(obs) || c.relayed() || !from_listener(c.local_addr(), listen)) return;
  std::lock_guard lk(mu_);
  prune_locked();
  auto& o = observed_[obs.without_peer_id()];
  o.by.insert(c.remote_peer());
  o.seen = SteadyClock::now();
  if (observed_.size() > kMax) {
    auto oldest = std::min_element(observed_.begin(), observed_.end(),
                                   [](const auto& x, const auto& y) { return x.second.seen < y.second.seen; });
    observed_.erase(oldest);
  }
}

std::vector<Multiaddr> ObservedAddrs::list(size_t min_observers) const {
  std::lock_guard lk(mu_);
  prune_locked();
  std::vector<std::pair<size_t, Multiaddr>> v;
  for (const auto& [a, o] : observed_)
    if (o.by.size() >= std::max<size_t>(min_observers, 1)) v.emplace_back(o.by.size(), a);
  std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<Multiaddr> out;
  for (auto& [n, a] : v) out.push_back(std::move(a));
  return out;
}

void ObservedAddrs::prune_locked() const {
  auto now = SteadyClock::now();
  for (auto it = observed_.begin(); it != observed_.end();)
    it = now - it->second.seen > kOwnObservedAddrTTL ? observed_.erase(it) : std::next(it);
}

identify::Message IdentifyService::own(const Multiaddr& observed) const {
  identify::Message m;
  m.public_key = env_.cfg.key.public_key().marshal();
  m.listen_addrs = host_.addrs();
  m.protocols = host_.protocols();
  m.observed_addr = observed;
  m.protocol_version = env_.cfg.protocol_version;
  m.agent_version = env_.cfg.agent_version;
  return m;
}

void IdentifyService::record(const PeerId& p, const identify::Message& m) {
  if (!m.listen_addrs.empty()) env_.ps.add_addrs(p, m.listen_addrs, kConnectedAddrTTL);
  env_.ps.set_protocols(p, m.protocols);
  env_.ps.set_agent(p, m.agent_version, m.protocol_version);
}

Task<void> IdentifyService::identify_conn(std::shared_ptr<ConnImpl> c) {
  auto s = co_await open_own(c, kIdentifyProtos);
  if (s) {
    auto m = co_await identify::read_message(**s);
    if (m) {
      record(c->remote_peer(), *m);
      observed_.note(*c, m->observed_addr, host_.listen_addrs());
    }
    (*s)->close();
  }
  c->identified = true;
  c->identified_sig().notify();
  if (env_.cfg.on_identified) env_.cfg.on_identified(c);
}

// (Coroutines are member or free functions, not capturing lambdas, which GCC 12
// compiles wrongly.)
Task<Error> IdentifyService::wait_identified(std::shared_ptr<ConnImpl> c, base::SteadyTime deadline) {
  while (!c->identified) {
    if (SteadyClock::now() >= deadline) co_return errDeadline;
    if (c->is_closed()) co_return errClosed;
    co_await c->identified_sig().wait(deadline);
  }
  co_return Error();
}

Task<void> IdentifyService::serve(std::shared_ptr<Stream> s) {
  s->set_write_deadline(SteadyClock::now() + kStreamTimeout);
  (void)co_await identify::write_message(*s, own(s->conn()->remote_addr()));
  (void)co_await s->close_write();
  s->close();
}

Task<void> IdentifyService::serve_push(std::shared_ptr<Stream> s) {
  s->set_read_deadline(SteadyClock::now() + kStreamTimeout);
  auto m = co_await identify::read_message(*s);
  if (m) record(s->conn()->remote_peer(), *m);
  s->close();
}

void IdentifyService::push_all() {
  if (!running_ || env_.closed()) return;
  for (auto& c : conns_.all()) asio::co_spawn(c->executor(), push(c), asio::detached);
}

Task<void> IdentifyService::push(std::shared_ptr<ConnImpl> c) {
  auto s = co_await open_own(c, kPushProtos);
  if (!s) co_return;
  (void)co_await identify::write_message(**s, own(c->remote_addr()));
  (void)co_await (*s)->close_write();
  (*s)->close();
}

}  // namespace p2p::host
