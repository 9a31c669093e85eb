#include "core/net/ownaddrs.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/bytes.h"
#include "base/statefile.h"

namespace tarnel {

using p2p::Multiaddr;
using p2p::Proto;

namespace {

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

std::string join(const std::vector<std::string>& v, size_t n, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < std::min(n, v.size()); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

std::string addr_prefix_key(const Multiaddr& a) {
  std::string transport = a.has(Proto::quic_v1) ? "quic" : "tcp";
  // The text forms of the address's own components.
  auto text_of = [&](Proto p) -> std::optional<std::string> {
    auto c = a.first(p);
    if (!c) return std::nullopt;
    Multiaddr one({*c});
    std::string t = one.to_string();  // "/ip6/2001:db8::1"
    return t.substr(t.find('/', 1) + 1);
  };
  if (auto t = text_of(Proto::ip6)) return "6/" + join(split(*t, ':'), 4, ":") + "/" + transport;
  if (auto t = text_of(Proto::ip4)) return "4/" + join(split(*t, '.'), 3, ".") + "/" + transport;
  return a.to_string();
}

bool DirectBudget::take(const Multiaddr& a) {
  if (count_ >= kDirectBudget) return false;
  if (!keys_.insert(addr_prefix_key(a)).second) return false;
  ++count_;
  return true;
}

std::vector<std::string> best_direct_addrs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs)
    if (a.find("quic") != std::string::npos) out.push_back(a);
  for (const auto& a : addrs)
    if (a.find("quic") == std::string::npos) out.push_back(a);
  if (out.size() > 4) out.resize(4);
  return out;
}

void ServedRelays::load() {
  if (dir_.empty()) return;
  auto data = base::read_file(dir_ / std::string(kRelaysFile));
  if (!data) return;
  std::string t(base::trim_ascii_space(base::as_text(*data)));
  if (t.empty()) return;
  std::lock_guard lk(mu_);
  text_ = t;
}

bool ServedRelays::set(std::string_view text) {
  std::string t(base::trim_ascii_space(text));
  {
    std::lock_guard lk(mu_);
    if (t.empty() || t == text_) return false;
    text_ = t;
  }
  if (!dir_.empty()) (void)base::write_private_atomic(dir_ / std::string(kRelaysFile), base::as_bytes(t));
  return true;
}

bool ServedRelays::applied() const {
  std::lock_guard lk(mu_);
  return applied_;
}
void ServedRelays::mark_applied() {
  std::lock_guard lk(mu_);
  applied_ = true;
}

std::string ServedRelays::raw() const {
  if (const char* e = std::getenv(std::string(kRelayEnv).c_str())) {
    std::string t(base::trim_ascii_space(e));
    if (!t.empty()) return t;
  }
  std::lock_guard lk(mu_);
  return text_;
}

std::vector<p2p::PeerInfo> ServedRelays::static_infos() const { return relay_infos_of(raw()); }

std::vector<p2p::PeerInfo> relay_infos_of(std::string_view list) {
  std::vector<p2p::PeerInfo> out;
  for (const auto& piece : split(list, ',')) {
    std::string t(base::trim_ascii_space(piece));
    if (t.empty()) continue;
    auto m = Multiaddr::parse(t);
    if (!m) continue;
    auto id = m->peer_id();
    if (!id) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const p2p::PeerInfo& pi) { return pi.id == *id; });
    if (it == out.end()) out.push_back({*id, {*m}});
    else it->addrs.push_back(*m);
  }
  return out;
}

std::string id_tail(const p2p::PeerId& p) {
  std::string s = p.to_string();
  return s.size() > 8 ? s.substr(s.size() - 8) : s;
}

std::string short_relay_list(std::string_view list) {
  auto infos = relay_infos_of(list);
  if (infos.empty()) return "none";
  std::vector<std::string> ids;
  for (const auto& pi : infos) ids.push_back(id_tail(pi.id));
  return "[" + join(ids, ids.size(), " ") + "]";
}

std::vector<p2p::PeerId> public_relays_to_drop(const std::vector<Multiaddr>& circuits,
                                            const std::vector<p2p::PeerInfo>& own) {
  std::vector<p2p::PeerId> out;
  for (const auto& a : circuits) {
    const auto& cs = a.components();
    for (size_t i = 1; i < cs.size(); ++i) {
      if (cs[i].proto != Proto::p2p_circuit || cs[i - 1].proto != Proto::p2p) continue;
      auto id = p2p::PeerId::from_bytes(cs[i - 1].value);
      if (!id) break;
      bool is_own = std::any_of(own.begin(), own.end(), [&](const p2p::PeerInfo& pi) { return pi.id == *id; });
      if (!is_own && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
      break;
    }
  }
  return out;
}

}  // namespace tarnel
