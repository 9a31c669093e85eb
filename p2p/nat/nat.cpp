/*
 * Keeps NAT port mappings for a host's listen addresses on a background thread. The free functions
 * turn listen addresses into MapEntry values (protocol and internal port) and back into external
 * addresses. start() spawns run(), which finds a gateway, reads its external address, maps the
 * wanted entries and publishes the result. It then loops, woken by Wake pokes from ListenWatch or
 * resync(), by the renewal deadline and by the external-address deadline, and searches for the
 * gateway again after repeated unreachable errors. Getters on other threads read the state under
 * mu_, and gateway calls are made with mu_ released.
 */
#include "p2p/nat/nat.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <random>

#include "p2p/core/network.h"
#include "p2p/host/basic_host.h"

namespace p2p::nat {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Total time remove_all may spend deleting; mappings not reached by then are left to run out with
// their leases.
constexpr std::chrono::seconds kRemoveBudget{10};
// After the held and internal ports, establish draws this many ports uniformly from
// [kRandomPortLow, 65534].
constexpr int kRandomPortTries = 3;
constexpr uint16_t kRandomPortLow = 10000;

// A port is two big-endian bytes: {0x0F, 0xA1} gives 4001. Any other length gives 0, which callers
// treat as no port.
uint16_t port_of(const Component& c) {
  return c.value.size() == 2 ? static_cast<uint16_t>(c.value[0] << 8 | c.value[1]) : 0;
}

// The generator is static, so every NatManager shares it; the mutex serializes the draws.
uint16_t random_port() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<int>(kRandomPortLow, 65534)(gen);
}

std::string entry_text(const MapEntry& e) { return fmt::format("{}/{}", e.proto, e.port); }

}  // namespace

std::optional<MapEntry> entry_for(const Multiaddr& listen, std::string_view internal_ip) {
  const auto& c = listen.components();
  if (c.size() < 2 || c[0].proto != Proto::ip4 || c[0].value.size() != 4) return std::nullopt;
  if (c[1].proto != Proto::tcp && c[1].proto != Proto::udp) return std::nullopt;
  const uint16_t port = port_of(c[1]);
  if (port == 0) return std::nullopt;
  if (!is_unspecified_addr(listen)) {
    if (internal_ip.empty() ? is_loopback_addr(listen) : c[0].value_text() != internal_ip) return std::nullopt;
  }
  return MapEntry{c[1].proto == Proto::tcp ? "tcp" : "udp", port};
}

// Keeps each entry once, in first-seen order, so quic-v1 and webrtc-direct listeners on the same
// UDP port share one mapping.
std::vector<MapEntry> mapping_entries(const std::vector<Multiaddr>& listen, std::string_view internal_ip) {
  std::vector<MapEntry> out;
  for (const auto& a : listen) {
    auto e = entry_for(a, internal_ip);
    if (e && std::find(out.begin(), out.end(), *e) == out.end()) out.push_back(*e);
  }
  return out;
}

std::optional<Multiaddr> external_addr(const Multiaddr& listen, const std::string& ext_ip, uint16_t ext_port) {
  const auto& c = listen.components();
  if (c.size() < 2 || ext_port == 0) return std::nullopt;
  auto ip = Component::from_text(Proto::ip4, ext_ip);
  auto port = Component::from_text(c[1].proto, std::to_string(ext_port));
  if (!ip || !port) return std::nullopt;
  std::vector<Component> out{*ip, *port};
  out.insert(out.end(), c.begin() + 2, c.end());
  Multiaddr m(std::move(out));
  if (is_unspecified_addr(m)) return std::nullopt;
  return m;
}

// The manager's wake-up: a listener changed, or it is closing.
struct NatManager::Wake {
  std::mutex mu;
  std::condition_variable cv;
  // Set by poke() and consumed by run() with a swap. The context-end callback notifies cv without
  // setting it.
  bool resync = false;

  // The flag is written under mu before notifying, so a waiter that has just checked its predicate
  // cannot miss the wake-up.
  void poke() {
    {
      std::lock_guard lk(mu);
      resync = true;
    }
    cv.notify_all();
  }
};

namespace {

// Holds the Wake weakly, so host events that arrive after the manager is gone do nothing. Both
// opening and closing a listener trigger a resync.
class ListenWatch final : public Notifiee {
 public:
  explicit ListenWatch(std::weak_ptr<NatManager::Wake> w) : w_(std::move(w)) {}
  void listen(const Multiaddr&) override { poke(); }
  void listen_close(const Multiaddr&) override { poke(); }

 private:
  void poke() {
    if (auto w = w_.lock()) w->poke();
  }
  std::weak_ptr<NatManager::Wake> w_;
};

}  // namespace

