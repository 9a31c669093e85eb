// NAT-PMP (RFC 6886) through libnatpmp.
#include <natpmp.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/select.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "p2p/nat/gateway.h"

namespace p2p::nat {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// A gateway that answered discovery answers a mapping request at once; this
// bounds a request that is lost for good (RFC 6886 would retry for 64 s).
constexpr std::chrono::seconds kRequestTimeout{4};
// NAT-PMP has no lease-less mappings: a lifetime of zero deletes. A
// permanent mapping is asked for as the RFC's recommended lifetime instead.
constexpr uint32_t kLongLifetime = 7200;
// How often a wait for an answer looks at the context.
constexpr std::chrono::milliseconds kPollSlice{100};

// Formats an IPv4 address in dotted form; empty if inet_ntop fails.
std::string ipv4_text(in_addr a) {
  std::array<char, INET_ADDRSTRLEN> buf{};
  if (!inet_ntop(AF_INET, &a, buf.data(), static_cast<socklen_t>(buf.size()))) return "";
  return buf.data();
}

// Maps libnatpmp's negative codes to text and keeps the number. No answer, send failure and
// receive failure wrap errGatewayUnreachable, which NatManager counts toward rediscovery. The rest
// are plain errors, after which establish tries its next port.
Error natpmp_error(std::string_view what, int code) {
  std::string_view text = "error";
  switch (code) {
    case NATPMP_ERR_NOGATEWAYSUPPORT: text = "no answer from the gateway"; break;
    case NATPMP_ERR_CANNOTGETGATEWAY: text = "cannot find the default gateway"; break;
    case NATPMP_ERR_SOCKETERROR: case NATPMP_ERR_CONNECTERR: text = "socket error"; break;
    case NATPMP_ERR_SENDERR: text = "send failed"; break;
    case NATPMP_ERR_RECVFROM: text = "receive failed"; break;
    case NATPMP_ERR_UNSUPPORTEDVERSION: text = "unsupported version"; break;
    case NATPMP_ERR_UNSUPPORTEDOPCODE: text = "unsupported opcode"; break;
    case NATPMP_ERR_NOTAUTHORIZED: text = "not authorized"; break;
    case NATPMP_ERR_NETWORKFAILURE: text = "network failure"; break;
    case NATPMP_ERR_OUTOFRESOURCES: text = "out of resources"; break;
    default: break;
  }
  std::string msg = fmt::format("NAT-PMP {}: {} ({})", what, text, code);
  if (code == NATPMP_ERR_NOGATEWAYSUPPORT || code == NATPMP_ERR_SENDERR || code == NATPMP_ERR_RECVFROM)
    return base::wrap(msg, errGatewayUnreachable);
  return Error::make(std::move(msg));
}

// Owns the natpmp_t handle and closes it in the destructor. Copying is deleted so one handle is
// never closed twice.
class NatPmpGateway final : public Gateway {
 public:
  explicit NatPmpGateway(natpmp_t n) : n_(n) {}
  ~NatPmpGateway() override { closenatpmp(&n_); }
  NatPmpGateway(const NatPmpGateway&) = delete;
  NatPmpGateway& operator=(const NatPmpGateway&) = delete;

  std::string type() const override { return "NAT-PMP"; }
  std::string device_ip() const override {
    in_addr a{};
    a.s_addr = n_.gateway;
    return ipv4_text(a);
  }
  // Asks the routing table on every call, without a cached value.
  std::string internal_ip() const override { return local_ip_towards(device_ip()); }

  // Uses a background context, so only the 4 s deadline bounds the wait.
  Result<std::string> external_ip() override {
    auto r = public_address(base::Context::background(), Clock::now() + kRequestTimeout);
    if (!r) return r.error();
    return ipv4_text(r->pnu.publicaddress.addr);
  }

  Result<uint16_t> add_mapping(std::string_view proto, uint16_t internal, uint16_t external,
                               std::chrono::seconds lease) override {
    // A lease of 60 s is sent as 60; a lease of 0 is sent as 7200, because a lifetime of 0 would
    // delete.
    uint32_t life = lease.count() > 0 ? static_cast<uint32_t>(lease.count()) : kLongLifetime;
    auto r = mapping_request(proto, internal, external, life);
    if (!r) return base::wrap("NAT-PMP mapping", r.error());
    // Port 0 is refused because NatManager stores 0 to mean unmapped.
    if (r->pnu.newportmapping.mappedpublicport == 0) return Error::make("NAT-PMP mapping: no port given");
    return r->pnu.newportmapping.mappedpublicport;
  }

