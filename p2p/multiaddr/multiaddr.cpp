/*
 * Converts multiaddrs between text, binary and component form, and classifies them as private,
 * public, loopback or unspecified. The kProtos table drives both directions. Its Kind says whether
 * a protocol takes no value, a fixed-size value, a varint-length-prefixed value, or a unix path
 * that swallows the rest of the text. parse and from_bytes both end each component with
 * check_value, while to_string and to_bytes only frame what the components hold. The classifiers
 * look only at the first component after any ip6zone and compare it against prefix tables or DNS
 * suffixes.
 */
#include "p2p/multiaddr/multiaddr.h"

#include <array>
#include <cstring>
#include <span>

#include "base/encoding.h"
#include "p2p/util/multiformats.h"
#include "p2p/util/varint.h"

namespace p2p {

namespace {

// How a protocol's value is framed: none, a fixed number of bytes, a varint
// length and the bytes, or (unix) a length-prefixed path that takes the rest of
// the text form.
enum class Kind : uint8_t { none, fixed, var, path };

struct ProtoInfo {
  Proto code;
  std::string_view name;
  Kind kind;
  // Ignored for other kinds, where it is 0.
  size_t size;  // for Kind::fixed
};

// The table is searched linearly by code and by name; a repeated code or name would resolve to its
// first entry.
constexpr ProtoInfo kProtos[] = {
    {Proto::ip4, "ip4", Kind::fixed, 4},
    {Proto::tcp, "tcp", Kind::fixed, 2},
    {Proto::dns, "dns", Kind::var, 0},
    {Proto::dns4, "dns4", Kind::var, 0},
    {Proto::dns6, "dns6", Kind::var, 0},
    {Proto::dnsaddr, "dnsaddr", Kind::var, 0},
    {Proto::udp, "udp", Kind::fixed, 2},
    {Proto::ip6, "ip6", Kind::fixed, 16},
    {Proto::ip6zone, "ip6zone", Kind::var, 0},
    {Proto::p2p, "p2p", Kind::var, 0},
    {Proto::p2p_circuit, "p2p-circuit", Kind::none, 0},
    {Proto::quic, "quic", Kind::none, 0},
    {Proto::quic_v1, "quic-v1", Kind::none, 0},
    {Proto::webtransport, "webtransport", Kind::none, 0},
    {Proto::certhash, "certhash", Kind::var, 0},
    {Proto::ws, "ws", Kind::none, 0},
    {Proto::wss, "wss", Kind::none, 0},
    {Proto::tls, "tls", Kind::none, 0},
    {Proto::sni, "sni", Kind::var, 0},
    {Proto::http, "http", Kind::none, 0},
    {Proto::noise, "noise", Kind::none, 0},
    {Proto::webrtc_direct, "webrtc-direct", Kind::none, 0},
    {Proto::webrtc, "webrtc", Kind::none, 0},
    {Proto::unix_, "unix", Kind::path, 0},
};

const ProtoInfo* by_code(uint64_t code) {
  for (const auto& p : kProtos)
    if (static_cast<uint64_t>(p.code) == code) return &p;
  return nullptr;
}

const ProtoInfo* by_name(std::string_view name) {
  // "/ipfs/…" parses as p2p, but to_string writes "p2p".
  if (name == "ipfs") name = "p2p";  // the older name of p2p
  for (const auto& p : kProtos)
    if (p.name == name) return &p;
  return nullptr;
}

const ProtoInfo& info(Proto p) {
  // Codes missing from the table get an empty name and Kind::var. to_bytes still length-prefixes
  // their value, and value_text prints it as raw text.
  static constexpr ProtoInfo unknown{Proto{}, "", Kind::var, 0};
  const ProtoInfo* i = by_code(static_cast<uint64_t>(p));
  return i ? *i : unknown;
}

// ---- IP text forms ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, four parts of 0-255 without leading zeros.
bool parse_ip4(std::string_view s, uint8_t* out) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned v = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
    const size_t n = i - start;
    // n > 1 lets a single "0" through, while "00" or "012" fail.
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  // Trailing text after the fourth part, as in "1.2.3.4.5", fails here.
  return i == s.size();
}

// Groups of 1-4 hex digits, at most one "::", optionally ending in a dotted IPv4
// address; no zone.
bool parse_ip6(std::string_view s, uint8_t* out) {
  uint16_t w[8] = {};
  // n counts the groups read so far; gap is the group index where "::" stood, or -1 if there is
  // none.
  int n = 0, gap = -1;
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
  } else if (s.starts_with(':')) {
    return false;
  }
  while (i < s.size()) {
    if (n == 8) return false;
    const size_t end = s.find(':', i);
    const std::string_view grp = s.substr(i, end == std::string_view::npos ? end : end - i);
    if (grp.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      // A dotted tail must end the string and needs two free slots, so at most six groups may come
      // before it.
      if (end != std::string_view::npos || n > 6 || !parse_ip4(grp, v4)) return false;
      w[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      w[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      break;
    }
    if (grp.empty() || grp.size() > 4) return false;
    unsigned v = 0;
    for (char c : grp) {
      const int h = hex_value(c);
      if (h < 0) return false;
      v = v << 4 | unsigned(h);
    }
    w[n++] = static_cast<uint16_t>(v);
    if (end == std::string_view::npos) break;
    // After a ':' the loop needs another group. A second ':' right away marks the "::" gap, which
    // may appear only once.
    if (end + 1 == s.size()) return false;  // a single trailing ':'
    i = end + 1;
    if (s[i] == ':') {
      if (gap >= 0) return false;
      gap = n;
      ++i;
    }
  }
  // Without "::" exactly eight groups are needed. With it at most seven are allowed, since "::"
  // stands for at least one zero group.
  if (gap < 0 ? n != 8 : n > 7) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    std::memcpy(full, w, sizeof full);
  } else {
    // Groups before the gap stay at the front and the rest move to the end: for "1::2", gap = 1
    // and tail = 1, giving 1,0,0,0,0,0,0,2.
    const int tail = n - gap;
    for (int k = 0; k < gap; ++k) full[k] = w[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = w[gap + k];
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(full[k]);
  }
  return true;
}

std::string format_ip4(const uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// The form inet_ntop gives: lower-case hex, the first longest run of two or
// more zero groups as "::", and the IPv4-compatible and IPv4-mapped ranges with
// a dotted tail.
std::string format_ip6(const uint8_t* b) {
  uint16_t w[8];
  for (int k = 0; k < 8; ++k) w[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  // Finds the longest zero run; the strict > keeps the earliest of equal runs.
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (w[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && w[e] == 0) ++e;
    if (e - k > best_len) best = k, best_len = e - k;
    k = e;
  }
  // A single zero group is written as "0", not compressed.
  if (best_len < 2) best = -1;
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (best >= 0 && k >= best && k < best + best_len) {
      // The run prints one ':' here, and the separator before the next group adds the second,
      // giving "::".
      if (k == best) out += ':';
      continue;
    }
    if (k != 0) out += ':';
    if (k == 6 && best == 0 && (best_len == 6 || (best_len == 5 && w[5] == 0xffff))) {
      out += format_ip4(b + 12);
      return out;
    }
    out += fmt::format("{:x}", w[k]);
  }
  // A run reaching the last group needs a second ':' after the loop, so all zeros print "::" and
  // 1,0,…,0 prints "1::".
  if (best >= 0 && best + best_len == 8) out += ':';
  return out;
}

// ---- values ----

base::Error check_name(Proto p, base::BytesView v) {
  // Values that are empty or that contain '/' are refused, since the text form splits components
  // on '/'.
  if (v.empty()) return base::errorf("empty {} value", proto_name(p));
  for (uint8_t c : v)
    if (c == '/') return base::errorf("{} value contains '/'", proto_name(p));
  return {};
}

base::Error check_path(base::BytesView v) {
  // A unix path keeps its leading '/', which is the separator to_string omits before it. It may
  // not end in '/' because parse strips trailing slashes.
  if (v.empty() || v.front() != '/' || v.back() == '/')
    return base::Error::make("unix path must start and must not end with '/'");
  return {};
}

// Checks a binary value against its protocol's rules (the fixed sizes are
// checked by the framing).
base::Error check_value(Proto p, base::BytesView v) {
  switch (p) {
    case Proto::dns:
    case Proto::dns4:
    case Proto::dns6:
    case Proto::dnsaddr:
    case Proto::sni:
    case Proto::ip6zone: return check_name(p, v);
    case Proto::p2p: return PeerId::from_bytes(v).error();
    case Proto::certhash: return multihash_decode(v).error();
    case Proto::unix_: return check_path(v);
    default: return {};
  }
}

base::Result<base::Bytes> value_from_text(Proto p, std::string_view s) {
  switch (p) {
    case Proto::ip4: {
      base::Bytes b(4);
      if (!parse_ip4(s, b.data())) return base::Error::make("invalid IPv4 address");
      return b;
    }
    case Proto::ip6: {
      base::Bytes b(16);
      if (!parse_ip6(s, b.data())) return base::Error::make("invalid IPv6 address");
      return b;
    }
    case Proto::tcp:
    case Proto::udp: {
      unsigned v = 0;
      // The port must be digits only, one to five of them, with no leading zero except "0" itself,
      // and at most 65535: "08080" and "65536" both fail.
      bool ok = !s.empty() && s.size() <= 5 && (s.size() == 1 || s[0] != '0');
      for (char c : s) {
        if (!is_digit(c)) ok = false;
        v = v * 10 + unsigned(c - '0');
      }
      if (!ok || v > 65535) return base::Error::make("invalid port");
      // Ports are stored big-endian: 8080 becomes 0x1f 0x90.
      return base::Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    }
    case Proto::p2p: {
      auto id = PeerId::parse(s);
      if (!id) return id.error();
      return id->bytes();
    }
    case Proto::certhash: {
      auto b = multibase_decode(s);
      if (!b) return b.error();
      // The decoded multihash is only validated; the stored value is the multibase-decoded bytes.
      BASE_TRY_ERR(multihash_decode(*b));
      return b;
    }
    default: {
      // Other protocols store their text as raw bytes after check_value, which covers names and
      // unix paths.
      base::Bytes b = base::to_bytes(s);
      BASE_TRY_ERR(check_value(p, b));
      return b;
    }
  }
}

}  // namespace

std::string_view proto_name(Proto p) { return info(p).name; }

std::string Component::value_text() const {
  const ProtoInfo& i = info(proto);
  // A fixed-size value of the wrong length cannot be formatted as an address or port, so it is
  // shown as hex; this also guards the reads below.
  if (i.kind == Kind::fixed && value.size() != i.size) return base::hex_encode(value);
  switch (proto) {
    case Proto::ip4: return format_ip4(value.data());
    case Proto::ip6: return format_ip6(value.data());
    case Proto::tcp:
    case Proto::udp: return std::to_string(value[0] << 8 | value[1]);
    case Proto::p2p: return base::base58_encode(value);
    // certhash text is always written as base64url multibase.
    case Proto::certhash: return multibase_encode(Multibase::base64url, value);
    default: return base::to_string(value);
  }
}

base::Result<Component> Component::from_text(Proto p, std::string_view value) {
  const ProtoInfo* i = by_code(static_cast<uint64_t>(p));
  if (!i) return base::errorf("no protocol with code {}", static_cast<uint32_t>(p));
  // Kind::none protocols reject any text value; an unknown code is refused before that.
  if (i->kind == Kind::none) {
    if (!value.empty()) return base::errorf("protocol {} takes no value", i->name);
    return Component{p, {}};
  }
  auto v = value_from_text(p, value);
  if (!v) return base::wrap(fmt::format("invalid value \"{}\" for protocol {}", value, i->name),
                            v.error());
  return Component{p, std::move(*v)};
}

base::Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  auto fail = [&](const base::Error& e) {
    return base::wrap(fmt::format("failed to parse multiaddr \"{}\"", text), e);
  };
  if (!text.starts_with('/')) return fail(base::Error::make("must begin with /"));
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return fail(base::Error::make("empty multiaddr"));
  rest.remove_prefix(1);

  // Splits off the next '/'-separated part.
  auto next_part = [&rest]() {
    const size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    return part;
  };
  std::vector<Component> out;
  bool more = true;
  while (more) {
    // more records whether a '/' follows the name, that is, whether a value could come next. It
    // must be read before next_part consumes the text.
    more = rest.find('/') != std::string_view::npos;
    const std::string_view name = next_part();
    const ProtoInfo* i = by_name(name);
    if (!i) return fail(base::errorf("unknown protocol {}", name));
    if (i->kind == Kind::none) {
      out.push_back(Component{i->code, {}});
      continue;
    }
    // A value-taking protocol with nothing after it, as in "/ip4", ends the parse with an error.
    if (!more) return fail(base::Error::make("unexpected end of multiaddr"));
    std::string_view value;
    std::string path;
    if (i->kind == Kind::path) {
      // A unix path takes all the remaining text and gets its leading '/' back: "/unix/tmp/sock"
      // yields the value "/tmp/sock" and ends the loop.
      path = "/";
      path += rest;
      value = path;
      rest = {};
      more = false;
    } else {
      more = rest.find('/') != std::string_view::npos;
      value = next_part();
    }
    // value may view path, which lives only until the end of this iteration, so it must not be
    // used after from_text returns.
    auto c = Component::from_text(i->code, value);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return Multiaddr(std::move(out));
}

base::Result<Multiaddr> Multiaddr::from_bytes(base::BytesView b) {
  auto fail = [](const base::Error& e) { return base::wrap("invalid multiaddr", e); };
  if (b.empty()) return fail(base::Error::make("empty multiaddr"));
  std::vector<Component> out;
  while (!b.empty()) {
    // A unix component must be last, so any component after one fails.
    if (!out.empty() && out.back().proto == Proto::unix_)
      return fail(base::Error::make("unix path must be the last component"));
    auto code = uvarint_decode(b);
    if (!code) return fail(base::wrap("protocol code", code.error()));
    b = b.subspan(code->second);
    const ProtoInfo* i = by_code(code->first);
    if (!i) return fail(base::errorf("no protocol with code {}", code->first));
    size_t len = 0;
    switch (i->kind) {
      case Kind::none: break;
      case Kind::fixed: len = i->size; break;
      case Kind::var:
      case Kind::path: {
        auto n = uvarint_decode(b);
        if (!n) return fail(base::wrap(fmt::format("{} value length", i->name), n.error()));
        b = b.subspan(n->second);
        // The declared length is compared with what remains before the cast to size_t, so the cast
        // only ever sees a length that fits the buffer.
        if (n->first > b.size())
          return fail(base::errorf("{} value of {} bytes, only {} left", i->name, n->first,
                                   b.size()));
        len = static_cast<size_t>(n->first);
        break;
      }
    }
    // Only fixed-size values can still be short here, for example ip6 with fewer than 16 bytes
    // left.
    if (len > b.size())
      return fail(base::errorf("{} value of {} bytes, only {} left", i->name, len, b.size()));
    Component c{i->code, base::Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(len))};
    b = b.subspan(len);
    if (auto err = check_value(c.proto, c.value))
      return fail(base::wrap(fmt::format("invalid {} value", i->name), err));
    out.push_back(std::move(c));
  }
  return Multiaddr(std::move(out));
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : c_) {
    out += '/';
    out += proto_name(c.proto);
    if (c.value.empty()) continue;
    const std::string v = c.value_text();
    // Path values already begin with '/', so no separator is added: unix "/tmp/sock" prints as
    // "/unix/tmp/sock".
    if (!(info(c.proto).kind == Kind::path && v.starts_with('/'))) out += '/';
    out += v;
  }
  return out;
}