// The host is kept as a weak_ptr, so the manager does not keep it alive. current_listen() copes
// with it being gone.
NatManager::NatManager(std::shared_ptr<BasicHost> host, NatOptions opts)
    : host_(host), opts_(std::move(opts)), wake_(std::make_shared<Wake>()) {}

NatManager::~NatManager() { close(); }

// life_mu_ serializes start() against close(). closed_ is read under mu_ because the getters read
// it there. The listener watch is registered only when the addresses come from the host. If spawn
// fails, started_ stays true, so start() cannot be retried.
Error NatManager::start() {
  std::lock_guard life(life_mu_);
  if (started_) return Error::make("nat manager already started");
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error::make("nat manager is closed");
  }
  started_ = true;
  if (auto h = host_.lock(); h && !opts_.listen_addrs) {
    notifiee_ = std::make_shared<ListenWatch>(wake_);
    h->add_notifiee(notifiee_);
  }
  tasks_ = std::make_unique<base::TaskGroup>();
  if (!tasks_->spawn([this](const base::Context& ctx) { run(ctx); })) return Error::make("nat manager: no thread");
  return {};
}

// closed_ is set first so the getters go empty at once and publish() stops reporting. The notifiee
// is removed so no further pokes arrive. Closing the task group ends run()'s context, and run()
// then deletes the mappings.
void NatManager::close() {
  std::lock_guard life(life_mu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (notifiee_) {
    if (auto h = host_.lock()) h->remove_notifiee(notifiee_);
    notifiee_.reset();
  }
  if (tasks_) tasks_->close();
}

// Works from the listen_ and mappings_ recorded by the last sync, both read under one lock so they
// agree. Entries still at external port 0 are skipped. Empty when closed or when the external
// address is unknown.
std::vector<Multiaddr> NatManager::mapped_addrs() const {
  std::lock_guard lk(mu_);
  std::vector<Multiaddr> out;
  if (closed_ || ext_ip_.empty()) return out;
  for (const auto& l : listen_) {
    auto e = entry_for(l, internal_ip_);
    if (!e) continue;
    auto it = mappings_.find(*e);
    if (it == mappings_.end() || it->second == 0) continue;
    auto m = external_addr(l, ext_ip_, it->second);
    if (m && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
  }
  return out;
}

std::optional<Multiaddr> NatManager::mapping(const Multiaddr& listen) const {
  std::lock_guard lk(mu_);
  if (closed_ || ext_ip_.empty()) return std::nullopt;
  auto e = entry_for(listen, internal_ip_);
  if (!e) return std::nullopt;
  auto it = mappings_.find(*e);
  if (it == mappings_.end() || it->second == 0) return std::nullopt;
  return external_addr(listen, ext_ip_, it->second);
}

bool NatManager::has_discovered_nat() const {
  std::lock_guard lk(mu_);
  return !closed_ && !type_.empty();
}

std::string NatManager::gateway_type() const {
  std::lock_guard lk(mu_);
  return type_;
}

std::string NatManager::external_ip() const {
  std::lock_guard lk(mu_);
  return ext_ip_;
}

void NatManager::resync() { wake_->poke(); }

void NatManager::log(const std::string& line) const {
  if (opts_.log) opts_.log(line);
}

// An explicit listen_addrs option takes precedence over the host. A host that is already gone
// yields no addresses.
std::vector<Multiaddr> NatManager::current_listen() const {
  if (opts_.listen_addrs) return opts_.listen_addrs();
  if (auto h = host_.lock()) return h->listen_addrs();
  return {};
}

// Both searches share one deadline: with a 10 s timeout and UPnP failing after 2.3 s, NAT-PMP gets
// about 7.7 s, and it is skipped when nothing is left. A finished context returns its own error.
// Otherwise the messages are joined with "; " and wrapped in errNoGateway so callers can match it
// with base::is.
Result<std::unique_ptr<Gateway>> NatManager::discover(const base::Context& ctx) {
  if (opts_.discover) return opts_.discover(ctx);
  const auto deadline = Clock::now() + opts_.discovery_timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  std::vector<std::string> errs;
  if (opts_.upnp) {
    auto g = discover_upnp(ctx, DiscoverOptions{opts_.multicast_if, left()});
    if (g) return g;
    errs.push_back(g.error().message());
  }
  if (opts_.natpmp && !ctx.done() && left().count() > 0) {
    auto g = discover_natpmp(ctx, DiscoverOptions{opts_.multicast_if, left()});
    if (g) return g;
    errs.push_back(g.error().message());
  }
  if (ctx.done()) return ctx.err();
  std::string all;
  for (const auto& e : errs) all += (all.empty() ? "" : "; ") + e;
  return base::Error::wrapped(fmt::format("no NAT found: [{}]", all), errNoGateway);
}

void NatManager::run(const base::Context& ctx) {
  // Wake the loop below when the context ends.
  auto wake = wake_;
  // Taking and releasing the lock before notifying keeps the notify from landing between the
  // loop's predicate check and its wait. The callback holds its own shared_ptr, so Wake stays
  // alive.
  uint64_t token = ctx.on_done([wake] {
    { std::lock_guard lk(wake->mu); }
    wake->cv.notify_all();
  });

  auto g = discover(ctx);
  // With no gateway the thread ends and the manager stays idle: the getters report nothing until
  // close().
  if (!g) {
    if (!ctx.done()) log("nat: DiscoverNAT error: " + g.error().message());
    ctx.remove_callback(token);
    return;
  }
  gw_ = std::move(*g);
  {
    std::lock_guard lk(mu_);
    type_ = gw_->type();
    internal_ip_ = gw_->internal_ip();
  }
  log(fmt::format("nat: found {} gateway at {}; this host is {} there", gw_->type(), gw_->device_ip(),
                  gw_->internal_ip()));
  // The external address is read before sync and publish so the first publish can already form
  // external addresses.
  refresh_external_ip();
  sync(ctx);
  publish();

  // Renewal runs every third of the lease, with a floor of 100 ms: a 60 s lease renews every 20 s,
  // a 600 ms lease every 200 ms.
  const auto renew_every = std::max<Clock::duration>(opts_.lease / 3, std::chrono::milliseconds(100));
  const auto refresh_every = std::max<Clock::duration>(opts_.external_ip_refresh, std::chrono::milliseconds(100));
  auto next_renew = Clock::now() + renew_every, next_refresh = Clock::now() + refresh_every;
  while (!ctx.done()) {
    bool resync = false;
    {
      std::unique_lock lk(wake_->mu);
      // Sleeps until the earlier of the two deadlines, a poke, or the context ending. The swap
      // consumes the resync flag under the lock.
      wake_->cv.wait_until(lk, std::min(next_renew, next_refresh), [&] { return wake_->resync || ctx.done(); });
      std::swap(resync, wake_->resync);
    }
    if (ctx.done()) break;
    if (resync) sync(ctx);
    if (Clock::now() >= next_renew) {
      renew_all();
      next_renew = Clock::now() + renew_every;
    }
    if (Clock::now() >= next_refresh) {
      refresh_external_ip();
      next_refresh = Clock::now() + refresh_every;
    }
    // Counted by establish: each unreachable answer adds one, and a success resets it.
    if (unreachable_in_a_row_ >= kRediscoveryThreshold) rediscover(ctx);
    // Runs every pass; on_change fires only when the list actually differs from the last one
    // published.
    publish();
  }
  ctx.remove_callback(token);
  remove_all();
}

// Under the lock, records the listen addresses, removes entries no longer wanted and collects new
// ones. The gateway is then called with the lock released so the getters never wait on the
// network. A dropped entry with external port 0 was never mapped, so there is nothing to delete.
void NatManager::sync(const base::Context& ctx) {
  auto listen = current_listen();
  std::vector<MapEntry> wanted, added;
  std::vector<std::pair<MapEntry, uint16_t>> dropped;
  {
    std::lock_guard lk(mu_);
    listen_ = listen;
    wanted = mapping_entries(listen, internal_ip_);
    for (auto it = mappings_.begin(); it != mappings_.end();) {
      if (std::find(wanted.begin(), wanted.end(), it->first) == wanted.end()) {
        dropped.emplace_back(it->first, it->second);
        it = mappings_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& e : wanted)
      if (!mappings_.count(e)) added.push_back(e);
  }
  for (const auto& [e, ext] : dropped) {
    log("nat: stopping maintenance of port mapping " + entry_text(e));
    if (ext == 0) continue;
    if (auto err = gw_->delete_mapping(e.proto, e.port, ext))
      log(fmt::format("nat: deleting port mapping {} failed: {}", entry_text(e), err.message()));
  }
  for (const auto& e : added) {
    if (ctx.done()) return;
    log("nat: starting maintenance of port mapping " + entry_text(e));
    // A failed mapping is stored as 0 all the same, so the next renew_all tries it again.
    uint16_t ext = establish(e, 0);
    std::lock_guard lk(mu_);
    mappings_[e] = ext;
  }
}

// Candidate order: the held port (so a renewal keeps its external port), then the internal port
// unless it equals the held one, then three random ports. New tcp/4001 tries [4001, r1, r2, r3];
// renewing held 12345 tries [12345, 4001, r1, r2, r3]. The lease is rounded up to whole seconds,
// so 600 ms becomes 1 s.
uint16_t NatManager::establish(const MapEntry& e, uint16_t held) {
  const auto lease = std::chrono::ceil<std::chrono::seconds>(opts_.lease);
  std::vector<uint16_t> ports;
  if (held != 0) ports.push_back(held);
  if (e.port != held) ports.push_back(e.port);
  for (int i = 0; i < kRandomPortTries; ++i) ports.push_back(random_port());
  Error last;
  for (uint16_t p : ports) {
    auto r = gw_->add_mapping(e.proto, e.port, p, permanent_only_ ? std::chrono::seconds(0) : lease);
    // Once set, permanent_only_ makes every later request on this manager lease-less.
    if (!r && base::is(r.error(), errOnlyPermanentLeases) && !permanent_only_) {
      // Some gateways map only without a lease; such mappings last until we delete them.
      permanent_only_ = true;
      r = gw_->add_mapping(e.proto, e.port, p, std::chrono::seconds(0));
    }
    if (r) {
      unreachable_in_a_row_ = 0;
      if (*r != held) log(fmt::format("nat: mapped {} to external port {}", entry_text(e), *r));
      return *r;
    }
    last = r.error();
    // Unreachable ends the attempt at once and counts toward rediscovery. Other errors, such as a
    // conflict, move on to the next candidate. The function returns 0 when all fail.
    if (base::is(last, errGatewayUnreachable)) {
      ++unreachable_in_a_row_;
      break;
    }
  }
  log(fmt::format("nat: NAT port mapping failed {}: {}", entry_text(e), last.message()));
  return 0;
}

// Works on a snapshot so the gateway calls run unlocked. A failed renewal stores 0, which
// withdraws the address at the next publish; the next round retries it with nothing held.
void NatManager::renew_all() {
  std::vector<std::pair<MapEntry, uint16_t>> held;
  {
    std::lock_guard lk(mu_);
    held.assign(mappings_.begin(), mappings_.end());
  }
  for (const auto& [e, ext] : held) {
    uint16_t now = establish(e, ext);
    std::lock_guard lk(mu_);
    if (auto it = mappings_.find(e); it != mappings_.end()) it->second = now;
  }
}

// A failed read clears ext_ip_, so mapped_addrs() returns nothing until a later read succeeds.
void NatManager::refresh_external_ip() {
  auto ip = gw_->external_ip();
  if (!ip) log("nat: reading the external address failed: " + ip.error().message());
  std::string v = ip ? *ip : std::string();
  std::lock_guard lk(mu_);
  ext_ip_ = v;
}

void NatManager::rediscover(const base::Context& ctx) {
  log("nat: NAT rediscovery triggered due to repeated connection failures");
  // Reset before searching, so a failed search is not repeated on the next pass; it takes three
  // new unreachable failures to search again.
  unreachable_in_a_row_ = 0;
  auto g = discover(ctx);
  if (!g) {
    if (!ctx.done()) log("nat: NAT rediscovery failed: " + g.error().message());
    return;
  }
  // A gateway that restarted has forgotten our mappings; one that did not
  // lets them run out.
  gw_ = std::move(*g);
  {
    std::lock_guard lk(mu_);
    type_ = gw_->type();
    internal_ip_ = gw_->internal_ip();
  }
  refresh_external_ip();
  renew_all();
  log("nat: NAT rediscovery successful");
}

// After close, mapped_addrs() is empty; the closed_ check keeps that empty list from reaching
// on_change. The callback runs with no lock held.
void NatManager::publish() {
  auto now = mapped_addrs();
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  if (now == published_) return;
  published_ = now;
  if (opts_.on_change) opts_.on_change(now);
}

// mappings_ is cleared first so the getters stop reporting at once. The deadline is checked before
// each delete, so one slow delete can still overrun it. Resetting gw_ releases the gateway's
// resources.
void NatManager::remove_all() {
  std::vector<std::pair<MapEntry, uint16_t>> held;
  {
    std::lock_guard lk(mu_);
    held.assign(mappings_.begin(), mappings_.end());
    mappings_.clear();
  }
  const auto deadline = Clock::now() + kRemoveBudget;
  for (const auto& [e, ext] : held) {
    if (ext == 0) continue;
    if (Clock::now() >= deadline) {
      log("nat: out of time deleting port mappings; the rest run out with their leases");
      break;
    }
    if (auto err = gw_->delete_mapping(e.proto, e.port, ext))
      log(fmt::format("nat: deleting port mapping {} failed: {}", entry_text(e), err.message()));
  }
  gw_.reset();
}

}  // namespace p2p::nat
