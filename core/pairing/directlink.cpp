#include "core/pairing/directlink.h"

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/jsonx.h"

namespace tarnel {

using base::Error;
using base::Result;

namespace {

Error sentence(std::string_view s) { return Error::make(std::string(s)); }

Result<DirectPayload> decode_payload(std::string_view b64) {
  auto raw = base::base64_url_decode(b64);
  if (!raw) return sentence(kLinkMalformed);
  auto j = base::parse_json(base::as_text(*raw));
  if (!j || !j->is_object()) return sentence(kLinkMalformed);
  DirectPayload p;
  auto id = base::get_string_ci(*j, "id");
  auto name = base::get_string_ci(*j, "name");
  auto addrs = base::get_strings_ci(*j, "addrs");
  if (!id || !name || !addrs) return sentence(kLinkMalformed);
  p.id = *id;
  p.name = *name;
  p.addrs = *addrs;
  return p;
}

}  // namespace

std::string direct_payload_json(const DirectPayload& p) {
  base::json j;
  j["id"] = p.id;
  if (!p.name.empty()) j["name"] = p.name;
  j["addrs"] = p.addrs;
  return base::dump_json(j);
}

std::string encode_direct_link(const DirectPayload& p) {
  return std::string(kDirectLinkPrefix) + base::base64_url_encode(base::as_bytes(direct_payload_json(p)));
}

Result<ParsedLink> parse_direct_link(std::string_view text) {
  std::string_view t = base::trim_ascii_space(text);
  if (t.empty()) return sentence(kLinkEmpty);
  if (t.starts_with(kDirectLinkPrefix)) {
    auto p = decode_payload(t.substr(kDirectLinkPrefix.size()));
    if (!p) return p.error();
    std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> parsed;
    for (const auto& a : p->addrs) {
      auto m = p2p::Multiaddr::parse(a);
      if (!m) continue;
      auto id = m->peer_id();
      if (!id) return sentence(kLinkNoUsableAddr);
      parsed.emplace_back(*id, m->without_peer_id());
    }
    if (parsed.empty()) return sentence(kLinkNoUsableAddr);
    // The device of the first address; the others' addresses are not its own.
    ParsedLink out;
    out.peer = parsed.front().first;
    out.name = p->name;
    for (auto& [id, m] : parsed)
      if (id == out.peer) out.addrs.push_back(std::move(m));
    return out;
  }
  auto m = p2p::Multiaddr::parse(t);
  if (!m) return sentence(kLinkNotAddress);
  auto id = m->peer_id();
  if (!id) return sentence(kLinkNoDeviceId);
  ParsedLink out;
  out.peer = *id;
  if (auto rest = m->without_peer_id(); !rest.components().empty()) out.addrs.push_back(std::move(rest));
  return out;
}

}  // namespace tarnel