base::Bytes Multiaddr::to_bytes() const {
  base::Bytes out;
  for (const auto& c : c_) {
    uvarint_append(out, static_cast<uint64_t>(c.proto));
    const Kind k = info(c.proto).kind;
    if (k == Kind::none) continue;
    // Fixed-size values are written bare. Variable values, paths and unknown codes get a varint
    // length first.
    if (k != Kind::fixed) uvarint_append(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// Appends the components of inner after this address's own; neither operand changes.
Multiaddr Multiaddr::encapsulate(const Multiaddr& inner) const {
  std::vector<Component> c = c_;
  c.insert(c.end(), inner.c_.begin(), inner.c_.end());
  return Multiaddr(std::move(c));
}

Multiaddr Multiaddr::with(Component comp) const {
  std::vector<Component> c = c_;
  c.push_back(std::move(comp));
  return Multiaddr(std::move(c));
}

std::optional<Component> Multiaddr::first(Proto p) const {
  for (const auto& c : c_)
    if (c.proto == p) return c;
  return std::nullopt;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  // Only a trailing p2p component counts; one elsewhere in the address is ignored, and an
  // undecodable one yields nullopt.
  if (c_.empty() || c_.back().proto != Proto::p2p) return std::nullopt;
  auto id = PeerId::from_bytes(c_.back().value);
  if (!id) return std::nullopt;
  return *id;
}

Multiaddr Multiaddr::without_peer_id() const {
  // Drops only a trailing p2p component; otherwise it returns an unchanged copy.
  if (c_.empty() || c_.back().proto != Proto::p2p) return *this;
  return Multiaddr(std::vector<Component>(c_.begin(), c_.end() - 1));
}

// ---- address classes ----

namespace {

struct Net {
  std::array<uint8_t, 16> prefix;
  int bits;
};

// ip must hold at least ceil(bits/8) bytes; callers pass values that deciding has checked to be 4
// or 16 bytes long.
bool in_net(const base::Bytes& ip, const Net& n) {
  // Compares whole prefix bytes, then masks the leftover bits: for 100.64/10, full = 1, rest = 2
  // and the mask is 0xc0, so the second byte must lie in 64-127.
  const int full = n.bits / 8, rest = n.bits % 8;
  if (std::memcmp(ip.data(), n.prefix.data(), static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip[full] & mask) == (n.prefix[full] & mask);
}

bool in_any(const base::Bytes& ip, std::span<const Net> nets) {
  for (const auto& n : nets)
    if (in_net(ip, n)) return true;
  return false;
}

// These IPv4 ranges count as private: 127/8, 10/8, 100.64/10, 172.16/12, 192.168/16 and
// 169.254/16. Prefix bytes left out are zero.
constexpr Net kPrivate4[] = {{{127}, 8},       {{10}, 8},         {{100, 64}, 10},
                             {{172, 16}, 12},  {{192, 168}, 16},  {{169, 254}, 16}};
// Further IPv4 ranges that is_public_addr rejects besides kPrivate4.
constexpr Net kUnroutable4[] = {{{0}, 8},           {{192, 0, 0}, 26},   {{192, 0, 2}, 24},
                                {{192, 88, 99}, 24}, {{198, 18}, 15},     {{198, 51, 100}, 24},
                                {{203, 0, 113}, 24}, {{224}, 4},          {{240}, 4},
                                {{255, 255, 255, 255}, 32}};
constexpr Net kLoopback6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128};
// ::1, fc00::/7 and fe80::/10.
constexpr Net kPrivate6[] = {kLoopback6, {{0xfc}, 7}, {{0xfe, 0x80}, 10}};

bool ends_with_domain(std::string_view host, std::string_view dot_domain) {
  // Matches the domain itself or any name under it: with ".localhost", both "localhost" and
  // "a.localhost" match, but "xlocalhost" does not.
  return host.ends_with(dot_domain) || host == dot_domain.substr(1);
}

bool is_dns(Proto p) {
  return p == Proto::dns || p == Proto::dns4 || p == Proto::dns6 || p == Proto::dnsaddr;
}

// The component that decides an address's class: the first one after any
// ip6zone components, if it is an IP address of the right size or a DNS name.
const Component* deciding(const Multiaddr& a) {
  // Only the first non-ip6zone component is examined. Any other protocol there, or a wrongly sized
  // ip4 or ip6 value, means the address has no class.
  for (const auto& c : a.components()) {
    if (c.proto == Proto::ip6zone) continue;
    if ((c.proto == Proto::ip4 && c.value.size() == 4) ||
        (c.proto == Proto::ip6 && c.value.size() == 16) || is_dns(c.proto))
      return &c;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

bool is_private_addr(const Multiaddr& a) {
  const Component* c = deciding(a);
  if (!c) return false;
  if (c->proto == Proto::ip4) return in_any(c->value, kPrivate4);
  if (c->proto == Proto::ip6) return in_any(c->value, kPrivate6);
  // For DNS names, only localhost and its subdomains count as private.
  return ends_with_domain(base::as_text(c->value), ".localhost");
}

bool is_public_addr(const Multiaddr& a) {
  const Component* c = deciding(a);
  if (!c) return false;
  if (c->proto == Proto::ip4)
    return !in_any(c->value, kPrivate4) && !in_any(c->value, kUnroutable4);
  if (c->proto == Proto::ip6) {
    // Public ip6 is 2000::/3 minus ff00::/8 and 2001:db8::/32, plus the NAT64 prefixes
    // 64:ff9b::/96 and 64:ff9b:1::/48.
    static const Net global{{0x20}, 3}, multicast{{0xff}, 8}, doc{{0x20, 0x01, 0x0d, 0xb8}, 32},
        nat64{{0, 0x64, 0xff, 0x9b}, 96}, nat64_local{{0, 0x64, 0xff, 0x9b, 0, 1}, 48};
    return (in_net(c->value, global) && !in_net(c->value, multicast) && !in_net(c->value, doc)) ||
           in_net(c->value, nat64) || in_net(c->value, nat64_local);
  }
  const std::string_view host = base::as_text(c->value);
  // A DNS name is public unless it is, or lies under, one of these special-use domains.
  for (std::string_view d : {".localhost", ".in-addr.arpa", ".ip6.arpa", ".invalid", ".home.arpa",
                             ".local", ".test"})
    if (ends_with_domain(host, d)) return false;
  return true;
}

bool is_loopback_addr(const Multiaddr& a) {
  const Component* c = deciding(a);
  if (!c) return false;
  // Any 127.x.x.x address counts; DNS names, localhost included, never count as loopback here.
  if (c->proto == Proto::ip4) return c->value[0] == 127;
  if (c->proto == Proto::ip6) return in_net(c->value, kLoopback6);
  return false;
}

bool is_unspecified_addr(const Multiaddr& a) {
  const Component* c = deciding(a);
  if (!c || is_dns(c->proto)) return false;
  for (uint8_t x : c->value)
    if (x != 0) return false;
  return true;
}

}  // namespace p2p
