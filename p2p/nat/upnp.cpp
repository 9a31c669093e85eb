// UPnP Internet Gateway Device control through miniupnpc.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "p2p/nat/gateway.h"

namespace p2p::nat {

using base::Error;
using base::Result;

namespace {

// Upper bound on the SSDP wait: discover_upnp uses the smaller of this and the caller's timeout
// count.
constexpr int kSsdpWaitMs = 2000;
constexpr unsigned char kSsdpTtl = 2;

// UPnP error codes of WANIPConnection that we treat apart.
constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeasesSupported = 725;

// Turns a UPnP command result into an Error carrying the action name, the library's text and the
// numeric code. Codes 718, 725 and UPNPCOMMAND_HTTP_ERROR are wrapped around sentinel errors so
// callers can test for them; any other code gives a plain message. If strupnperror returns null,
// the text becomes "unknown error", e.g. "UPnP AddPortMapping: unknown error (N)".
Error command_error(std::string_view what, int code) {
  const char* text = strupnperror(code);
  std::string msg = fmt::format("UPnP {}: {} ({})", what, text ? text : "unknown error", code);
  if (code == kConflictInMappingEntry) return base::wrap(msg, errPortConflict);
  if (code == kOnlyPermanentLeasesSupported) return base::wrap(msg, errOnlyPermanentLeases);
  if (code == UPNPCOMMAND_HTTP_ERROR) return base::wrap(msg, errGatewayUnreachable);
  return Error::make(std::move(msg));
}

// Only the exact lowercase "udp" selects UDP; every other string, "UDP" included, maps to TCP.
const char* upnp_proto(std::string_view proto) { return proto == "udp" ? "UDP" : "TCP"; }

// "http://10.0.0.1:5000/ctl" → "10.0.0.1".
std::string url_host(const char* url) {
  if (!url) return "";
  std::string_view u(url);
  if (auto p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
  u = u.substr(0, u.find('/'));
  if (!u.empty() && u.front() == '[') return std::string(u.substr(1, u.find(']') - 1));
  // Strips the port; with no colon, find returns npos and the whole host is kept.
  return std::string(u.substr(0, u.find(':')));
}

class UpnpGateway final : public Gateway {
 public:
  // Takes over the buffers inside urls; the destructor frees them once, which is why copying is
  // deleted.
  UpnpGateway(UPNPUrls urls, IGDdatas data, std::string lan) : urls_(urls), data_(data), lan_(std::move(lan)) {}
  ~UpnpGateway() override { FreeUPNPUrls(&urls_); }
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  std::string type() const override { return "UPnP (IGD)"; }
  std::string device_ip() const override { return url_host(urls_.controlURL); }
  std::string internal_ip() const override { return lan_; }

  Result<std::string> external_ip() override {
    // Zero-initialised, so a reply that writes nothing leaves an empty string, which the check
    // below rejects.
    std::array<char, 40> ip{};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip.data());
    if (r != UPNPCOMMAND_SUCCESS) return command_error("GetExternalIPAddress", r);
    if (ip[0] == 0) return Error::make("UPnP GetExternalIPAddress: no address");
    return std::string(ip.data());
  }

  Result<uint16_t> add_mapping(std::string_view proto, uint16_t internal, uint16_t external,
                               std::chrono::seconds lease) override {
    // A negative lease is clamped to 0, e.g. -5s is sent as "0".
    const std::string ext = std::to_string(external), in = std::to_string(internal),
                      dur = std::to_string(std::max<int64_t>(0, lease.count()));
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(), lan_.c_str(),
                                "libp2p", upnp_proto(proto), nullptr, dur.c_str());
    if (r != UPNPCOMMAND_SUCCESS) return command_error("AddPortMapping", r);
    // Reports the requested external port; this method never asks the gateway to pick one.
    return external;
  }

  Error delete_mapping(std::string_view proto, uint16_t internal, uint16_t external) override {
    const std::string ext = std::to_string(external);
    // The mapping is identified only by external port and protocol.
    int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), upnp_proto(proto), nullptr);
    if (r != UPNPCOMMAND_SUCCESS) return command_error("DeletePortMapping", r);
    return {};
  }

 private:
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_;
};

}  // namespace

Result<std::unique_ptr<Gateway>> discover_upnp(const base::Context& ctx, const DiscoverOptions& o) {
  if (ctx.done()) return ctx.err();
  // The count of o.timeout is taken as milliseconds and capped: a count of 500 waits 500 ms, while
  // 5000 waits 2000 ms.
  int wait_ms = static_cast<int>(std::min<int64_t>(kSsdpWaitMs, o.timeout.count()));
  // A zero or negative timeout gives errNoGateway without sending any SSDP request.
  if (wait_ms <= 0) return base::wrap("UPnP", errNoGateway);
  int err = 0;
  // An empty multicast_if passes null, which leaves the interface choice to miniupnpc; 0 selects
  // IPv4 discovery.
  UPNPDev* devs = upnpDiscover(wait_ms, o.multicast_if.empty() ? nullptr : o.multicast_if.c_str(), nullptr,
                               UPNP_LOCAL_PORT_ANY, 0, kSsdpTtl, &err);
  // A null list with a success code means no device answered within wait_ms.
  if (!devs) {
    if (err != UPNPDISCOVER_SUCCESS) return base::wrap(fmt::format("UPnP discovery failed ({})", err), errNoGateway);
    return base::wrap("UPnP", errNoGateway);
  }
  UPNPUrls urls{};
  IGDdatas data{};
  std::array<char, 64> lan{};
#if MINIUPNPC_API_VERSION >= 18
  // API versions 18 and later also report the WAN address; this code does not use it.
  std::array<char, 64> wan{};
  int r = UPNP_GetValidIGD(devs, &urls, &data, lan.data(), static_cast<int>(lan.size()), wan.data(),
                           static_cast<int>(wan.size()));
#else
  int r = UPNP_GetValidIGD(devs, &urls, &data, lan.data(), static_cast<int>(lan.size()));
#endif
  // The device list is only needed by UPNP_GetValidIGD, so it is released before any return path.
  freeUPNPDevlist(devs);
  // Only 1, a connected IGD, is accepted; 0 means nothing was found and no URLs were allocated.
  if (r != 1) {
    // 2: an IGD that says it is not connected; 3: some other UPnP device.
    if (r != 0) FreeUPNPUrls(&urls);
    return base::wrap("UPnP: no connected Internet Gateway Device", errNoGateway);
  }
  // Cancellation is checked again because discovery blocks for up to wait_ms; the URLs must be
  // freed here because no gateway took ownership of them.
  if (ctx.done()) {
    FreeUPNPUrls(&urls);
    return ctx.err();
  }
  // The LAN address filled in by UPNP_GetValidIGD becomes internal_ip() and the client address of
  // every mapping.
  return std::unique_ptr<Gateway>(std::make_unique<UpnpGateway>(urls, data, std::string(lan.data())));
}

}  // namespace p2p::nat
