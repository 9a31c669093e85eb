#include "core/net/netdiag.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/gotext.h"
#include "core/link/dialcandidates.h"
#include "core/log/corrlog.h"
#include "core/net/ownaddrs.h"

namespace tarnel {

using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::Reachability;

namespace {

// The last 8 characters of an id's text (all of a shorter one).
std::string tail8(std::string_view id) { return std::string(id.size() > 8 ? id.substr(id.size() - 8) : id); }

std::string err_text(const std::string& e) {
  std::string t = one_line(e, 240);
  return t.empty() ? "-" : t;
}

std::string ms(std::chrono::nanoseconds d) { return base::go_duration(base::go_round(d, 1ms)); }

// One line for each hole-punching event; an info line for paired devices.
class HolePunchLog final : public p2p::relay::HolePunchTracer {
 public:
  explicit HolePunchLog(TrustStore* trust) : trust_(trust) {}
  void trace(const p2p::relay::HolePunchEvent& e) override {
    std::string line = holepunch_line(e);
    if (trust_->is_pinned(e.remote)) ilog_or_debug("{}", line);
    else dlog("{}", line);
  }

 private:
  TrustStore* trust_;  // outlives the host
};

}  // namespace

std::shared_ptr<p2p::relay::HolePunchTracer> holepunch_tracer(TrustStore* trust) {
  return std::make_shared<HolePunchLog>(trust);
}

std::vector<Multiaddr> location_addrs(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (a.has(p2p::Proto::p2p_circuit)) continue;
    std::string t = a.to_string();
    if (t.rfind("/ip4/127.", 0) == 0 || t.rfind("/ip6/::1/", 0) == 0) continue;
    out.push_back(a);
  }
  return out;
}

std::string addr_fingerprint(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> t;
  for (const auto& a : location_addrs(addrs)) t.push_back(a.to_string());
  std::sort(t.begin(), t.end());
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) out += (i ? "|" : "") + t[i];
  return out;
}

std::string own_relay_label(const std::vector<p2p::PeerInfo>& own) {
  if (own.empty()) return "";
  std::string out = "[";
  for (size_t i = 0; i < own.size(); ++i) out += (i ? " " : "") + tail8(own[i].id.to_string());
  return out + "]";
}

std::string reachability_detail(Reachability r, const std::vector<p2p::PeerInfo>& own) {
  switch (r) {
    case Reachability::public_: return " — directly dialable, no relay needed";
    case Reachability::private_:
      if (!own.empty())
        return " — no directly dialable address, so connections will go through our relay " + own_relay_label(own) +
               " until hole punching gives a direct one";
      return " — no directly dialable address, so connections will go through a PUBLIC relay (capped ~2 min/128 KB) "
             "(deploy our own and set TARNEL_RELAY_ADDRS; see docs/TARNEL-NETWORKING.md §3)";
    default: return " — not yet determined";
  }
}

std::string reachability_line(Reachability r, const std::vector<Multiaddr>& addrs,
                              const std::vector<p2p::PeerInfo>& own) {
  return fmt::format("reachability: {} addrs={}{}", p2p::reachability_name(r), bounded_addrs(location_addrs(addrs)),
                     reachability_detail(r, own));
}

std::string relay_id_of(std::string_view addr) {
  size_t circuit = addr.find("/p2p-circuit");
  if (circuit == std::string_view::npos) return "";
  std::string_view before = addr.substr(0, circuit);
  size_t p = before.rfind("/p2p/");
  if (p == std::string_view::npos) return "";
  return std::string(before.substr(p + 5));
}

std::string relay_reservation_line(const std::vector<Multiaddr>& relay_addrs, const std::vector<p2p::PeerInfo>& own) {
  if (relay_addrs.empty()) return "relay: reservation none circuit-addrs=0";
  std::set<std::string> own_ids, seen;
  for (const auto& pi : own) own_ids.insert(pi.id.to_string());
  std::string labels;
  for (const auto& a : relay_addrs) {
    std::string id = relay_id_of(a.to_string());
    if (id.empty() || !seen.insert(id).second) continue;
    labels += (labels.empty() ? "" : " ") + tail8(id) + (own_ids.count(id) ? "(ours)" : "(public)");
  }
  return fmt::format("relay: reservation relays=[{}] circuit-addrs={}", labels, relay_addrs.size());
}

std::string per_addr_reachability_line(const std::vector<Multiaddr>& reachable, const std::vector<Multiaddr>& unreachable,
                                       size_t unknown) {
  return fmt::format("reachability: per-address reachable={} unreachable={} unknown={}", bounded_addrs(reachable),
                     bounded_addrs(unreachable), unknown);
}

std::string holepunch_line(const p2p::relay::HolePunchEvent& e) {
  namespace r = p2p::relay;
  std::string head = "holepunch: peer=" + tail8(e.remote.to_string());
  if (auto* s = std::get_if<r::StartHolePunchEvt>(&e.evt))
    return fmt::format("{} event=start addrs={} rtt={}", head, bounded_addrs(s->remote_addrs), ms(s->rtt));
  if (auto* a = std::get_if<r::HolePunchAttemptEvt>(&e.evt)) return fmt::format("{} event=attempt n={}", head, a->attempt);
  if (auto* d = std::get_if<r::DirectDialEvt>(&e.evt)) {
    std::string line = fmt::format("{} event=direct-dial ok={} elapsed={}", head, d->success, ms(d->elapsed));
    if (!d->success) line += " err=" + err_text(d->error);
    return line;
  }
  if (auto* x = std::get_if<r::EndHolePunchEvt>(&e.evt))
    return x->success ? fmt::format("{} event=success elapsed={}", head, ms(x->elapsed))
                      : fmt::format("{} event=failure elapsed={} err={}", head, ms(x->elapsed), err_text(x->error));
  if (auto* p = std::get_if<r::ProtocolErrorEvt>(&e.evt))
    return fmt::format("{} event=protocol-error err={}", head, err_text(p->error));
  std::string t(e.type);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("{} event={}", head, t);
}

}  // namespace tarnel