  // The mapping is identified by protocol and internal port alone, so the external port is not
  // needed.
  Error delete_mapping(std::string_view proto, uint16_t internal, uint16_t) override {
    // RFC 6886 3.4: lifetime 0 and suggested external port 0 delete the mapping.
    auto r = mapping_request(proto, internal, 0, 0);
    if (!r) return base::wrap("NAT-PMP delete", r.error());
    return {};
  }

  // Public so discovery can run it with the caller's context and timeout.
  Result<natpmpresp_t> public_address(const base::Context& ctx, base::SteadyTime deadline) {
    int r = sendpublicaddressrequest(&n_);
    if (r < 0) return natpmp_error("public address request", r);
    return wait_answer(ctx, deadline, NATPMP_RESPTYPE_PUBLICADDRESS);
  }

 private:
  Result<natpmpresp_t> mapping_request(std::string_view proto, uint16_t internal, uint16_t external,
                                       uint32_t life) {
    // Any protocol other than "udp" is requested as TCP.
    const bool udp = proto == "udp";
    int r = sendnewportmappingrequest(&n_, udp ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP, internal, external, life);
    if (r < 0) return natpmp_error("mapping request", r);
    return wait_answer(base::Context::background(), Clock::now() + kRequestTimeout,
                       udp ? NATPMP_RESPTYPE_UDPPORTMAPPING : NATPMP_RESPTYPE_TCPPORTMAPPING);
  }

  // Waits for the answer to the pending request; libnatpmp resends it on
  // its own schedule while we wait.
  Result<natpmpresp_t> wait_answer(const base::Context& ctx, base::SteadyTime deadline, int want_type) {
    // Each pass waits the shortest of libnatpmp's retry timeout, the time left and 100 ms, so the
    // context is checked at least every 100 ms. The select result is ignored because
    // readnatpmpresponseorretry both reads answers and resends.
    for (;;) {
      if (ctx.done()) return ctx.err();
      timeval tv{};
      // If the retry timeout cannot be read, the wait is zero and the socket is polled at once.
      if (getnatpmprequesttimeout(&n_, &tv) < 0) tv = timeval{0, 0};
      auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      auto left = deadline - Clock::now();
      auto slice = std::min<Clock::duration>({std::chrono::duration_cast<Clock::duration>(wait), left,
                                              std::chrono::duration_cast<Clock::duration>(kPollSlice)});
      // Once the deadline has passed, left is negative; it is clamped so select gets a valid zero
      // timeout.
      if (slice < Clock::duration::zero()) slice = Clock::duration::zero();
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(slice).count();
      timeval st{static_cast<decltype(st.tv_sec)>(us / 1000000), static_cast<decltype(st.tv_usec)>(us % 1000000)};
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n_.s, &fds);
      (void)select(static_cast<int>(n_.s) + 1, &fds, nullptr, nullptr, &st);
      natpmpresp_t resp{};
      int r = readnatpmpresponseorretry(&n_, &resp);
      // No answer yet: keep waiting until the deadline, then report unreachable.
      if (r == NATPMP_TRYAGAIN) {
        if (Clock::now() >= deadline) return base::wrap("NAT-PMP: no answer in time", errGatewayUnreachable);
        continue;
      }
      if (r < 0) return natpmp_error("answer", r);
      // An answer of the wrong type ends the wait with an error instead of being skipped.
      if (resp.type != want_type) return Error::make("NAT-PMP: answer to another request");
      return resp;
    }
  }

  natpmp_t n_;
};

}  // namespace

// initnatpmp with these arguments uses the system's default gateway. Discovery counts as
// successful only when that gateway answers a public-address request within o.timeout. If it
// fails, gw's destructor closes the handle.
Result<std::unique_ptr<Gateway>> discover_natpmp(const base::Context& ctx, const DiscoverOptions& o) {
  natpmp_t n{};
  int r = initnatpmp(&n, 0, 0);
  if (r < 0) return base::wrap("NAT-PMP", natpmp_error("start", r));
  auto gw = std::make_unique<NatPmpGateway>(n);
  auto addr = gw->public_address(ctx, Clock::now() + o.timeout);
  if (!addr) {
    if (ctx.done()) return ctx.err();
    return base::wrap(addr.error().message(), errNoGateway);
  }
  return std::unique_ptr<Gateway>(std::move(gw));
}

}  // namespace p2p::nat
