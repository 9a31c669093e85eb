#include "core/discovery/rendezvous.h"

#include <algorithm>

#include "core/log/corrlog.h"

namespace tarnel {

using base::Error;
using base::Result;
using p2p::PeerId;
using p2p::PeerInfo;

namespace {

// A child of ctx that also ends when root does.
std::pair<base::Context, std::function<void()>> linked(const base::Context& ctx, const base::Context& root) {
  auto child = base::with_cancel(ctx);
  std::function<void()> cancel = child.second;
  uint64_t token = root.on_done(cancel);
  return {child.first, [root, token, cancel] {
            root.remove_callback(token);
            cancel();
          }};
}

}  // namespace

RendezvousService::RendezvousService(ServiceEnv env, RendezvousOptions opts)
    : env_(std::move(env)), opts_(std::move(opts)) {
  if (!opts_.advertiser && opts_.routing) {
    std::weak_ptr<CodeRouting> r = opts_.routing;
    opts_.advertiser = [r](const base::Context& ctx, const std::string& ns) -> Result<std::chrono::nanoseconds> {
      auto routing = r.lock();
      if (!routing) return errNoDht;
      return routing->advertise(ctx, ns);
    };
  }
}

RendezvousService::~RendezvousService() { close(); }

void RendezvousService::start() {
  tasks_.spawn([this](const base::Context& ctx) { report_loop(ctx); });
}

void RendezvousService::close() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    ++adv_gen_;
    cancel = std::exchange(adv_cancel_, nullptr);
  }
  if (cancel) cancel();
  tasks_.close();
}

// ---- the code's record on the DHT

// Each start or stop takes the next generation first; a start installs its
// advertisement only while no later start or stop has come, so the last call
// wins however they interleave, and no lock is held across the code's
// callback, the log line or the task's start.
void RendezvousService::start_advertising_code() {
  if (!opts_.routing && !opts_.advertiser) return;
  uint64_t gen = 0;
  std::function<void()> old;
  {
    std::lock_guard lk(mu_);
    gen = ++adv_gen_;
    old = std::exchange(adv_cancel_, nullptr);
  }
  if (old) old();
  std::string code = opts_.code ? opts_.code() : std::string();
  if (code.empty() || !env_.state->pairing_open()) return;
  base::Context actx = base::Context::background();
  {
    std::lock_guard lk(mu_);
    if (adv_gen_ != gen || tasks_.context().done()) return;
    auto [c, cancel] = base::with_cancel(tasks_.context());
    actx = c;
    adv_cancel_ = cancel;
  }
  warm_dht("advertise");
  std::string ns = code_rendezvous(code);
  Advertiser adv = opts_.advertiser;
  std::shared_ptr<base::Clock> clock = env_.clock;
  // Stopped meanwhile: the loop sees its context ended and returns at once.
  tasks_.spawn([actx, adv, ns, clock](const base::Context&) { advertise_loop(actx, adv, ns, *clock); });
}

void RendezvousService::stop_advertising_code() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    ++adv_gen_;
    cancel = std::exchange(adv_cancel_, nullptr);
  }
  if (cancel) cancel();
}

bool RendezvousService::advertising() const {
  std::lock_guard lk(mu_);
  return adv_cancel_ != nullptr;
}

// ---- look-ups on the DHT

std::shared_ptr<base::BoundedQueue<PeerInfo>> RendezvousService::find_by_code(const base::Context& ctx,
                                                                              const std::string& code) {
  if (!opts_.routing || code.empty()) return nullptr;
  warm_dht("find-by-code");
  auto out = std::make_shared<base::BoundedQueue<PeerInfo>>(1);
  auto child = linked(ctx, tasks_.context());
  base::Context fctx = child.first;
  std::function<void()> cancel = child.second;
  std::string ns = code_rendezvous(code);
  if (!tasks_.spawn([this, fctx, cancel, ns, out](const base::Context&) {
        forward_found(fctx, ns, out);
        cancel();
      })) {
    cancel();
    return nullptr;
  }
  return out;
}

void RendezvousService::forward_found(const base::Context& ctx, const std::string& ns,
                                      const std::shared_ptr<base::BoundedQueue<PeerInfo>>& out) {
  // Each provider goes on as the search finds it, not once it has ended: the
  // caller (connect by code) gives up long before a slow look-up would.
  (void)opts_.routing->find_peers(ctx, ns, [&](PeerInfo pi) {
    if (ctx.done() || pi.id == env_.self() || pi.addrs.empty()) return;
    env_.host->add_addrs(pi.id, pi.addrs, kFoundAddrTTL);
    (void)out->push(ctx, std::move(pi));
  });
  out->close();
}

Result<PeerInfo> RendezvousService::find_peer_on_dht(const base::Context& ctx, const PeerId& p) {
  if (!opts_.routing) return errNoDht;
  warm_dht("find-peer");
  auto [c, cancel] = base::with_timeout(ctx, kDhtFindPeerLimit);
  auto r = opts_.routing->find_peer(c, p);
  cancel();
  return r;
}

