#include "p2p/host/rcmgr.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "os/os.h"

namespace p2p {

// ---- limits

namespace {

int64_t grow(int64_t base, int64_t inc, int64_t mib) { return base + ((inc * mib) >> 10); }

BaseLimit scale_one(const BaseLimit& b, const BaseLimitIncrease& inc, int64_t memory, int64_t fds) {
  // Below 128 MiB the base amounts apply as they are.
  int64_t mib = memory > (int64_t{128} << 20) ? memory >> 20 : 0;
  BaseLimit l;
  l.streams_inbound = grow(b.streams_inbound, inc.streams_inbound, mib);
  l.streams_outbound = grow(b.streams_outbound, inc.streams_outbound, mib);
  l.streams = grow(b.streams, inc.streams, mib);
  l.conns_inbound = grow(b.conns_inbound, inc.conns_inbound, mib);
  l.conns_outbound = grow(b.conns_outbound, inc.conns_outbound, mib);
  l.conns = grow(b.conns, inc.conns, mib);
  l.memory = grow(b.memory, inc.memory, mib);
  l.fd = b.fd;
  if (inc.fd_fraction > 0 && fds > 0)
    l.fd = std::max(static_cast<int64_t>(inc.fd_fraction * static_cast<double>(fds)), b.fd);
  return l;
}

}  // namespace

Limits ScalingLimits::scale(int64_t memory, int64_t fd_budget) const {
  return Limits{scale_one(system_base, system_increase, memory, fd_budget),
                scale_one(peer_base, peer_increase, memory, fd_budget),
                scale_one(conn_base, conn_increase, memory, fd_budget),
                scale_one(stream_base, stream_increase, memory, fd_budget)};
}

ScalingLimits default_scaling_limits() {
  ScalingLimits s;
  s.system_base = BaseLimit{.streams = 128 * 16,
                            .streams_inbound = 64 * 16,
                            .streams_outbound = 128 * 16,
                            .conns = 128,
                            .conns_inbound = 64,
                            .conns_outbound = 128,
                            .fd = 256,
                            .memory = int64_t{128} << 20};
  s.system_increase = BaseLimitIncrease{.streams = 128 * 16,
                                        .streams_inbound = 64 * 16,
                                        .streams_outbound = 128 * 16,
                                        .conns = 128,
                                        .conns_inbound = 64,
                                        .conns_outbound = 128,
                                        .memory = int64_t{1} << 30,
                                        .fd_fraction = 1};
  // 8 connections: as many as the concurrent dials to one peer.
  s.peer_base = BaseLimit{.streams = 512,
                          .streams_inbound = 256,
                          .streams_outbound = 512,
                          .conns = 8,
                          .conns_inbound = 8,
                          .conns_outbound = 8,
                          .fd = 4,
                          .memory = int64_t{64} << 20};
  s.peer_increase = BaseLimitIncrease{.streams = 256,
                                      .streams_inbound = 128,
                                      .streams_outbound = 256,
                                      .memory = int64_t{128} << 20,
                                      .fd_fraction = 1.0 / 64};
  s.conn_base = BaseLimit{.conns = 1, .conns_inbound = 1, .conns_outbound = 1, .fd = 1, .memory = int64_t{32} << 20};
  s.stream_base = BaseLimit{.streams = 1, .streams_inbound = 1, .streams_outbound = 1, .memory = int64_t{16} << 20};
  return s;
}

Limits scaled_default_limits(int64_t memory, int64_t fd_budget) {
  return default_scaling_limits().scale(memory, fd_budget);
}

Limits auto_scaled_default_limits() {
  uint64_t mem = os::total_memory() / 8;
  return scaled_default_limits(static_cast<int64_t>(std::min<uint64_t>(mem, INT64_MAX)), os::fd_limit() / 2);
}

// ---- accounting

namespace rcmgr_detail {

using base::Error;

Error limit_error(const char* what) { return base::wrap(what, errResourceLimitExceeded); }

struct Res {
  BaseLimit limit;
  ScopeStat n;

