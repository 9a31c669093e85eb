/*
 * Implements Kademlia key arithmetic over SHA-256 digests and a bucketed routing table. A peer's
 * bucket is the common prefix length between its key and our own. Each bucket is a deque ordered
 * least recently seen first: add moves a touched entry to the back and evicts only from the front.
 * size_ counts entries across all buckets and is kept in step by add and remove.
 */
#include "p2p/kad/routing_table.h"

#include <sodium.h>

#include <algorithm>
#include <bit>

namespace p2p::kad {

Key key_of(base::BytesView b) {
  Key k;
  crypto_hash_sha256(k.data(), b.data(), b.size());
  return k;
}

Key xor_distance(const Key& a, const Key& b) {
  Key d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

size_t common_prefix_len(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = a[i] ^ b[i];
    // The first differing byte decides. For example, at byte 2 an XOR of 0x10 has three leading
    // zero bits, giving 2*8+3 = 19.
    if (x) return i * 8 + static_cast<size_t>(std::countl_zero(x));
  }
  // Only identical keys reach this point.
  return kKeyBits;
}

bool closer(const Key& target, const Key& a, const Key& b) {
  for (size_t i = 0; i < target.size(); ++i) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    // Comparing XOR distances byte by byte from the front is a big-endian numeric comparison.
    // Equal distances yield false, giving the strict ordering that partial_sort needs.
    if (da != db) return da < db;
  }
  return false;
}

RoutingTable::RoutingTable(const PeerId& self, size_t k, std::chrono::nanoseconds stale_after)
    : self_(self), self_key_(key_of(self)), k_(std::max<size_t>(k, 1)), stale_after_(stale_after) {}

RoutingTable::AddResult RoutingTable::add(const PeerId& p, base::SteadyTime now) {
  Key key = key_of(p);
  size_t cpl = common_prefix_len(self_key_, key);
  if (p == self_ || cpl >= kKeyBits) return AddResult::self;
  auto& b = buckets_[cpl];
  auto it = std::find_if(b.begin(), b.end(), [&](const Entry& e) { return e.id == p; });
  if (it != b.end()) {
    Entry e = std::move(*it);
    b.erase(it);
    // max keeps last_seen from moving backwards when an earlier time is passed in.
    e.last_seen = std::max(e.last_seen, now);
    b.push_back(std::move(e));
    return AddResult::updated;
  }
  if (b.size() < k_) {
    b.push_back(Entry{p, key, now});
    ++size_;
    return AddResult::added;
  }
  // Old peers that still answer are worth more than new ones (they are
  // likely to stay), so only a stale one makes room.
  if (now - b.front().last_seen > stale_after_) {
    b.pop_front();
    b.push_back(Entry{p, key, now});
    // size_ is unchanged because one entry left and one came in.
    return AddResult::replaced;
  }
  return AddResult::refused;
}

bool RoutingTable::remove(const PeerId& p) {
  auto& b = buckets_[std::min(common_prefix_len(self_key_, key_of(p)), kKeyBits - 1)];
  auto it = std::find_if(b.begin(), b.end(), [&](const Entry& e) { return e.id == p; });
  if (it == b.end()) return false;
  b.erase(it);
  --size_;
  return true;
}

bool RoutingTable::contains(const PeerId& p) const {
  const auto& b = buckets_[std::min(common_prefix_len(self_key_, key_of(p)), kKeyBits - 1)];
  return std::any_of(b.begin(), b.end(), [&](const Entry& e) { return e.id == p; });
}

std::vector<PeerId> RoutingTable::nearest(const Key& target, size_t count) const {
  std::vector<const Entry*> all;
  all.reserve(size_);
  for (const auto& b : buckets_)
    for (const auto& e : b) all.push_back(&e);
  count = std::min(count, all.size());
  // Every entry is gathered, but only the first count positions are sorted; the rest stay in
  // unspecified order.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end(),
                    [&](const Entry* a, const Entry* b) { return closer(target, a->key, b->key); });
  std::vector<PeerId> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(all[i]->id);
  return out;
}

std::optional<size_t> RoutingTable::max_common_prefix() const {
  // The i-- > 0 form runs i from 255 down to 0 without unsigned wraparound.
  for (size_t i = kKeyBits; i-- > 0;)
    if (!buckets_[i].empty()) return i;
  return std::nullopt;
}

std::vector<PeerId> RoutingTable::peers() const {
  std::vector<PeerId> out;
  out.reserve(size_);
  for (const auto& b : buckets_)
    for (const auto& e : b) out.push_back(e.id);
  return out;
}

}  // namespace p2p::kad
