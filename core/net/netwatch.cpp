#include "core/net/netwatch.h"

#include "base/queue.h"
#include "core/net/netdiag.h"

namespace tarnel {

using p2p::Multiaddr;

NetWatchService::NetWatchService(ServiceEnv env, LinkService& links, NetWatchOptions opts)
    : env_(std::move(env)), links_(links), opts_(std::move(opts)) {}

NetWatchService::~NetWatchService() { close(); }

void NetWatchService::start() {
  tasks_.spawn([this](const base::Context& ctx) { run(ctx); });
}

void NetWatchService::close() { tasks_.close(); }

std::string NetWatchService::reachability() const {
  return std::string(p2p::reachability_name(static_cast<p2p::Reachability>(reach_.load())));
}

std::string NetWatchService::relay_line() const {
  ReconnectState& r = links_.book();
  std::lock_guard lk(r.mu);
  return r.relay_line;
}

base::Error NetWatchService::subscribe() {
  auto sub = opts_.subscribe ? opts_.subscribe()
                             : base::Result<std::unique_ptr<p2p::Subscription>>(base::Error::make("no event bus"));
  if (!sub) {
    dlog("netchange: subscribe failed ({}) — addresses will not refresh until restart", sub.error().message());
    return sub.error();
  }
  sub_ = std::move(*sub);
  fingerprint_ = addr_fingerprint(addrs());
  return base::Error();
}

void NetWatchService::run(const base::Context& ctx) {
  if (subscribe()) return;
  while (!ctx.done()) {
    if (due_ && *due_ <= env_.steady_now()) {
      fire_due(ctx);
      continue;
    }
    auto ev = next_event(ctx);
    if (ctx.done()) break;
    if (ev) {
      handle(*ev);
      continue;
    }
    if (base::is(ev.error(), base::errQueueClosed)) break;
    // Otherwise the wait for the debounce ran out: checked at the top.
  }
  due_.reset();
  sub_->close();
}

// The next event; with a debounce running, waits no longer than until its end.
base::Result<p2p::Event> NetWatchService::next_event(const base::Context& ctx) {
  if (!due_) return sub_->next(ctx);
  auto [wctx, cancel] = base::with_timeout(ctx, *due_ - env_.steady_now());
  auto ev = sub_->next(wctx);
  cancel();
  return ev;
}

size_t NetWatchService::drain() {
  size_t n = 0;
  while (sub_ && sub_->pending() > 0) {
    auto ev = sub_->next(base::Context::background());
    if (!ev) break;
    handle(*ev);
    ++n;
  }
  return n;
}

void NetWatchService::handle(const p2p::Event& ev) {
  if (auto* r = std::get_if<p2p::EvtHostReachableAddrsChanged>(&ev)) {
    note_per_addr_reachability(r->reachable, r->unreachable, r->unknown);
  } else if (auto* c = std::get_if<p2p::EvtLocalReachabilityChanged>(&ev)) {
    reach_ = static_cast<int>(c->reachability);
    auto own = own_relays();
    ilog("{}", reachability_line(c->reachability, addrs(), own));
    dlog("netchange: reachability is now {}{}", p2p::reachability_name(c->reachability),
         reachability_detail(c->reachability, own));
  } else if (auto* a = std::get_if<p2p::EvtAutoRelayAddrsUpdated>(&ev)) {
    note_relay_addrs(a->relay_addrs);
  } else {
    // Local addresses updated (or anything else): the debounce starts anew.
    due_ = env_.steady_now() + kNetChangeDebounce;
  }
}

bool NetWatchService::fire_due(const base::Context& ctx) {
  if (!due_ || env_.steady_now() < *due_) return false;
  due_.reset();
  std::string fp = addr_fingerprint(addrs());
  if (fp == fingerprint_) return false;
  dlog("netchange: addresses changed — republishing discovery");
  republish_for_new_addresses(ctx);
  if (opts_.log_session_header) opts_.log_session_header(std::string(kNetChangeReason));
  fingerprint_ = std::move(fp);
  return true;
}

void NetWatchService::republish_for_new_addresses(const base::Context& ctx) {
  const std::string reason(kNetChangeReason);
  if (opts_.forget_lan_sightings) opts_.forget_lan_sightings(reason);
  if (opts_.refresh_mdns) {
    if (auto e = opts_.refresh_mdns()) dlog("netchange: mdns re-register failed: {}", e.message());
  }
  if (opts_.start_advertising_code) opts_.start_advertising_code();
  if (opts_.report_rendezvous_once) opts_.report_rendezvous_once(ctx);
  if (opts_.reset_presence) opts_.reset_presence();
  if (opts_.kick_reconnect) opts_.kick_reconnect();
}

void NetWatchService::note_relay_addrs(const std::vector<Multiaddr>& relay_addrs) {
  std::string line = relay_reservation_line(relay_addrs, own_relays());
  bool changed;
  {
    ReconnectState& r = links_.book();
    std::lock_guard lk(r.mu);
    changed = r.relay_line != line;
    r.relay_line = line;
  }
  if (changed) ilog("{}", line);
  if (opts_.prefer_own_relays) opts_.prefer_own_relays("reservation-change");
}

void NetWatchService::note_per_addr_reachability(const std::vector<Multiaddr>& reachable,
                                                 const std::vector<Multiaddr>& unreachable,
                                                 const std::vector<Multiaddr>& unknown) {
  std::string line = per_addr_reachability_line(reachable, unreachable, unknown.size());
  bool changed;
  {
    ReconnectState& r = links_.book();
    std::lock_guard lk(r.mu);
    changed = r.reach_addrs != line;
    r.reach_addrs = line;
  }
  if (changed) ilog("{}", line);
}

}  // namespace tarnel
