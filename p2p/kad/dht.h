// A Kademlia DHT client on "/ipfs/kad/1.0.0": peer routing, provider records
// and the routing table that serves them. Client mode only: we never answer
// DHT requests, so no handler is registered and identify never lists the
// protocol; only peers that act as servers (identify lists the protocol, or
// they answered one of our requests) enter the routing table.
//
// Look-ups are iterative: the k closest peers known are asked, at most alpha at
// a time, each request bounded by its own time-out, and the look-up ends when
// the k closest peers seen have all answered, when no one is left to ask, or
// at its own time-out, whichever comes first. Requests still running then are
// reset.
//
// The operations are coroutines that may be awaited from any executor; each
// runs on a strand of the host's pool. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/dns/resolver.h"
#include "p2p/host/basic_host.h"
#include "p2p/kad/message.h"
#include "p2p/kad/routing_table.h"

namespace p2p::kad {

inline const base::Error errNotFound = base::Error::sentinel("routing: not found");
inline const base::Error errNoPeers = base::Error::sentinel("failed to find any peer in table");
inline const base::Error errBootstrapFailed = base::Error::sentinel("no bootstrap peer could be reached");
inline const base::Error errInvalidCid = base::Error::sentinel("invalid cid");

// The public bootstrap peers of the libp2p network, for the program's default.
inline constexpr std::array<std::string_view, 5> kDefaultBootstrapPeers = {
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
    "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
};
// kDefaultBootstrapPeers parsed.
std::vector<Multiaddr> default_bootstrap_peers();

struct Config {
  // Each ends in /p2p/<id>; /dnsaddr/ (and /dns*/) entries are resolved first.
  std::vector<Multiaddr> bootstrap_peers;
  size_t k = kDefaultK;
  size_t alpha = 3;
  // One request: opening the stream (dialling if need be), writing, reading.
  std::chrono::milliseconds query_timeout{10000};
  // One look-up, all its requests included.
  std::chrono::milliseconds lookup_timeout{60000};
  // Resolving and connecting one bootstrap peer.
  std::chrono::milliseconds bootstrap_peer_timeout{20000};
  // How often the routing table is refreshed; zero: only when asked.
  std::chrono::milliseconds refresh_interval = std::chrono::hours(1);
  // Buckets up to this common prefix length get a random look-up on refresh.
  size_t max_refresh_cpl = 15;
  // How long a peer that has not been seen keeps its place in a full bucket.
  std::chrono::milliseconds stale_after = std::chrono::hours(1);
  dns::ResolverOptions resolver;
};

class Dht final : public PeerRouting {
 public:
  // Starts the periodic refresh (when configured); bootstrap() is the caller's.
  static std::shared_ptr<Dht> make(std::shared_ptr<BasicHost> host, Config cfg);
  ~Dht() override;  // close()
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // Connects to every bootstrap peer at once (each within its time-out), puts
  // those that are DHT servers in the routing table and looks up our own id.
  // errBootstrapFailed when no bootstrap peer is a reachable DHT server and the
  // table is empty.
  Task<base::Error> bootstrap(base::Context ctx);
  // Bootstraps when the table is empty; then looks up our own id and a random
  // id in each bucket up to max_refresh_cpl.
  Task<base::Error> refresh(base::Context ctx);

  // The k closest peers to the key (any bytes; distance is taken between
  // SHA-256 hashes) that answered, closest first. A look-up that ends by its
  // time-out gives the peers that answered so far, or its error when none did.
  Task<base::Result<std::vector<PeerId>>> get_closest_peers(base::Context ctx, base::Bytes key);
  // The peer's addresses, from the connection when we have one, else from the
  // DHT; they go to the peerstore. errNotFound when the look-up ends without
  // them.
  Task<base::Result<PeerInfo>> find_peer(base::Context ctx, PeerId id) override;
  // Announces us as a provider of the content (a CID, v0 or v1) to the k
  // peers closest to its multihash, with our peer id and addresses.
  Task<base::Error> provide(base::Context ctx, base::Bytes cid);
  // Called on the look-up's strand, so it must not block.
  using ProviderFn = std::function<void(const PeerInfo&)>;
  // Providers of the content, each once, their addresses put in the
  // peerstore; limit 0 asks until the look-up ends. A look-up that ends by
  // its time-out gives what it found so far, or its error when nothing.
  // on_found, when set, hears of each provider as soon as a reply names it
  // with addresses (the peerstore's when the reply gives none), once, while
  // the look-up goes on; providers never known with addresses are not told.
  Task<base::Result<std::vector<PeerInfo>>> find_providers(base::Context ctx, base::Bytes cid, size_t limit,
                                                           ProviderFn on_found = {});

  size_t routing_table_size() const;
  std::vector<PeerId> routing_table_peers() const;
  BasicHost& host() const { return *host_; }

  // Ends look-ups and the refresh and waits for address resolutions. Idempotent.
  void close();

  class Impl;

 private:
  Dht(std::shared_ptr<BasicHost> host, std::shared_ptr<Impl> impl);
  std::shared_ptr<BasicHost> host_;
  std::shared_ptr<Impl> impl_;
};

// The multihash inside a CID's bytes (a CIDv0 is a bare SHA-256 multihash).
base::Result<base::BytesView> cid_multihash(base::BytesView cid);

}  // namespace p2p::kad