  Error check_memory(int64_t rsvp, uint8_t prio) const {
    if (rsvp < 0) return base::errorf("can't reserve negative memory. rsvp={}", rsvp);
    if (limit.memory == INT64_MAX) return Error();
    // floor(limit * (prio + 1) / 256) without overflow.
    int64_t k = int64_t{prio} + 1;
    int64_t threshold = (limit.memory / 256) * k + (limit.memory % 256) * k / 256;
    if (n.memory > INT64_MAX - rsvp || n.memory + rsvp > threshold) return errResourceLimitExceeded;
    return Error();
  }
  Error reserve_memory(int64_t size, uint8_t prio) {
    if (auto e = check_memory(size, prio)) return e;
    n.memory += size;
    return Error();
  }
  void release_memory(int64_t size) { n.memory = std::max<int64_t>(0, n.memory - size); }

  Error add_streams(int64_t in, int64_t out) {
    if (in > 0 && n.streams_inbound + in > limit.streams_inbound) return limit_error("cannot reserve inbound stream");
    if (out > 0 && n.streams_outbound + out > limit.streams_outbound)
      return limit_error("cannot reserve outbound stream");
    if (n.streams_inbound + in + n.streams_outbound + out > limit.streams) return limit_error("cannot reserve stream");
    n.streams_inbound += in;
    n.streams_outbound += out;
    return Error();
  }
  void remove_streams(int64_t in, int64_t out) {
    n.streams_inbound = std::max<int64_t>(0, n.streams_inbound - in);
    n.streams_outbound = std::max<int64_t>(0, n.streams_outbound - out);
  }

  Error add_conns(int64_t in, int64_t out, int64_t fd) {
    if (in > 0 && n.conns_inbound + in > limit.conns_inbound) return limit_error("cannot reserve inbound connection");
    if (out > 0 && n.conns_outbound + out > limit.conns_outbound)
      return limit_error("cannot reserve outbound connection");
    if (n.conns_inbound + in + n.conns_outbound + out > limit.conns) return limit_error("cannot reserve connection");
    if (fd > 0 && n.fd + fd > limit.fd) return limit_error("cannot reserve file descriptor");
    n.conns_inbound += in;
    n.conns_outbound += out;
    n.fd += fd;
    return Error();
  }
  void remove_conns(int64_t in, int64_t out, int64_t fd) {
    n.conns_inbound = std::max<int64_t>(0, n.conns_inbound - in);
    n.conns_outbound = std::max<int64_t>(0, n.conns_outbound - out);
    n.fd = std::max<int64_t>(0, n.fd - fd);
  }

  // Takes over what a child scope holds.
  Error reserve_for_child(const ScopeStat& st) {
    if (auto e = reserve_memory(st.memory, kReservationPriorityAlways)) return e;
    if (auto e = add_streams(st.streams_inbound, st.streams_outbound)) {
      release_memory(st.memory);
      return e;
    }
    if (auto e = add_conns(st.conns_inbound, st.conns_outbound, st.fd)) {
      release_memory(st.memory);
      remove_streams(st.streams_inbound, st.streams_outbound);
      return e;
    }
    return Error();
  }
  void release_for_child(const ScopeStat& st) {
    release_memory(st.memory);
    remove_streams(st.streams_inbound, st.streams_outbound);
    remove_conns(st.conns_inbound, st.conns_outbound, st.fd);
  }
};

struct Scope {
  std::string name;
  Res rc;
  int refs = 0;
};

struct State {
  std::mutex mu;
  Limits limits;
  Scope system;
  std::unordered_map<PeerId, std::unique_ptr<Scope>> peers;
  uint64_t next_conn = 0, next_stream = 0;
  InboundReserve reserve;
  int64_t unfavoured_inbound = 0;

  Scope* ref_peer_locked(const PeerId& p) {
    auto& s = peers[p];
    if (!s) s = std::make_unique<Scope>(Scope{"peer:" + p.to_string(), Res{limits.peer_default, {}}, 0});
    ++s->refs;
    return s.get();
  }
  void unref_peer_locked(const PeerId& p) {
    auto it = peers.find(p);
    if (it == peers.end()) return;
    if (--it->second->refs <= 0) peers.erase(it);
  }
};

// The state of one connection or stream scope; every field is guarded by the
// manager's lock.
struct Handle {
  std::shared_ptr<State> st;
  Scope self;
  Direction dir = Direction::outbound;
  bool uses_fd = false;
  PeerId peer;
  std::vector<Scope*> edges;  // the scopes this one counts against
  bool unfavoured = false;    // counted in the state's unfavoured_inbound
  bool done = false;

