// Kademlia keys and the routing table: every key lives in the 256-bit space of
// SHA-256, distances are the XOR of two keys read as big-endian numbers, and
// the table keeps up to k peers per bucket, a bucket holding the peers whose
// key shares exactly that many leading bits with our own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "p2p/peer/peer_id.h"

namespace p2p::kad {

inline constexpr size_t kDefaultK = 20;
inline constexpr size_t kKeyBits = 256;

using Key = std::array<uint8_t, 32>;

// SHA-256 of the bytes: peer ids are keyed by their binary form, provider
// records by the content's multihash.
Key key_of(base::BytesView b);
inline Key key_of(const PeerId& p) { return key_of(p.bytes()); }

Key xor_distance(const Key& a, const Key& b);
// Leading bits a and b share: 0..256.
size_t common_prefix_len(const Key& a, const Key& b);
// True when a is strictly closer to target than b.
bool closer(const Key& target, const Key& a, const Key& b);

class RoutingTable {
 public:
  struct Entry {
    PeerId id;
    Key key;
    base::SteadyTime last_seen;
  };

  enum class AddResult {
    added,     // there was room in its bucket
    updated,   // known already: now the most recently seen of its bucket
    replaced,  // took the place of its bucket's stale least recently seen peer
    refused,   // the bucket is full of peers seen lately
    self,      // our own id
  };

  // A peer whose last sighting is older than stale_after may give up its place
  // in a full bucket to a new one.
  RoutingTable(const PeerId& self, size_t k = kDefaultK,
               std::chrono::nanoseconds stale_after = std::chrono::hours(1));

  // Records that the peer was seen (it is a DHT server) at now.
  AddResult add(const PeerId& p, base::SteadyTime now);
  bool remove(const PeerId& p);
  bool contains(const PeerId& p) const;

  // Up to count peers ordered by their distance to target, closest first.
  std::vector<PeerId> nearest(const Key& target, size_t count) const;

  size_t size() const { return size_; }
  size_t k() const { return k_; }
  const Key& self_key() const { return self_key_; }
  // The bucket of peers sharing exactly cpl leading bits with us, least
  // recently seen first.
  const std::deque<Entry>& bucket(size_t cpl) const { return buckets_[cpl]; }
  // The longest prefix any peer shares with us, or none when the table is empty.
  std::optional<size_t> max_common_prefix() const;
  std::vector<PeerId> peers() const;

 private:
  PeerId self_;
  Key self_key_;
  size_t k_;
  std::chrono::nanoseconds stale_after_;
  std::array<std::deque<Entry>, kKeyBits> buckets_;
  size_t size_ = 0;
};

}  // namespace p2p::kad
