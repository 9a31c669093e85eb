// Routing discovery over the DHT: peers advertise a namespace by providing its
// key, and find each other as the key's providers. The key is the CIDv1 (raw
// codec) of the SHA-256 multihash of the namespace text, as the other libp2p
// implementations compute it, so their records and ours meet.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/kad/dht.h"

namespace p2p::kad {

inline constexpr uint64_t kCodecRaw = 0x55;
// Advertisements are renewed at least this often.
inline constexpr std::chrono::nanoseconds kMaxAdvertiseTTL = std::chrono::hours(3);
// Bounds one advertisement (the look-up and the announcements).
inline constexpr std::chrono::seconds kAdvertiseTimeout{60};

// The namespace's key: <0x01><0x55><0x12><0x20><SHA-256 of ns>.
base::Bytes namespace_cid(std::string_view ns);
// Its multibase text ("bafkrei…"), as CIDs are usually written.
std::string namespace_cid_text(std::string_view ns);

class RoutingDiscovery {
 public:
  explicit RoutingDiscovery(std::shared_ptr<Dht> dht) : dht_(std::move(dht)) {}

  // Provides the namespace's key and gives the time after which to advertise
  // again: ttl, or kMaxAdvertiseTTL when ttl is zero or longer.
  Task<base::Result<std::chrono::nanoseconds>> advertise(base::Context ctx, std::string ns,
                                                         std::chrono::nanoseconds ttl);
  // Peers that advertised the namespace (not us), at most limit (0: all the
  // look-up finds).
  Task<base::Result<std::vector<PeerInfo>>> find_peers(base::Context ctx, std::string ns, size_t limit);
  // The same search handing on each peer (not us) with its addresses as soon
  // as a reply names it (Dht::find_providers' on_found, on the look-up's
  // strand); at most limit of them (0: all). Ends with the look-up: its error
  // when it found no one at all.
  Task<base::Error> find_peers(base::Context ctx, std::string ns, size_t limit, Dht::ProviderFn on_found);

 private:
  std::shared_ptr<Dht> dht_;
};

}  // namespace p2p::kad
