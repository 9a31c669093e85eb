#include "core/pairing/pairing.h"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "base/bytes.h"
#include "core/wire/frame.h"
#include "p2p/core/errors.h"

namespace tarnel {

using base::json;

namespace {
json strings(const std::vector<std::string>& v) { return base::json_list_or_null(v); }
}  // namespace

namespace {
// The identity fields that hello and reply both write, every one of them.
template <class M>
void write_identity(json& j, const M& m) {
  j["Name"] = m.name;
  j["Version"] = m.version;
  j["Product"] = m.product;
  j["AppID"] = m.app_id;
  j["Caps"] = strings(m.caps);
}
}  // namespace

json to_json(const PairHello& m) {
  json j = json::object();
  j["Nonce"] = base::json_bytes_or_null(m.nonce);
  write_identity(j, m);
  return j;
}

json to_json(const PairResp& m) {
  json j = json::object();
  j["Proof"] = base::json_bytes_or_null(m.proof);
  j["Nonce"] = base::json_bytes_or_null(m.nonce);
  write_identity(j, m);
  return j;
}

json to_json(const PairFinish& m) {
  json j = json::object();
  j["Proof"] = base::json_bytes_or_null(m.proof);
  return j;
}

// Everything but "OK" is left out when empty.
json to_json(const PairResult& m) {
  json j = json::object();
  j["OK"] = m.ok;
  if (!m.name.empty()) j["Name"] = m.name;
  if (!m.version.empty()) j["Version"] = m.version;
  if (!m.product.empty()) j["Product"] = m.product;
  if (!m.app_id.empty()) j["AppID"] = m.app_id;
  if (!m.caps.empty()) j["Caps"] = m.caps;
  return j;
}

namespace {
// Reads the identity fields that hello, reply and result share.
template <class M>
base::Error read_identity(const json& j, M& m) {
  if (!j.is_object()) return base::Error::make("json: cannot unmarshal " + std::string(j.type_name()) + " into a message");
  auto name = base::get_string_ci(j, "Name");
  if (!name) return name.error();
  auto ver = base::get_string_ci(j, "Version");
  if (!ver) return ver.error();
  auto prod = base::get_string_ci(j, "Product");
  if (!prod) return prod.error();
  auto app = base::get_string_ci(j, "AppID");
  if (!app) return app.error();
  auto caps = base::get_strings_ci(j, "Caps");
  if (!caps) return caps.error();
  m.name = *name;
  m.version = *ver;
  m.product = *prod;
  m.app_id = *app;
  m.caps = *caps;
  return base::Error();
}
}  // namespace

base::Result<PairHello> pair_hello_from(const json& j) {
  PairHello m;
  if (auto e = read_identity(j, m)) return e;
  auto n = base::get_bytes_ci(j, "Nonce");
  if (!n) return n.error();
  m.nonce = *n;
  return m;
}

base::Result<PairResp> pair_resp_from(const json& j) {
  PairResp m;
  if (auto e = read_identity(j, m)) return e;
  auto p = base::get_bytes_ci(j, "Proof");
  if (!p) return p.error();
  auto n = base::get_bytes_ci(j, "Nonce");
  if (!n) return n.error();
  m.proof = *p;
  m.nonce = *n;
  return m;
}

base::Result<PairFinish> pair_finish_from(const json& j) {
  if (!j.is_object()) return base::Error::make("json: cannot unmarshal " + std::string(j.type_name()) + " into a message");
  auto p = base::get_bytes_ci(j, "Proof");
  if (!p) return p.error();
  return PairFinish{*p};
}

base::Result<PairResult> pair_result_from(const json& j) {
  PairResult m;
  if (auto e = read_identity(j, m)) return e;
  auto ok = base::get_bool_ci(j, "OK");
  if (!ok) return ok.error();
  m.ok = *ok;
  return m;
}

base::Bytes normalize_code(std::string_view code) {
  code = base::trim_ascii_space(code);
  base::Bytes out;
  for (char c : code) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    out.push_back(static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

base::Bytes proof(base::BytesView key, base::BytesView nonce, const p2p::PeerId& first, const p2p::PeerId& second) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, nonce.data(), nonce.size());
  crypto_auth_hmacsha256_update(&st, first.bytes().data(), first.bytes().size());
  crypto_auth_hmacsha256_update(&st, second.bytes().data(), second.bytes().size());
  base::Bytes mac(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&st, mac.data());
  return mac;
}

bool proofs_equal(base::BytesView a, base::BytesView b) {
  if (a.size() != b.size()) return false;
  uint8_t d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= a[i] ^ b[i];
  return d == 0;
}

bool is_dropped_connection(const base::Error& e) {
  for (const auto& s : {p2p::errEOF, errUnexpectedEOF, p2p::errStreamReset, p2p::errConnReset, p2p::errClosed})
    if (base::is(e, s)) return true;
  return false;
}

bool physical_lan(const os::IfaceAddr& a) {
  if (!a.is_up || !a.is_broadcast || a.is_loopback || a.is_point_to_point) return false;
  std::string n = a.name;
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view p : {"utun", "ipsec", "ppp", "pdp_ip", "awdl", "llw", "gif", "stf", "tun", "tap", "wg",
                             "zt", "tailscale"})
    if (n.starts_with(p)) return false;
  return true;
}

namespace {
namespace ip = boost::asio::ip;

std::optional<ip::address_v6> global_v6(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec || !a.is_v6()) return std::nullopt;
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return std::nullopt;
  // Global unicast as Go defines it: not unspecified, loopback, multicast or
  // link-local.
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local()) return std::nullopt;
  return v6;
}
}  // namespace

bool same_ipv6_subnet(std::string_view ip_text, const std::vector<IPNet>& nets) {
  auto ip6 = global_v6(ip_text);
  if (!ip6) return false;
  auto b = ip6->to_bytes();
  for (const auto& n : nets) {
    if (n.prefix_len < 64 || n.prefix_len > 128) continue;
    boost::system::error_code ec;
    auto na = ip::make_address(n.address, ec);
    if (ec || !na.is_v6() || na.to_v6().is_v4_mapped()) continue;
    auto nb = na.to_v6().to_bytes();
    bool inside = true;
    for (int bit = 0; bit < n.prefix_len && inside; ++bit) {
      uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
      inside = (b[bit / 8] & m) == (nb[bit / 8] & m);
    }
    if (inside) return true;
  }
  return false;
}

std::vector<IPNet> lan_ipv6_nets() {
  std::vector<IPNet> out;
  auto addrs = os::interface_addresses();
  if (!addrs) return out;
  for (const auto& a : *addrs) {
    if (a.family != os::IfaceAddr::kIPv6 || !physical_lan(a) || !global_v6(a.address)) continue;
    out.push_back({a.address, a.prefix_len});
  }
  return out;
}

}  // namespace tarnel
