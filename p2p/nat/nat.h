// NAT port mapping: finds a gateway on the local network (UPnP IGD first,
// else NAT-PMP), maps the ports the host listens on, renews the leases
// before they run out, and removes the mappings when it closes. The external
// addresses it obtained are this host's listen addresses with the gateway's
// external IPv4 address and the mapped port:
//
//   /ip4/0.0.0.0/tcp/4001            → /ip4/<external>/tcp/<port>
//   /ip4/0.0.0.0/udp/4001/quic-v1    → /ip4/<external>/udp/<port>/quic-v1
//
//   nat::NatManager nat(host, {.on_change = [](std::vector<Multiaddr> a) { … }});
//   if (auto err = nat.start()) …;
//   … nat.mapped_addrs() …
//   nat.close();   // before host->close()
//
// As go-libp2p does: one discovery when it starts, bounded by 10 s (no NAT
// found: the manager stays idle until it is closed); leases of one minute,
// renewed every 20 s; the external address read again every 15 s; the
// gateway searched for again after three mapping attempts in a row found it
// unreachable. The internal port is asked for as the external port first,
// then the port held before, then three random ports from 10000 up.
// Only IPv4 listen addresses are mapped (IGD port mappings and NAT-PMP are
// IPv4 only): unspecified ones and those bound to our address on the link
// to the gateway.
//
// Everything that talks to the gateway runs on the manager's own thread,
// never on an I/O thread of the host; close() joins it, after deleting the
// mappings (at most 10 s in all).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/nat/gateway.h"

namespace p2p {
class BasicHost;
class Notifiee;
}  // namespace p2p

namespace p2p::nat {

inline constexpr std::chrono::seconds kMappingDuration{60};
inline constexpr std::chrono::seconds kCacheTime{15};
inline constexpr std::chrono::seconds kDiscoveryTimeout{10};
inline constexpr int kRediscoveryThreshold = 3;

// One port to map.
struct MapEntry {
  std::string proto;  // "tcp" or "udp"
  uint16_t port = 0;  // internal
  auto operator<=>(const MapEntry&) const = default;
};

// The ports of the listen addresses worth mapping, each once: IPv4 over TCP
// or UDP, on 0.0.0.0 or on internal_ip (any address but loopback when
// internal_ip is empty).
std::vector<MapEntry> mapping_entries(const std::vector<Multiaddr>& listen, std::string_view internal_ip = {});
// The entry a listen address would be mapped under, if any.
std::optional<MapEntry> entry_for(const Multiaddr& listen, std::string_view internal_ip = {});
// The listen address with the external IPv4 address and port in place of its
// own; none when ext_ip is not an IPv4 address.
std::optional<Multiaddr> external_addr(const Multiaddr& listen, const std::string& ext_ip, uint16_t ext_port);

struct NatOptions {
  // Lease asked for; mappings are renewed every third of it.
  std::chrono::milliseconds lease = kMappingDuration;
  std::chrono::milliseconds external_ip_refresh = kCacheTime;
  std::chrono::milliseconds discovery_timeout = kDiscoveryTimeout;
  // The interface SSDP searches go out on (name or IPv4 address); empty: the
  // system's choice.
  std::string multicast_if;
  bool upnp = true;
  bool natpmp = true;
  // The listen addresses to map; none: the host's listen_addrs(), looked at
  // again whenever the host opens or closes a listener.
  std::function<std::vector<Multiaddr>()> listen_addrs;
  // Finds the gateway; none: UPnP, then NAT-PMP, as enabled above.
  std::function<base::Result<std::unique_ptr<Gateway>>(const base::Context&)> discover;
  // Told the new list whenever the mapped addresses change (not when close()
  // drops them), on the manager's thread with no lock held. Must not call
  // close().
  std::function<void(std::vector<Multiaddr>)> on_change;
  // Debug lines, on the manager's thread.
  std::function<void(const std::string&)> log;
};

class NatManager {
 public:
  // host may be null when options.listen_addrs is given.
  explicit NatManager(std::shared_ptr<BasicHost> host, NatOptions opts = {});
  ~NatManager();  // close()
  NatManager(const NatManager&) = delete;
  NatManager& operator=(const NatManager&) = delete;

  // Starts the manager's thread: discovery, then the mappings. Fails when
  // already started (a closed manager is not started again).
  base::Error start();
  // Deletes the mappings, stops listening to the host and joins the thread.
  // Idempotent; not from on_change.
  void close();

  // The external addresses of every listen address mapped now.
  std::vector<Multiaddr> mapped_addrs() const;
  // The external address of one listen address, when it is mapped.
  std::optional<Multiaddr> mapping(const Multiaddr& listen) const;
  // A gateway was found (and the manager is not closed).
  bool has_discovered_nat() const;
  // "UPnP (IGD)" or "NAT-PMP" once a gateway was found; else empty.
  std::string gateway_type() const;
  // The gateway's external address as last read; empty if unknown.
  std::string external_ip() const;

  // Looks at the listen addresses again soon (the host's listeners changed).
  void resync();

  struct Wake;

 private:
  void run(const base::Context& ctx);
  base::Result<std::unique_ptr<Gateway>> discover(const base::Context& ctx);
  std::vector<Multiaddr> current_listen() const;
  void sync(const base::Context& ctx);
  uint16_t establish(const MapEntry& e, uint16_t held);
  void renew_all();
  void refresh_external_ip();
  void rediscover(const base::Context& ctx);
  void publish();
  void remove_all();
  void log(const std::string& line) const;

  std::weak_ptr<BasicHost> host_;
  NatOptions opts_;
  std::shared_ptr<Wake> wake_;
  std::shared_ptr<Notifiee> notifiee_;
  std::unique_ptr<base::TaskGroup> tasks_;
  std::mutex life_mu_;  // start() and close()
  bool started_ = false;

  // Touched only by the manager's thread.
  std::unique_ptr<Gateway> gw_;
  int unreachable_in_a_row_ = 0;
  bool permanent_only_ = false;
  std::vector<Multiaddr> published_;

  mutable std::mutex mu_;  // the fields below
  bool closed_ = false;
  std::string type_, ext_ip_, internal_ip_;
  std::vector<Multiaddr> listen_;
  std::map<MapEntry, uint16_t> mappings_;  // external port; 0 while unmapped
};

}  // namespace p2p::nat
