// The NAT gateways we can ask for port mappings: a UPnP Internet Gateway
// Device (miniupnpc) or a NAT-PMP router (libnatpmp). Every call blocks on
// the local network, so they are made from the NAT manager's own thread and
// never from an I/O thread of the host. A Gateway is used by one thread at a
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace p2p::nat {

// The gateway refused the external port we asked for (UPnP 718
// ConflictInMappingEntry and the like): another port may do.
inline const base::Error errPortConflict = base::Error::sentinel("port mapping conflicts with an existing entry");
// The gateway maps only without a lease (UPnP 725 OnlyPermanentLeasesSupported).
inline const base::Error errOnlyPermanentLeases = base::Error::sentinel("gateway supports only permanent leases");
// The gateway did not answer or could not be reached.
inline const base::Error errGatewayUnreachable = base::Error::sentinel("gateway unreachable");
inline const base::Error errNoGateway = base::Error::sentinel("no NAT gateway found");

class Gateway {
 public:
  virtual ~Gateway() = default;
  // "UPnP (IGD)" or "NAT-PMP".
  virtual std::string type() const = 0;
  // The gateway's own address on our side ("10.0.0.1").
  virtual std::string device_ip() const = 0;
  // This machine's IPv4 address on the link to the gateway: where mapped
  // ports are forwarded to.
  virtual std::string internal_ip() const = 0;
  // The gateway's external IPv4 address as it reports it now.
  virtual base::Result<std::string> external_ip() = 0;
  // Maps the external port to internal_ip():internal for proto ("tcp" or
  // "udp") for the lease (zero: without a lease). The result is the external
  // port actually mapped: a NAT-PMP gateway takes `external` only as a wish.
  virtual base::Result<uint16_t> add_mapping(std::string_view proto, uint16_t internal, uint16_t external,
                                             std::chrono::seconds lease) = 0;
  virtual base::Error delete_mapping(std::string_view proto, uint16_t internal, uint16_t external) = 0;
};

struct DiscoverOptions {
  // The interface (name or IPv4 address) SSDP searches go out on; empty: the
  // system's choice (the interface of the default route).
  std::string multicast_if;
  // How long discovery may take in all.
  std::chrono::milliseconds timeout{10000};
};

// Searches for a connected Internet Gateway Device with SSDP and reads its
// description. Waits at most min(2 s, what is left of the timeout) for answers.
base::Result<std::unique_ptr<Gateway>> discover_upnp(const base::Context& ctx, const DiscoverOptions& o);
// Asks the default gateway for its external address over NAT-PMP, retrying
// as RFC 6886 says until the timeout or ctx ends.
base::Result<std::unique_ptr<Gateway>> discover_natpmp(const base::Context& ctx, const DiscoverOptions& o);

// The local IPv4 address the system would use to reach ip (a connected UDP
// socket; nothing is sent). Empty when there is no route.
std::string local_ip_towards(const std::string& ip);

}  // namespace p2p::nat
