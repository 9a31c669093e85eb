/*
 * Builds the mDNS messages a libp2p peer sends and reads peers out of the ones it receives.
 * build_response and build_goodbye make announcements, answer_query decides per question which
 * records a received query gets, and sightings turns TXT records back into peer ids and addresses.
 * Every record is derived from one Advertisement: the TXT strings come from dnsaddr_texts, the SRV
 * points at the host name, and A and AAAA carry the first usable IPv4 and IPv6 addresses.
 */
#include "p2p/mdns/records.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace p2p::mdns {

using dns::Message;
using dns::Record;
using dns::RRType;

namespace {

// Strips every leading and trailing dot, so ".x.LOCAL" becomes "x.LOCAL" and "..." becomes empty.
std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// An address is worth advertising on the local link when its first part is an IP address or a DNS
// name under .local and no part anywhere is a relay circuit, WebSocket, WebTransport or WebRTC. An
// empty address is refused.
bool suitable(const Multiaddr& a) {
  const auto& cs = a.components();
  if (cs.empty()) return false;
  switch (cs[0].proto) {
    case Proto::ip4:
    case Proto::ip6:
      break;
    case Proto::dns:
    case Proto::dns4:
    case Proto::dns6:
    case Proto::dnsaddr:
      if (!dns::name_has_suffix(base::as_text(cs[0].value), "local")) return false;
      break;
    default:
      return false;
  }
  for (const auto& c : cs) {
    switch (c.proto) {
      case Proto::p2p_circuit:
      case Proto::webtransport:
      case Proto::webrtc:
      case Proto::webrtc_direct:
      case Proto::ws:
      case Proto::wss:
        return false;
      default:
        break;
    }
  }
  return true;
}

// The first IPv4 and the first IPv6 address among the addresses, for the A and
// AAAA records (unspecified ones skipped).
void first_ips(const std::vector<Multiaddr>& addrs, std::optional<std::array<uint8_t, 4>>& v4,
               std::optional<std::array<uint8_t, 16>>& v6) {
  for (const auto& a : addrs) {
    // Only 4-byte ip4 and 16-byte ip6 values fill a slot, and a filled slot is kept, so the first
    // match of each family wins.
    if (a.empty() || is_unspecified_addr(a)) continue;
    const auto& c = a.components()[0];
    if (c.proto == Proto::ip4 && !v4 && c.value.size() == 4) {
      v4.emplace();
      std::copy(c.value.begin(), c.value.end(), v4->begin());
    } else if (c.proto == Proto::ip6 && !v6 && c.value.size() == 16) {
      v6.emplace();
      std::copy(c.value.begin(), c.value.end(), v6->begin());
    }
  }
}

void add_host_records(std::vector<Record>& to, const Advertisement& ad, uint32_t ttl, RRType which) {
  std::optional<std::array<uint8_t, 4>> v4;
  std::optional<std::array<uint8_t, 16>> v6;
  first_ips(ad.addrs, v4, v6);
  // which selects A, AAAA or, for ANY, both. Any other type, or a family with no address, adds
  // nothing.
  bool any = which == RRType::ANY;
  if (v4 && (any || which == RRType::A)) to.push_back(Record::a(ad.host_name(), ttl, *v4));
  if (v6 && (any || which == RRType::AAAA)) to.push_back(Record::aaaa(ad.host_name(), ttl, *v6));
}

Record txt_record(const Advertisement& ad, uint32_t ttl) {
  return Record::txt(ad.instance_name(), ttl, dnsaddr_texts(ad.peer, ad.addrs));
}

Record srv_record(const Advertisement& ad, uint32_t ttl) {
  return Record::srv(ad.instance_name(), ttl, dns::SrvData{0, 0, kSrvPort, ad.host_name()});
}

bool wants(RRType asked, RRType t) { return asked == t || asked == RRType::ANY; }

// Questions overlap (service PTR and instance SRV both bring the host records), so each record is
// added once, compared with the record's ==.
void add_once(std::vector<Record>& to, Record r) {
  if (std::find(to.begin(), to.end(), r) == to.end()) to.push_back(std::move(r));
}

}  // namespace

