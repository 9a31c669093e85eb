/*
 * Derives rendezvous namespaces from a pairing code or a peer id, converts rendezvous entries to
 * and from the service's JSON, and turns decoded entries into per-peer address records.
 * namespace_of hashes a label followed by the input, and code_rendezvous and peer_rendezvous
 * differ only in label and input. parse_rv_reply decodes the reply object and passes each "peers"
 * element through entry_from. entries_to_addr_infos then regroups each entry's addresses by their
 * trailing peer id. rendezvous_base_url picks the service's base URL from the environment, with a
 * compiled-in fallback.
 */
#include "core/discovery/rvrecord.h"

#include <sodium.h>

#include <cstdlib>

#include "base/encoding.h"
#include "core/pairing/pairing.h"

#ifndef TARNEL_RENDEZVOUS_DEFAULT_URL
// A build may define the macro to replace this default; rendezvous_base_url uses it only when the
// environment variable is unset or empty.
#define TARNEL_RENDEZVOUS_DEFAULT_URL "https://rendezvous.qxtarnel.invalid"
#endif

namespace tarnel {

using base::Error;
using base::Result;

namespace {

// The label comes before the input, so a code and a peer id with the same bytes still land in
// different namespaces. Only the first 16 of SHA-256's 32 digest bytes are encoded, so every key
// has the same length whatever the input's length.
std::string namespace_of(std::string_view label, base::BytesView what) {
  base::Bytes in(label.begin(), label.end());
  in.insert(in.end(), what.begin(), what.end());
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, in.data(), in.size());
  return std::string(kRendezvousPrefix) + base::base32_std_encode(base::BytesView(digest, 16));
}

// Member names match case-insensitively. Any lookup error returns at once, and parse_rv_reply
// turns that into a failure of the whole reply.
Result<RvEntry> entry_from(const base::json& j) {
  if (!j.is_object()) return Error::make("rendezvous entry: not an object");
  RvEntry e;
  auto peer = base::get_string_ci(j, "peer");
  if (!peer) return peer.error();
  e.peer = *peer;
  auto addrs = base::get_strings_ci(j, "addrs");
  if (!addrs) return addrs.error();
  e.addrs = *addrs;
  // Each pair binds a member name to the field it fills, so one loop reads all five optional
  // strings.
  for (auto [key, field] : {std::pair{"appid", &e.appid}, {"name", &e.name}, {"product", &e.product},
                            {"version", &e.version}, {"os", &e.os}}) {
    auto v = base::get_string_ci(j, key);
    if (!v) return v.error();
    *field = *v;
  }
  // "t" is the service's stamp: it is read here but rv_entry_json never writes it back.
  auto t = base::get_int_ci(j, "t");
  if (!t) return t.error();
  e.t = *t;
  return e;
}

}  // namespace

// The code passes through normalize_code first, so any two spellings it treats as the same code
// meet at one namespace.
std::string code_rendezvous(std::string_view code) {
  return namespace_of(kCodeRendezvousLabel, normalize_code(code));
}

// The peer id's text form is hashed, so both sides must render the id identically to meet.
std::string peer_rendezvous(const p2p::PeerId& p) {
  std::string id = p.to_string();
  return namespace_of(kPeerRendezvousLabel, base::as_bytes(id));
}

base::json rv_entry_json(const RvEntry& e) {
  base::json j = base::json::object();
  j["peer"] = e.peer;
  j["addrs"] = base::json_list_or_null(e.addrs);
  // Empty strings are left out rather than sent as "", and t is never included.
  for (auto [key, v] : {std::pair{"appid", &e.appid}, {"name", &e.name}, {"product", &e.product},
                        {"version", &e.version}, {"os", &e.os}})
    if (!v->empty()) j[key] = *v;
  return j;
}

Result<RvReply> parse_rv_reply(std::string_view body) {
  auto j = base::parse_json(body);
  if (!j) return j.error();
  if (!j->is_object()) return Error::make("rendezvous reply: not an object");
  RvReply r;
  auto relays = base::get_string_ci(*j, "relays");
  if (!relays) return relays.error();
  r.relays = *relays;
  // A missing or null "peers" leaves the list empty; present but not an array is an error.
  if (const base::json* peers = base::find_ci(*j, "peers"); peers && !peers->is_null()) {
    if (!peers->is_array()) return Error::make("rendezvous reply: \"peers\" is not a list");
    for (const auto& pj : *peers) {
      auto e = entry_from(pj);
      // One malformed entry fails the whole reply, and its error is wrapped with the reply's
      // context.
      if (!e) return base::wrap("rendezvous reply", e.error());
      r.peers.push_back(std::move(*e));
    }
  }
  return r;
}

std::vector<p2p::PeerInfo> entries_to_addr_infos(const std::vector<RvEntry>& entries, const p2p::PeerId& self) {
  std::vector<p2p::PeerInfo> out;
  for (const auto& e : entries) {
    std::vector<p2p::PeerInfo> groups;
    bool usable = true;
    for (const auto& t : e.addrs) {
      auto m = p2p::Multiaddr::parse(t);
      if (!m) continue;
      auto id = m->peer_id();
      // An address that parses but has no peer id drops the whole entry, including addresses
      // already grouped for it.
      if (!id) {
        usable = false;
        break;
      }
      // The linear search keeps the groups in the order in which their ids first appear.
      auto g = std::find_if(groups.begin(), groups.end(), [&](const p2p::PeerInfo& pi) { return pi.id == *id; });
      if (g == groups.end()) g = groups.insert(groups.end(), p2p::PeerInfo{*id, {}});
      g->addrs.push_back(m->without_peer_id());
    }
    if (!usable) continue;
    // A group for our own id is skipped, so a record of this device never comes back to it.
    for (auto& g : groups)
      if (g.id != self && !g.addrs.empty()) out.push_back(std::move(g));
  }
  return out;
}

std::string rendezvous_base_url() {
  // kRendezvousEnv is a string_view with no guaranteed terminator, so it is copied into a
  // std::string before getenv.
  const char* v = std::getenv(std::string(kRendezvousEnv).c_str());
  // A set but empty variable counts as unset.
  if (v && *v) return v;
  return TARNEL_RENDEZVOUS_DEFAULT_URL;
}

}  // namespace tarnel