  // Applies op to this scope, then to each edge; on a refusal undoes what was
  // done and names the scope (and the edge) that refused.
  template <class Add, class Undo>
  Error add_through(Add add, Undo undo) {
    if (auto e = add(self.rc)) return base::wrap(self.name, e);
    for (size_t i = 0; i < edges.size(); ++i) {
      if (auto e = add(edges[i]->rc)) {
        for (size_t j = 0; j < i; ++j) undo(edges[j]->rc);
        undo(self.rc);
        return base::wrap(self.name, base::wrap(edges[i]->name, e));
      }
    }
    return Error();
  }

  Error reserve_memory(int64_t size, uint8_t prio) {
    std::lock_guard lk(st->mu);
    if (done) return base::wrap(self.name, errResourceScopeClosed);
    return add_through([&](Res& r) { return r.reserve_memory(size, prio); },
                       [&](Res& r) { r.release_memory(size); });
  }
  void release_memory(int64_t size) {
    std::lock_guard lk(st->mu);
    if (done) return;
    size = std::min(size, self.rc.n.memory);
    self.rc.release_memory(size);
    for (auto* e : edges) e->rc.release_memory(size);
  }
  ScopeStat stat() {
    std::lock_guard lk(st->mu);
    return self.rc.n;
  }
  PeerId peer_id() {
    std::lock_guard lk(st->mu);
    return peer;
  }
  void finish() {
    std::lock_guard lk(st->mu);
    if (done) return;
    for (auto* e : edges) e->rc.release_for_child(self.rc.n);
    edges.clear();
    if (!peer.empty()) st->unref_peer_locked(peer);
    if (unfavoured) st->unfavoured_inbound = std::max<int64_t>(0, st->unfavoured_inbound - 1);
    unfavoured = false;
    self.rc.n = ScopeStat{};
    done = true;
  }
};

}  // namespace rcmgr_detail

using rcmgr_detail::Handle;

// ---- scopes

ConnScope::ConnScope(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
ConnScope::ConnScope(ConnScope&&) noexcept = default;
ConnScope& ConnScope::operator=(ConnScope&& o) noexcept {
  if (this != &o) {
    if (h_) h_->finish();
    h_ = std::move(o.h_);
  }
  return *this;
}
ConnScope::~ConnScope() {
  if (h_) h_->finish();
}
const std::string& ConnScope::name() const { return h_->self.name; }
Direction ConnScope::direction() const { return h_->dir; }
bool ConnScope::uses_fd() const { return h_->uses_fd; }
PeerId ConnScope::peer() const { return h_->peer_id(); }
base::Error ConnScope::reserve_memory(int64_t size, uint8_t prio) { return h_->reserve_memory(size, prio); }
void ConnScope::release_memory(int64_t size) { h_->release_memory(size); }
ScopeStat ConnScope::stat() const { return h_->stat(); }
void ConnScope::done() { h_->finish(); }

base::Error ConnScope::set_peer(const PeerId& p) {
  auto& st = *h_->st;
  // The policy is asked before the lock is taken.
  std::function<bool(const PeerId&)> favoured;
  {
    std::lock_guard lk(st.mu);
    if (h_->dir == Direction::inbound && st.reserve.slots > 0) favoured = st.reserve.favoured;
  }
  bool unfavoured = favoured && !favoured(p);
  std::lock_guard lk(st.mu);
  if (h_->done) return base::wrap(h_->self.name, errResourceScopeClosed);
  if (!h_->peer.empty()) return base::Error::make("connection scope already attached to a peer");
  if (unfavoured && st.unfavoured_inbound >= st.limits.system.conns_inbound - st.reserve.slots)
    return base::wrap(h_->self.name,
                      base::wrap("system", rcmgr_detail::limit_error("inbound connections left are reserved")));
  rcmgr_detail::Scope* ps = st.ref_peer_locked(p);
  if (auto e = ps->rc.reserve_for_child(h_->self.rc.n)) {
    auto err = base::wrap(ps->name, e);
    st.unref_peer_locked(p);
    return err;
  }
  h_->peer = p;
  h_->edges = {ps, &st.system};
  if (unfavoured) {
    h_->unfavoured = true;
    ++st.unfavoured_inbound;
  }
  return base::Error();
}

StreamScope::StreamScope(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
StreamScope::StreamScope(StreamScope&&) noexcept = default;
StreamScope& StreamScope::operator=(StreamScope&& o) noexcept {
  if (this != &o) {
    if (h_) h_->finish();
    h_ = std::move(o.h_);
  }
  return *this;
}
StreamScope::~StreamScope() {
  if (h_) h_->finish();
}
const std::string& StreamScope::name() const { return h_->self.name; }
Direction StreamScope::direction() const { return h_->dir; }
PeerId StreamScope::peer() const { return h_->peer_id(); }
base::Error StreamScope::reserve_memory(int64_t size, uint8_t prio) { return h_->reserve_memory(size, prio); }
void StreamScope::release_memory(int64_t size) { h_->release_memory(size); }
ScopeStat StreamScope::stat() const { return h_->stat(); }
void StreamScope::done() { h_->finish(); }

// ---- manager

ResourceManager::ResourceManager(Limits limits) : s_(std::make_shared<rcmgr_detail::State>()) {
  s_->limits = limits;
  s_->system = rcmgr_detail::Scope{"system", rcmgr_detail::Res{limits.system, {}}, 1};
}

ResourceManager::~ResourceManager() = default;

base::Result<ConnScope> ResourceManager::open_connection(Direction dir, bool uses_fd, const PeerId& peer) {
  auto h = std::make_unique<Handle>();
  h->st = s_;
  h->dir = dir;
  h->uses_fd = uses_fd;
  int64_t in = dir == Direction::inbound ? 1 : 0, out = 1 - in, fd = uses_fd ? 1 : 0;
  {
    std::lock_guard lk(s_->mu);
    h->self = rcmgr_detail::Scope{"conn-" + std::to_string(++s_->next_conn), rcmgr_detail::Res{s_->limits.conn, {}}, 0};
    h->edges = {&s_->system};
    if (auto e = h->add_through([&](rcmgr_detail::Res& r) { return r.add_conns(in, out, fd); },
                                [&](rcmgr_detail::Res& r) { r.remove_conns(in, out, fd); })) {
      h->edges.clear();
      h->done = true;
      return e;
    }
  }
  ConnScope scope(std::move(h));
  if (!peer.empty()) {
    if (auto e = scope.set_peer(peer)) return e;  // the scope gives its share back
  }
  return scope;
}

base::Result<StreamScope> ResourceManager::open_stream(const PeerId& peer, Direction dir) {
  auto h = std::make_unique<Handle>();
  h->st = s_;
  h->dir = dir;
  h->peer = peer;
  int64_t in = dir == Direction::inbound ? 1 : 0, out = 1 - in;
  std::lock_guard lk(s_->mu);
  h->self =
      rcmgr_detail::Scope{"stream-" + std::to_string(++s_->next_stream), rcmgr_detail::Res{s_->limits.stream, {}}, 0};
  h->edges = {s_->ref_peer_locked(peer), &s_->system};
  if (auto e = h->add_through([&](rcmgr_detail::Res& r) { return r.add_streams(in, out); },
                              [&](rcmgr_detail::Res& r) { r.remove_streams(in, out); })) {
    s_->unref_peer_locked(peer);
    h->edges.clear();
    h->done = true;
    return e;
  }
  return StreamScope(std::move(h));
}

void ResourceManager::set_inbound_reserve(InboundReserve r) {
  std::lock_guard lk(s_->mu);
  s_->reserve = std::move(r);
}

int64_t ResourceManager::unfavoured_inbound() const {
  std::lock_guard lk(s_->mu);
  return s_->unfavoured_inbound;
}

const Limits& ResourceManager::limits() const { return s_->limits; }

int64_t ResourceManager::system_conn_limit() const { return s_->limits.system.conns; }

ScopeStat ResourceManager::system_stat() const {
  std::lock_guard lk(s_->mu);
  return s_->system.rc.n;
}

ScopeStat ResourceManager::peer_stat(const PeerId& p) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->peers.find(p);
  return it == s_->peers.end() ? ScopeStat{} : it->second->rc.n;
}

}  // namespace p2p