std::string service_domain(std::string_view service_name) {
  std::string_view s = trim_dots(service_name);
  // An empty or dots-only name falls back to "_p2p._udp", which then gets ".local".
  if (s.empty()) s = kDefaultService;
  if (dns::name_has_suffix(s, "local")) return std::string(s);
  return std::string(s) + ".local";
}

std::string random_instance_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // randombytes_uniform(32) yields 0 to 31, so the length is 32 to 63, within the 63-byte DNS
  // label limit.
  size_t len = 32 + randombytes_uniform(32);
  std::string s(len, 'a');
  for (auto& c : s) c = kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
  return s;
}

std::vector<std::string> dnsaddr_texts(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t used = 0;
  const Component own{Proto::p2p, peer.bytes()};
  for (const auto& a : addrs) {
    if (!suitable(a)) continue;
    Multiaddr full = a;
    if (auto id = a.peer_id()) {
      if (*id != peer) continue;
    } else {
      full = a.with(own);
    }
    std::string text = std::string(kDnsaddrPrefix) + full.to_string();
    // A TXT string holds at most 255 bytes and costs its length plus one length byte against
    // kTxtBudget. An address that does not fit is skipped without ending the loop, so a shorter
    // later one may still fit, and a duplicate is charged nothing.
    if (text.size() > 255 || used + text.size() + 1 > kTxtBudget) continue;
    if (!seen.insert(text).second) continue;
    used += text.size() + 1;
    out.push_back(std::move(text));
  }
  return out;
}

Message build_query(std::string_view service) {
  Message m;
  m.questions.push_back(dns::Question{std::string(service), RRType::PTR, dns::kClassIN});
  return m;
}

Message build_response(const Advertisement& ad, uint32_t ttl) {
  Message m;
  // Only the PTR is an answer; TXT, SRV, then A and AAAA follow as additionals.
  m.flags = dns::flag::kResponse | dns::flag::kAuthoritative;
  m.answers.push_back(Record::ptr(ad.service, ttl, ad.instance_name()));
  m.additionals.push_back(txt_record(ad, ttl));
  m.additionals.push_back(srv_record(ad, ttl));
  add_host_records(m.additionals, ad, ttl, RRType::ANY);
  return m;
}

Message build_goodbye(const Advertisement& ad) {
  Message m;
  m.flags = dns::flag::kResponse | dns::flag::kAuthoritative;
  m.answers.push_back(Record::ptr(ad.service, 0, ad.instance_name()));
  return m;
}

std::optional<Reply> answer_query(const Message& query, const Advertisement& ad, bool legacy_source) {
  if (query.is_response() || query.opcode() != 0) return std::nullopt;
  // A query with authority records is a probe for a name; ours are random.
  if (!query.authorities.empty()) return std::nullopt;
  const uint32_t ttl = legacy_source ? kLegacyTtl : kTtl;

  Reply r;
  auto& m = r.msg;
  m.flags = dns::flag::kResponse | dns::flag::kAuthoritative;
  bool all_unicast = true, answered = false;
  for (const auto& q : query.questions) {
    // The record count before and after tells whether this question added anything. Because
    // add_once skips repeats, a question whose records an earlier question already added counts as
    // unanswered, and its QU bit is ignored.
    size_t before = m.answers.size() + m.additionals.size();
    if (dns::name_equal(q.name, ad.service) && wants(q.type, RRType::PTR)) {
      // If the querier already holds our PTR with at least half of kTtl left (60 of 120 s), the
      // question is skipped; at 59 s it is answered again.
      bool known = std::any_of(query.answers.begin(), query.answers.end(), [&](const Record& k) {
        const auto* p = k.as<dns::NameData>();
        return k.type == RRType::PTR && p && dns::name_equal(k.name, ad.service) &&
               dns::name_equal(p->name, ad.instance_name()) && k.ttl >= kTtl / 2;
      });
      if (!known) {
        add_once(m.answers, Record::ptr(ad.service, ttl, ad.instance_name()));
        add_once(m.additionals, txt_record(ad, ttl));
        add_once(m.additionals, srv_record(ad, ttl));
        std::vector<Record> host;
        add_host_records(host, ad, ttl, RRType::ANY);
        for (auto& h : host) add_once(m.additionals, std::move(h));
      }
    } else if (dns::name_equal(q.name, ad.instance_name())) {
      if (wants(q.type, RRType::TXT)) add_once(m.answers, txt_record(ad, ttl));
      if (wants(q.type, RRType::SRV)) {
        add_once(m.answers, srv_record(ad, ttl));
        std::vector<Record> host;
        add_host_records(host, ad, ttl, RRType::ANY);
        for (auto& h : host) add_once(m.additionals, std::move(h));
      }
    } else if (dns::name_equal(q.name, ad.host_name())) {
      std::vector<Record> host;
      // The question's own type is passed, so A gets only the A record and ANY gets both.
      add_host_records(host, ad, ttl, q.type);
      for (auto& h : host) add_once(m.answers, std::move(h));
    } else if (dns::name_equal(q.name, kMetaQuery) && wants(q.type, RRType::PTR)) {
      add_once(m.answers, Record::ptr(std::string(kMetaQuery), ttl, ad.service));
    }
    if (m.answers.size() + m.additionals.size() != before) {
      answered = true;
      // The top bit of the class is the QU bit; one answered question without it makes the whole
      // reply multicast.
      all_unicast = all_unicast && (q.klass & dns::kClassTopBit) != 0;
    }
  }
  // Additionals alone are never sent.
  if (!answered || m.answers.empty()) return std::nullopt;
  r.unicast = legacy_source || all_unicast;
  // Only a one-shot querier gets the id and questions back; other replies keep id 0 and no
  // questions.
  if (legacy_source) {
    m.id = query.id;
    m.questions = query.questions;
  }
  return r;
}