void RendezvousService::warm_dht(const std::string& reason) {
  if (!opts_.routing) return;
  if (!dht_warm_due(env_.steady_now())) return;
  dlog("dht: refreshing the routing table on demand (reason={})", reason);
  opts_.routing->refresh();
}

bool RendezvousService::dht_warm_due(base::SteadyTime now) {
  std::lock_guard lk(mu_);
  if (warmed_at_ != base::SteadyTime{} && now - warmed_at_ < kDhtWarmSpacing) return false;
  warmed_at_ = now;
  return true;
}

// ---- automatic detection

void RendezvousService::set_auto_detect(bool on) {
  {
    std::lock_guard lk(mu_);
    autodetect_ = on;
  }
  // The DHT's record does not depend on the switch; switching on restarts it.
  if (on && env_.state->pairing_open() && opts_.code && !opts_.code().empty()) start_advertising_code();
}

bool RendezvousService::auto_detect_on() const {
  std::lock_guard lk(mu_);
  return autodetect_ && !opts_.local_only;
}

// ---- the rendezvous service

void RendezvousService::post_rendezvous(const base::Context& ctx, const std::string& key,
                                        const std::vector<std::string>& addrs) {
  if (opts_.local_only || !opts_.https) return;
  RvEntry e;
  e.peer = env_.self().to_string();
  e.addrs = addrs;
  e.appid = env_.state->app_id();
  e.name = env_.state->name();
  e.product = env_.state->product();
  e.version = env_.state->version();
  e.os = "windows";
  HttpsRequest req;
  req.method = "POST";
  req.url = url_of(key);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::dump_json(rv_entry_json(e));
  // What the service answers changes nothing here.
  (void)opts_.https->send(ctx, req);
}

void RendezvousService::report_rendezvous_once(const base::Context& ctx) {
  if (!auto_detect_on()) return;
  std::vector<std::string> addrs = opts_.reachable_addrs ? opts_.reachable_addrs() : std::vector<std::string>{};
  if (addrs.empty()) {
    dlog("rendezvous: nothing to publish — no public or relay address available");
    return;
  }
  size_t relayed = std::count_if(addrs.begin(), addrs.end(),
                                 [](const std::string& a) { return a.find("/p2p-circuit") != std::string::npos; });
  dlog("rendezvous: publishing {} addrs ({} direct, {} relayed)", addrs.size(), addrs.size() - relayed, relayed);
  post_rendezvous(ctx, peer_rendezvous(env_.self()), addrs);
  std::string code = opts_.code ? opts_.code() : std::string();
  if (!code.empty() && env_.state->pairing_open() && !ctx.done())
    post_rendezvous(ctx, code_rendezvous(code), addrs);
}

void RendezvousService::report_loop(const base::Context& ctx) {
  do {
    report_rendezvous_once(ctx);
  } while (!ctx.wait_for(kRendezvousReportPeriod));
}

RendezvousService::Fetched RendezvousService::fetch_rendezvous(const base::Context& ctx, const std::string& key) {
  if (opts_.local_only || !opts_.https) return {};
  HttpsRequest req;
  req.url = url_of(key);
  auto resp = opts_.https->send(ctx, req);
  if (!resp || resp->status < 200 || resp->status > 299) return {};
  auto reply = parse_rv_reply(resp->body);
  if (!reply) return {};
  if (opts_.apply_served_relays) opts_.apply_served_relays(reply->relays);
  return {std::move(reply->peers), true};
}

std::vector<PeerInfo> RendezvousService::entries_to_addr_infos(const std::vector<RvEntry>& entries) {
  auto infos = tarnel::entries_to_addr_infos(entries, env_.self());
  for (const auto& pi : infos) env_.host->add_addrs(pi.id, pi.addrs, kFoundAddrTTL);
  return infos;
}

std::vector<PeerInfo> RendezvousService::lookup_rendezvous(const base::Context& ctx, const std::string& code) {
  auto f = fetch_rendezvous(ctx, code_rendezvous(code));
  if (!f.answered) return {};
  return entries_to_addr_infos(f.entries);
}

RendezvousService::PeerEntry RendezvousService::lookup_peer_entry(const base::Context& ctx, const PeerId& p) {
  auto f = fetch_rendezvous(ctx, peer_rendezvous(p));
  PeerEntry out;
  if (!f.answered) return out;
  out.answered = true;
  std::string id = p.to_string();
  for (const auto& e : f.entries)
    if (e.peer == id) out.newest = std::max(out.newest, e.t);
  for (auto& pi : entries_to_addr_infos(f.entries))
    if (pi.id == p) {
      out.info = std::move(pi);
      break;
    }
  return out;
}

PeerInfo RendezvousService::lookup_peer_addrs(const base::Context& ctx, const PeerId& p) {
  return lookup_peer_entry(ctx, p).info;
}

}  // namespace tarnel
