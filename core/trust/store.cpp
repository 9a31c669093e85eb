/*
 * Holds one node's trust list behind a mutex and writes its files through a TrustListWriter. Each
 * mutator changes list_ under mu_, takes a writer snapshot while still locked, releases the lock,
 * and only then writes. The snapshot is pinned-only, metadata-only or both, chosen by the caller.
 * Write errors are dropped everywhere except pin_paired, which returns them and withdraws a pin it
 * just added when the write fails. Readers copy their result out under the lock.
 */
#include "core/trust/store.h"

#include <algorithm>

namespace tarnel {

namespace {
// A missing peer yields an empty string, so an unknown peer and an empty stored value look the
// same to callers.
template <class M>
std::string lookup(const M& m, const p2p::PeerId& p) {
  auto it = m.find(p);
  return it == m.end() ? std::string() : it->second;
}
// Stores v; true when it differs from the stored value.
template <class M, class V>
bool store_changed(M& m, const p2p::PeerId& p, const V& v) {
  // operator[] default-inserts a slot for a new peer; for example a new peer with caps {"sync"}
  // compares against an empty vector, so changed is true.
  auto& slot = m[p];
  bool changed = slot != v;
  slot = v;
  return changed;
}
}  // namespace

TrustStore::TrustStore(std::filesystem::path state_dir, p2p::PeerId self)
    : self_(std::move(self)), writer_(std::move(state_dir)) {}

std::vector<std::string> TrustStore::load() {
  auto loaded = load_trust_list(writer_.dir(), self_);
  {
    std::lock_guard lk(mu_);
    list_ = std::move(loaded.list);
  }
  // The rewrite runs after the lock is released, since persist_pinned takes mu_ itself.
  if (loaded.removed_self) persist_pinned();
  return std::move(loaded.damaged);
}

void TrustStore::pin(const p2p::PeerId& p, const std::string& name) {
  // The node's own id is never pinned; the call returns without writing.
  if (p == self_) return;
  {
    std::lock_guard lk(mu_);
    list_.pinned.insert(p);
    if (!name.empty()) list_.names[p] = name;
  }
  persist_pinned();
}

base::Error TrustStore::pin_paired(const p2p::PeerId& p, const Paired& who) {
  if (p == self_) return base::Error::make("can't pair with this device itself");
  TrustSnapshot s;
  bool was_pinned;
  {
    std::lock_guard lk(mu_);
    // insert().second is false when the peer was already pinned, which decides whether a failed
    // write may undo the pin.
    was_pinned = !list_.pinned.insert(p).second;
    if (!who.name.empty()) list_.names[p] = who.name;
    if (!who.version.empty()) list_.versions[p] = who.version;
    if (!who.product.empty()) list_.products[p] = who.product;
    if (!who.app_id.empty()) list_.appids[p] = who.app_id;
    if (!who.caps.empty()) list_.caps[p] = who.caps;
    // One snapshot covers both files, so both are written from the same state.
    s = writer_.snapshot_all(list_);
  }
  base::Error e = writer_.write(s);
  // Only a pin this call added is withdrawn; names and metadata stored above stay in memory.
  if (e && !was_pinned) {
    std::lock_guard lk(mu_);
    list_.pinned.erase(p);
  }
  return e;
}

void TrustStore::forget(const p2p::PeerId& p) {
  {
    std::lock_guard lk(mu_);
    list_.pinned.erase(p);
    list_.names.erase(p);
    list_.products.erase(p);
    list_.versions.erase(p);
    list_.caps.erase(p);
  }
  // Pinned data and metadata go in two separate writes, each taking its own snapshot.
  persist_pinned();
  persist_meta();
}

bool TrustStore::is_pinned(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  return list_.is_pinned(p);
}

std::vector<p2p::PeerId> TrustStore::pinned() const {
  std::lock_guard lk(mu_);
  return {list_.pinned.begin(), list_.pinned.end()};
}

std::string TrustStore::name_of(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(list_.names, p);
}

template <class V>
void TrustStore::set_meta(std::map<p2p::PeerId, V> TrustList::*field, const p2p::PeerId& p, const V& v) {
  // Empty values are ignored, so set_meta can never clear a stored value.
  if (v.empty()) return;
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = store_changed(list_.*field, p, v);
  }
  if (changed) persist_meta();
}

void TrustStore::set_peer_version(const p2p::PeerId& p, const std::string& v) { set_meta(&TrustList::versions, p, v); }
void TrustStore::set_peer_product(const p2p::PeerId& p, const std::string& v) { set_meta(&TrustList::products, p, v); }
void TrustStore::set_peer_caps(const p2p::PeerId& p, const std::vector<std::string>& caps) {
  set_meta(&TrustList::caps, p, caps);
}
// Unlike set_meta, this writes the metadata file on every non-empty value, changed or not.
void TrustStore::set_peer_app_id(const p2p::PeerId& p, const std::string& v) {
  if (v.empty()) return;
  {
    std::lock_guard lk(mu_);
    list_.appids[p] = v;
  }
  persist_meta();
}

bool TrustStore::store_announced(const p2p::PeerId& p, const std::string& version, const std::string& product,
                                 const std::vector<std::string>& caps) {
  // Nothing is written here; the caller must call persist_meta when this returns true, and version
  // or product changes alone never make it true.
  std::lock_guard lk(mu_);
  if (!version.empty()) list_.versions[p] = version;
  if (!product.empty()) list_.products[p] = product;
  // Short-circuit: empty caps never touch the map, so they neither insert a slot nor count as a
  // change.
  return !caps.empty() && store_changed(list_.caps, p, caps);
}

std::string TrustStore::peer_version(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(list_.versions, p);
}
std::string TrustStore::peer_product(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(list_.products, p);
}
std::string TrustStore::peer_app_id(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  return lookup(list_.appids, p);
}
std::vector<std::string> TrustStore::peer_caps(const p2p::PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = list_.caps.find(p);
  return it == list_.caps.end() ? std::vector<std::string>{} : it->second;
}
bool TrustStore::peer_has_cap(const p2p::PeerId& p, const std::string& cap) const {
  std::lock_guard lk(mu_);
  auto it = list_.caps.find(p);
  return it != list_.caps.end() && std::find(it->second.begin(), it->second.end(), cap) != it->second.end();
}

// Returns a full copy, so callers can read it without holding mu_.
TrustList TrustStore::snapshot() const {
  std::lock_guard lk(mu_);
  return list_;
}

// The snapshot is taken under mu_ and written after the lock is released; any write error is
// discarded.
void TrustStore::persist_pinned() {
  TrustSnapshot s;
  {
    std::lock_guard lk(mu_);
    s = writer_.snapshot_pinned(list_);
  }
  (void)writer_.write(s);
}

void TrustStore::persist_meta() {
  TrustSnapshot s;
  {
    std::lock_guard lk(mu_);
    s = writer_.snapshot_meta(list_);
  }
  (void)writer_.write(s);
}

}  // namespace tarnel
