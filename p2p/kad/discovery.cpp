/*
 * Builds the namespace key and runs discovery on the DHT with it. advertise provides the key under
 * a bounded context; both find_peers overloads search the key's providers through
 * Dht::find_providers, skipping our own id and stopping at limit.
 */
#include "p2p/kad/discovery.h"

#include "p2p/util/multiformats.h"

namespace p2p::kad {

base::Bytes namespace_cid(std::string_view ns) {
  Key digest = key_of(base::as_bytes(ns));
  // Each code and the length 32 are below 0x80, so each takes one varint byte.
  base::Bytes cid{0x01, static_cast<uint8_t>(kCodecRaw), static_cast<uint8_t>(kMultihashSha256), 32};
  cid.insert(cid.end(), digest.begin(), digest.end());
  return cid;
}

std::string namespace_cid_text(std::string_view ns) { return multibase_encode(Multibase::base32, namespace_cid(ns)); }

Task<base::Result<std::chrono::nanoseconds>> RoutingDiscovery::advertise(base::Context ctx, std::string ns,
                                                                         std::chrono::nanoseconds ttl) {
  // A non-positive or too-long ttl becomes the maximum: 5h gives 3h.
  if (ttl.count() <= 0 || ttl > kMaxAdvertiseTTL) ttl = kMaxAdvertiseTTL;
  auto [pctx, cancel] = base::with_timeout(ctx, kAdvertiseTimeout);
  auto err = co_await dht_->provide(pctx, namespace_cid(ns));
  // Releases the time-out once provide has returned.
  cancel();
  if (err) co_return err;
  co_return ttl;
}

Task<base::Result<std::vector<PeerInfo>>> RoutingDiscovery::find_peers(base::Context ctx, std::string ns,
                                                                       size_t limit) {
  const PeerId& me = dht_->host().id();
  // Ask for one more, in case we are among them.
  auto r = co_await dht_->find_providers(ctx, namespace_cid(ns), limit ? limit + 1 : 0);
  if (!r) co_return r.error();
  std::vector<PeerInfo> out;
  for (auto& p : *r) {
    if (p.id == me) continue;
    // With limit 2 we ask for 3; if we are among them, the other two still fill out.
    if (limit && out.size() == limit) break;
    out.push_back(std::move(p));
  }
  co_return out;
}

Task<base::Error> RoutingDiscovery::find_peers(base::Context ctx, std::string ns, size_t limit,
                                               Dht::ProviderFn on_found) {
  const PeerId me = dht_->host().id();
  // Shared so that every copy of the callback counts together.
  auto count = std::make_shared<size_t>(0);
  // Named: GCC 12 may destroy a temporary of a co_await expression twice.
  Dht::ProviderFn each = [me, limit, count, on_found](const PeerInfo& p) {
    if (p.id == me || (limit && *count == limit)) return;
    ++*count;
    on_found(p);
  };
  base::Bytes cid = namespace_cid(ns);
  // Ask for one more, in case we are among them.
  auto r = co_await dht_->find_providers(ctx, std::move(cid), limit ? limit + 1 : 0, std::move(each));
  // The collected providers are dropped; only the error matters here.
  if (!r) co_return r.error();
  co_return base::Error();
}

}  // namespace p2p::kad