// Matches names only, not types, so it can pass a query that answer_query then declines, such as A
// for the service name.
bool asks_about(const Message& query, const Advertisement& ad) {
  return std::any_of(query.questions.begin(), query.questions.end(), [&](const dns::Question& q) {
    return dns::name_equal(q.name, ad.service) || dns::name_equal(q.name, ad.instance_name()) ||
           dns::name_equal(q.name, ad.host_name()) || dns::name_equal(q.name, kMetaQuery);
  });
}

std::vector<PeerInfo> sightings(const Message& response, std::string_view service, const PeerId& self) {
  std::vector<PeerInfo> out;
  if (!response.is_response()) return out;
  // Peers keep first-seen order. Once there are kMaxPeersPerPacket peers, new ones are ignored,
  // and each peer keeps at most kMaxAddrsPerPeer distinct addresses.
  auto add = [&](const PeerId& id, Multiaddr addr) {
    auto it = std::find_if(out.begin(), out.end(), [&](const PeerInfo& p) { return p.id == id; });
    if (it == out.end()) {
      if (out.size() >= kMaxPeersPerPacket) return;
      out.push_back(PeerInfo{id, {}});
      it = out.end() - 1;
    }
    if (it->addrs.size() < kMaxAddrsPerPeer &&
        std::find(it->addrs.begin(), it->addrs.end(), addr) == it->addrs.end())
      it->addrs.push_back(std::move(addr));
  };
  for (const auto* section : {&response.answers, &response.authorities, &response.additionals}) {
    for (const auto& rec : *section) {
      const auto* txt = rec.as<dns::TxtData>();
      if (rec.type != RRType::TXT || !txt || rec.ttl == 0) continue;
      // Only instances under the service count: for "orvane-tarnel.local",
      // "one.orvane-tarnel.local" passes, while the service name itself and "x.other.local" are
      // skipped.
      if (dns::name_equal(rec.name, service) || !dns::name_has_suffix(rec.name, service)) continue;
      for (const auto& s : txt->strings) {
        if (!std::string_view(s).starts_with(kDnsaddrPrefix)) continue;
        auto a = Multiaddr::parse(std::string_view(s).substr(kDnsaddrPrefix.size()));
        if (!a) continue;
        auto id = a->peer_id();
        // An address that names no peer, names us, or consists of the /p2p/ part alone is dropped.
        if (!id || *id == self) continue;
        Multiaddr bare = a->without_peer_id();
        if (bare.empty()) continue;
        add(*id, std::move(bare));
      }
    }
  }
  std::erase_if(out, [](const PeerInfo& p) { return p.addrs.empty(); });
  return out;
}

}  // namespace p2p::mdns
