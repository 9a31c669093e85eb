// The meeting points' names and the rendezvous service's records.
//
// A namespace names a meeting point on the DHT and a key at the rendezvous
// service: "qxtarnel1-" and the unpadded standard base32 of the first 16
// bytes of SHA-256 over a label and what both sides know:
//   code "abcd-efgh-jkmn" → SHA-256("orvane-tarnel/v1/ABCDEFGHJKMN")
//                         → "qxtarnel1-GXTNCGN7VKD4VDQIGVGWAQWF4I"
//   peer id 12D3Koo…      → SHA-256("orvane-tarnel/peer/v1/12D3Koo…")
//
// POST BASE/api/tarnel/rendezvous?key=NS   Content-Type: application/json
//   {"peer":"12D3Koo…","addrs":["/ip4/1.2.3.4/tcp/4001/p2p/12D3Koo…"],
//    "appid":"…","name":"PC","product":"tarnel","version":"4.20.57","os":"windows"}
//   (empty members left out; "t" is the service's, never sent)
// GET  BASE/api/tarnel/rendezvous?key=NS
//   {"peers":[{…,"t":1700000000}],"relays":"/ip4/…/p2p/R1,/ip4/…/p2p/R2"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/jsonx.h"
#include "base/result.h"
#include "p2p/core/host.h"

namespace tarnel {

inline constexpr std::string_view kRendezvousPrefix = "qxtarnel1-";
inline constexpr std::string_view kCodeRendezvousLabel = "orvane-tarnel/v1/";
inline constexpr std::string_view kPeerRendezvousLabel = "orvane-tarnel/peer/v1/";
inline constexpr std::string_view kRendezvousPath = "/api/tarnel/rendezvous?key=";
inline constexpr std::string_view kRendezvousEnv = "TARNEL_RENDEZVOUS_URL";

std::string code_rendezvous(std::string_view code);
std::string peer_rendezvous(const p2p::PeerId& p);

// One device's entry at the rendezvous service.
struct RvEntry {
  std::string peer;
  std::vector<std::string> addrs;
  std::string appid, name, product, version, os;
  int64_t t = 0;  // set by the service
};

// The entry as this device posts it.
base::json rv_entry_json(const RvEntry& e);

struct RvReply {
  std::vector<RvEntry> peers;
  std::string relays;
};

// A JSON object whose "peers" are entries and whose "relays" is text (either
// may be missing or null); anything else does not decode.
base::Result<RvReply> parse_rv_reply(std::string_view body);

// The address records of the entries: each entry's addresses grouped by the
// peer id of their final "/p2p/" part (kept without it), in the order the
// ids appear; an address that does not parse is skipped, an entry with one
// that lacks the "/p2p/" part is dropped whole, and self never appears.
std::vector<p2p::PeerInfo> entries_to_addr_infos(const std::vector<RvEntry>& entries, const p2p::PeerId& self);

// "TARNEL_RENDEZVOUS_URL" when set and not empty, else the vendor's service.
std::string rendezvous_base_url();

}  // namespace tarnel
