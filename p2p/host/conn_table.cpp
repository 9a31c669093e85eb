#include "p2p/host/conn_table.h"

#include <algorithm>
#include <tuple>

namespace p2p::host {

ConnTable::Notifiees ConnTable::add(const std::shared_ptr<ConnImpl>& c) {
  Notifiees ns;
  std::vector<std::function<void()>> watching;
  {
    std::lock_guard lk(mu_);
    conns_[c->remote_peer()].push_back(c);
    ns = notifiees_;
    for (const auto& [token, w] : watchers_)
      if (w.peer == c->remote_peer()) watching.push_back(w.fn);
  }
  for (const auto& fn : watching) fn();
  return ns;
}

std::optional<ConnTable::Removed> ConnTable::remove(const std::shared_ptr<ConnImpl>& c) {
  Removed out;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(c->remote_peer());
    if (it == conns_.end()) return std::nullopt;
    auto& v = it->second;
    auto before = v.size();
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
    if (v.size() == before) return std::nullopt;
    out.last = v.empty();
    if (out.last) conns_.erase(it);
    out.notifiees = notifiees_;
    if (!conns_.empty()) return out;
  }
  emptied_.notify_all();
  return out;
}

void ConnTable::clear() {
  {
    std::lock_guard lk(mu_);
    conns_.clear();
  }
  emptied_.notify_all();
}

std::shared_ptr<ConnImpl> ConnTable::best(const PeerId& p, bool allow_limited) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(p);
  if (it == conns_.end()) return nullptr;
  std::shared_ptr<ConnImpl> best;
  auto rank = [](const ConnImpl& c) { return std::make_tuple(!c.limited(), !c.relayed(), c.num_streams()); };
  for (const auto& c : it->second) {
    if (c->is_closed() || (c->limited() && !allow_limited)) continue;
    if (!best || rank(*c) > rank(*best)) best = c;
  }
  return best;
}

std::shared_ptr<ConnImpl> ConnTable::direct(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(p);
  if (it == conns_.end()) return nullptr;
  for (const auto& c : it->second)
    if (!c->is_closed() && !c->relayed()) return c;
  return nullptr;
}

std::vector<std::shared_ptr<Conn>> ConnTable::to_peer(const PeerId& p) const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Conn>> v;
  auto it = conns_.find(p);
  if (it != conns_.end())
    for (const auto& c : it->second) v.push_back(c);
  return v;
}

std::vector<std::shared_ptr<ConnImpl>> ConnTable::all() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<ConnImpl>> v;
  for (const auto& [p, cs] : conns_)
    for (const auto& c : cs) v.push_back(c);
  return v;
}

std::vector<PeerId> ConnTable::peers() const {
  std::lock_guard lk(mu_);
  std::vector<PeerId> v;
  for (const auto& [p, cs] : conns_) v.push_back(p);
  return v;
}

Connectedness ConnTable::connectedness(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(p);
  if (it == conns_.end()) return Connectedness::not_connected;
  for (const auto& c : it->second)
    if (!c->limited() && !c->is_closed()) return Connectedness::connected;
  return it->second.empty() ? Connectedness::not_connected : Connectedness::limited;
}

void ConnTable::add_notifiee(std::shared_ptr<Notifiee> n) {
  std::lock_guard lk(mu_);
  notifiees_.push_back(std::move(n));
}

void ConnTable::remove_notifiee(const std::shared_ptr<Notifiee>& n) {
  std::lock_guard lk(mu_);
  notifiees_.erase(std::remove(notifiees_.begin(), notifiees_.end(), n), notifiees_.end());
}

ConnTable::Notifiees ConnTable::notifiees() const {
  std::lock_guard lk(mu_);
  return notifiees_;
}

uint64_t ConnTable::watch(const PeerId& p, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  uint64_t token = next_token_++;
  watchers_.emplace(token, Watcher{p, std::move(fn)});
  return token;
}

void ConnTable::unwatch(uint64_t token) {
  std::lock_guard lk(mu_);
  watchers_.erase(token);
}

bool ConnTable::wait_empty_until(base::SteadyTime t) {
  std::unique_lock lk(mu_);
  return emptied_.wait_until(lk, t, [&] { return conns_.empty(); });
}

}  // namespace p2p::host
