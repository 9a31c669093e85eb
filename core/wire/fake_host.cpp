/*
 * Connects FakeHost objects within one process without a network. link records a connection view
 * on both hosts. open_stream picks a link to the peer, makes an in-memory stream pair and hands
 * the far end to the other host, whose accept runs the registered handler as a task. Addresses are
 * only stored and listed, and connect succeeds only when a link exists. Each method holds only its
 * own host's lock and releases it before calling into the other host.
 */
#include "core/wire/fake_host.h"

#include <algorithm>
#include <atomic>

#include "p2p/core/errors.h"
#include "p2p/core/network.h"

namespace tarnel {

namespace {
// Shared by all hosts in the process, so every link gets a distinct id, starting at "1", which
// both ends record.
std::atomic<uint64_t> next_conn_id{1};
}

FakeHost::FakeHost(p2p::PeerId self) : self_(std::move(self)) {}

FakeHost::~FakeHost() { close(); }

void FakeHost::link(FakeHost& a, FakeHost& b, bool limited, const std::string& addr) {
  auto remote = p2p::Multiaddr::parse(addr);
  std::string id = std::to_string(next_conn_id++);
  auto view = [&](const p2p::PeerId& peer, const char* dir) {
    ConnView v;
    v.id = id;
    v.peer = peer;
    if (remote) v.remote = *remote;
    v.dir = dir;
    v.opened = std::chrono::system_clock::now();
    v.limited = limited;
    return v;
  };
  {
    std::lock_guard lk(a.mu_);
    // a's lock is released before b's is taken. a sees the link as outbound and b as inbound,
    // under the same id.
    a.links_[b.self_].push_back({view(b.self_, "outbound"), &b});
  }
  std::lock_guard lk(b.mu_);
  b.links_[a.self_].push_back({view(a.self_, "inbound"), &a});
}

base::Result<std::unique_ptr<Stream>> FakeHost::open_stream(const base::Context& ctx, const p2p::PeerId& p,
                                                            std::vector<std::string> protos,
                                                            p2p::NewStreamOptions opts) {
  FakeHost* other = nullptr;
  bool limited = true;
  {
    std::lock_guard lk(mu_);
    if (closed_) return p2p::errHostClosed;
    auto it = links_.find(p);
    if (it == links_.end() || it->second.empty()) return p2p::errNoAddresses;
    // The first unlimited link wins. When every link is limited, the last link's host is used and
    // the stream is marked limited.
    for (const auto& l : it->second) {
      other = l.other;
      if (!l.view.limited) {
        limited = false;
        break;
      }
    }
  }
  if (limited && !opts.allow_limited) return p2p::errLimitedConn;
  if (ctx.done()) return ctx.err();
  // Protocols are tried in the given order with a fresh pair each time. The first one the other
  // host has a handler for is used, and rejected pairs are dropped.
  for (const auto& proto : protos) {
    MemPairOptions o;
    o.a_sees = p;
    o.b_sees = self_;
    o.limited = limited;
    auto [mine, theirs] = mem_stream_pair(o);
    if (other->accept(proto, std::move(theirs))) return std::move(mine);
  }
  return p2p::errProtocolsNotSupported;
}

bool FakeHost::accept(const std::string& proto, std::unique_ptr<Stream> s) {
  Handler h;
  {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(proto);
    if (closed_ || it == handlers_.end()) return false;
    // The handler is copied under the lock, so the task keeps its own copy even if the handler is
    // later replaced or removed.
    h = it->second;
  }
  auto owned = std::shared_ptr<Stream>(std::move(s));
  return tasks_.spawn([h, owned](const base::Context& ctx) {
    // The stream is bound to the task's context while the handler runs, then unbound and closed
    // when the handler returns.
    uint64_t tok = owned->bind_context(ctx);
    h(ctx, *owned);
    ctx.remove_callback(tok);
    owned->close();
  });
}

base::Error FakeHost::connect(const base::Context& ctx, const p2p::PeerInfo& pi) {
  std::lock_guard lk(mu_);
  auto it = links_.find(pi.id);
  // Only a recorded link counts; stored addresses play no part.
  return it != links_.end() && !it->second.empty() ? base::Error() : p2p::errNoAddresses;
}

base::Error FakeHost::connect_at(const base::Context& ctx, const p2p::PeerInfo& pi, bool) {
  return connect(ctx, pi);
}

void FakeHost::add_addrs(const p2p::PeerId& p, const std::vector<p2p::Multiaddr>& a, std::chrono::seconds ttl) {
  // A zero or negative ttl adds nothing, and addresses already known are not added twice.
  if (ttl <= std::chrono::seconds(0)) return;
  std::lock_guard lk(mu_);
  auto& known = addrs_[p];
  for (const auto& x : a)
    if (std::find(known.begin(), known.end(), x) == known.end()) known.push_back(x);
}

void FakeHost::set_addrs(const p2p::PeerId& p, const std::vector<p2p::Multiaddr>& a, std::chrono::seconds ttl) {
  // A positive ttl adds. Otherwise the listed addresses are removed, which is how a zero ttl
  // forgets them.
  if (ttl > std::chrono::seconds(0)) return add_addrs(p, a, ttl);
  std::lock_guard lk(mu_);
  auto& known = addrs_[p];
  std::erase_if(known, [&](const p2p::Multiaddr& x) { return std::find(a.begin(), a.end(), x) != a.end(); });
}

std::vector<p2p::Multiaddr> FakeHost::addrs(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = addrs_.find(p);
  return it == addrs_.end() ? std::vector<p2p::Multiaddr>{} : it->second;
}

std::vector<ConnView> FakeHost::conns(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  std::vector<ConnView> out;
  if (auto it = links_.find(p); it != links_.end())
    for (const auto& l : it->second) out.push_back(l.view);
  return out;
}

void FakeHost::drop_links_to(const p2p::PeerId& p, const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = links_.find(p);
  if (it == links_.end()) return;
  // An empty id drops every link to the peer, and an emptied entry is erased, so open_stream and
  // connect then see no link.
  std::erase_if(it->second, [&](const Link& l) { return id.empty() || l.view.id == id; });
  if (it->second.empty()) links_.erase(it);
}

bool FakeHost::close_conn(const p2p::PeerId& p, const std::string& id) {
  FakeHost* other = nullptr;
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(p);
    if (it == links_.end()) return false;
    for (const auto& l : it->second)
      if (l.view.id == id) other = l.other;
  }
  // An unknown id changes nothing. Otherwise each side drops the link under its own lock, one
  // after the other.
  if (!other) return false;
  drop_links_to(p, id);
  other->drop_links_to(self_, id);
  return true;
}

base::Error FakeHost::close_peer(const p2p::PeerId& p) {
  std::vector<FakeHost*> others;
  {
    std::lock_guard lk(mu_);
    if (closed_) return p2p::errHostClosed;
    if (auto it = links_.find(p); it != links_.end())
      for (const auto& l : it->second) others.push_back(l.other);
  }
  drop_links_to(p, "");
  for (auto* o : others) o->drop_links_to(self_, "");
  return base::Error();
}

void FakeHost::set_handler(const std::string& proto, Handler h) {
  std::lock_guard lk(mu_);
  handlers_[proto] = std::move(h);
}

void FakeHost::remove_handler(const std::string& proto) {
  std::lock_guard lk(mu_);
  handlers_.erase(proto);
}

void FakeHost::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // tasks_ is closed outside the lock; closed_ already stops accept and open_stream from starting
  // new work.
  tasks_.close();
}

}  // namespace tarnel
