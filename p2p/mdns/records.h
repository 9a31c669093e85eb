// The libp2p mDNS records: what a peer answers and what it reads from answers.
// Every peer queries "<service>.local" for PTR; each peer answers with
//
//   answers:     <service>.local            PTR  <instance>.<service>.local
//   additionals: <instance>.<service>.local TXT  "dnsaddr=/ip4/192.168.1.7/tcp/4001/p2p/12D3KooW…"
//                                                "dnsaddr=/ip6/fd00::7/tcp/4001/p2p/12D3KooW…"
//                <instance>.<service>.local SRV  0 0 4001 <instance>.local
//                <instance>.local           A    192.168.1.7
//                <instance>.local           AAAA fd00::7
//
// where <instance> is a random lower-case name of 32 to 63 letters and digits,
// made anew each time the service starts. All addresses go in one TXT record,
// one string each, which both go-libp2p (it reads one TXT record per
// instance) and js-libp2p (it reads every TXT string) understand; the SRV, A
// and AAAA records are there for DNS-SD browsers and for go-libp2p, which
// ignores an instance without an address record. The service name is taken as
// go-libp2p takes it, with ".local" appended: "_p2p._udp" (the default) asks
// for "_p2p._udp.local", and js-libp2p peers must use that whole name as their
// service tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/host.h"
#include "p2p/dns/dnsmsg.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace p2p::mdns {

inline constexpr uint16_t kPort = 5353;
inline constexpr std::string_view kGroupV4 = "224.0.0.251";
inline constexpr std::string_view kGroupV6 = "ff02::fb";
inline constexpr std::string_view kDefaultService = "_p2p._udp";
inline constexpr std::string_view kMetaQuery = "_services._dns-sd._udp.local";
inline constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";
inline constexpr uint32_t kTtl = 120;
// RFC 6762 6.7: answers to a one-shot (legacy unicast) query live 10 s at most.
inline constexpr uint32_t kLegacyTtl = 10;
// The port the SRV record names; libp2p reads only the TXT record.
inline constexpr uint16_t kSrvPort = 4001;
// Room for the TXT strings in one answer (the rest of it is well under 1 KB).
inline constexpr size_t kTxtBudget = 8000;
// What one answer may contribute, so a hostile packet stays cheap.
inline constexpr size_t kMaxPeersPerPacket = 16;
inline constexpr size_t kMaxAddrsPerPeer = 64;

// "orvane-tarnel" → "orvane-tarnel.local"; "_p2p._udp" → "_p2p._udp.local";
// a name already ending in ".local" is kept; surrounding dots are dropped.
std::string service_domain(std::string_view service_name);

// 32 to 63 characters from a-z and 0-9.
std::string random_instance_name();

struct Advertisement {
  std::string service;   // "orvane-tarnel.local"
  std::string instance;  // the random label
  PeerId peer;
  std::vector<Multiaddr> addrs;  // as the host gives them

  std::string instance_name() const { return instance + "." + service; }
  std::string host_name() const { return instance + ".local"; }
};

// The "dnsaddr=<address>/p2p/<peer>" strings for the addresses worth telling
// the local network about: those that start with ip4, ip6 or a DNS name under
// .local and use no relay circuit, WebSocket, WebTransport or WebRTC; a
// missing /p2p/ part is added, an address of another peer dropped; strings
// over 255 bytes and beyond kTxtBudget are left out; each once.
std::vector<std::string> dnsaddr_texts(const PeerId& peer, const std::vector<Multiaddr>& addrs);

// The PTR question for the service.
dns::Message build_query(std::string_view service);
// The full answer (the records above), as a multicast response.
dns::Message build_response(const Advertisement& ad, uint32_t ttl = kTtl);
// Says the instance is gone: its PTR record with TTL 0 and nothing else, so
// no receiver takes it for a sighting.
dns::Message build_goodbye(const Advertisement& ad);

struct Reply {
  dns::Message msg;
  bool unicast = false;  // to the sender only, not to the group
};
// The reply to a query, or none when nothing in it concerns this instance.
// Answers the service PTR question (unless the query already lists our PTR
// record as a known answer with at least half its TTL left), the instance's
// SRV and TXT, the host's A and AAAA, and the DNS-SD meta query. The reply is
// unicast when every question it answers asked for that (the QU bit) or when
// legacy_source is set (the query came from a port other than 5353: then, as
// RFC 6762 6.7 asks, it echoes the id and questions and uses kLegacyTtl).
std::optional<Reply> answer_query(const dns::Message& query, const Advertisement& ad,
                                  bool legacy_source);

// True when a question of the query names the service, the instance, its host
// or the DNS-SD meta query: the cheap test before answer_query (which needs
// the current addresses).
bool asks_about(const dns::Message& query, const Advertisement& ad);

// The peers a response tells of: every TXT record of an instance of the
// service (in answers, authorities and additionals) with a TTL above 0, its
// "dnsaddr=" strings parsed, grouped by the address's trailing peer id, in
// order of first appearance, addresses without the /p2p/ part and each once.
// Strings that do not parse or name no peer are skipped; self is left out.
std::vector<PeerInfo> sightings(const dns::Message& response, std::string_view service,
                                const PeerId& self);

}  // namespace p2p::mdns
