/*
 * Encodes and decodes the circuit relay HOP and STOP protobuf messages and runs the client side of
 * the exchanges built on them. reserve() sends a RESERVE and turns the STATUS reply into a
 * Reservation. connect() sends a CONNECT for a target and returns the relay's limit. read_stop()
 * and write_stop_status() serve the STOP side. Failures that carry a relay status are wrapped
 * around a per-status sentinel error, so status_of() can recover the Status from any error chain.
 * The file also parses and builds relay addresses of the form <relay
 * addr>/p2p/<relay>/p2p-circuit[/p2p/<target>].
 */
#include "p2p/relay/circuit.h"

#include <array>

#include "p2p/core/errors.h"
#include "p2p/util/protobuf.h"

namespace p2p::relay {
namespace {

using base::Error;
using base::Result;


// The order of kStatuses sets the order of the sentinels below; index 0 holds unused.
constexpr std::array<Status, 9> kStatuses{Status::unused,          Status::ok,
                                          Status::reservation_refused, Status::resource_limit_exceeded,
                                          Status::permission_denied,   Status::connection_failed,
                                          Status::no_reservation,      Status::malformed_message,
                                          Status::unexpected_message};

// One sentinel per status, so that callers can tell them apart with is().
const Error& status_sentinel(Status s) {
  // Built once, on first use; each sentinel is named after status_name of its status.
  static const std::array<Error, kStatuses.size()> sentinels = [] {
    std::array<Error, kStatuses.size()> a;
    for (size_t i = 0; i < kStatuses.size(); ++i) a[i] = Error::sentinel(status_name(kStatuses[i]));
    return a;
  }();
  for (size_t i = 0; i < kStatuses.size(); ++i)
    if (kStatuses[i] == s) return sentinels[i];
  // A status outside the list maps to the unused sentinel.
  return sentinels[0];
}

// Writes a nested peer message with the id in field 1 and each address as a repeated field 2.
void put_peer(pb::Writer& w, uint32_t field, const PeerMsg& p) {
  pb::Writer m;
  m.bytes(1, p.id);
  for (const auto& a : p.addrs) m.bytes(2, a);
  w.message(field, m);
}

// Zero values are left out, so a decoded zero and a missing field look the same.
void put_limit(pb::Writer& w, uint32_t field, const Limit& l) {
  pb::Writer m;
  if (l.duration) m.varint(1, l.duration);
  if (l.data) m.varint(2, l.data);
  w.message(field, m);
}

Result<PeerMsg> get_peer(base::BytesView b) {
  PeerMsg p;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> Error {
    // Fields 1 and 2 must be length-delimited; other field numbers are skipped. A repeated field 1
    // overwrites the earlier one.
    if ((f.number == 1 || f.number == 2) && f.type != pb::WireType::len) return pb::wrong_type(f);
    if (f.number == 1) p.id.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 2) p.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    return {};
  });
  if (err) return err;
  return p;
}

Result<Limit> get_limit(base::BytesView b) {
  Limit l;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> Error {
    if ((f.number == 1 || f.number == 2) && f.type != pb::WireType::varint) return pb::wrong_type(f);
    // The duration is cut to 32 bits; the data limit keeps the full 64-bit varint.
    if (f.number == 1) l.duration = static_cast<uint32_t>(f.value);
    if (f.number == 2) l.data = f.value;
    return {};
  });
  if (err) return err;
  return l;
}

Result<ReservationMsg> get_reservation(base::BytesView b) {
  ReservationMsg r;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> Error {
    if (f.number == 1) {
      if (f.type != pb::WireType::varint) return pb::wrong_type(f);
      // expire is kept as the raw varint; reserve() reads it as seconds since the epoch.
      r.expire = f.value;
    } else if (f.number == 2 || f.number == 3) {
      if (f.type != pb::WireType::len) return pb::wrong_type(f);
      if (f.number == 2) r.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
      else r.voucher.assign(f.bytes.begin(), f.bytes.end());
    }
    return {};
  });
  if (err) return err;
  return r;
}

Task<Result<HopMessage>> read_hop(ByteStream& s) {
  // A frame over kMaxMessageSize, or a read error, comes back as that error without decoding.
  auto b = co_await read_delimited(s, kMaxMessageSize);
  if (!b) co_return b.error();
  co_return decode_hop(*b);
}

}  // namespace

std::string status_name(Status s) {
  switch (s) {
    case Status::unused: return "UNUSED";
    case Status::ok: return "OK";
    case Status::reservation_refused: return "RESERVATION_REFUSED";
    case Status::resource_limit_exceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::permission_denied: return "PERMISSION_DENIED";
    case Status::connection_failed: return "CONNECTION_FAILED";
    case Status::no_reservation: return "NO_RESERVATION";
    case Status::malformed_message: return "MALFORMED_MESSAGE";
    case Status::unexpected_message: return "UNEXPECTED_MESSAGE";
  }
  // Values not named above are shown as their decimal number.
  return std::to_string(static_cast<uint32_t>(s));
}

base::Bytes encode(const HopMessage& m) {
  pb::Writer w;
  w.varint(1, static_cast<uint32_t>(m.type));
  if (m.peer) put_peer(w, 2, *m.peer);
  if (m.reservation) {
    pb::Writer r;
    // expire is always written, even when zero; the voucher only when it is non-empty.
    r.varint(1, m.reservation->expire);
    for (const auto& a : m.reservation->addrs) r.bytes(2, a);
    if (!m.reservation->voucher.empty()) r.bytes(3, m.reservation->voucher);
    w.message(3, r);
  }
  if (m.limit) put_limit(w, 4, *m.limit);
  // The status is written only when set, so an unset status differs from unused on the wire.
  if (m.status) w.varint(5, static_cast<uint32_t>(*m.status));
  return w.take();
}

base::Bytes encode(const StopMessage& m) {
  pb::Writer w;
  w.varint(1, static_cast<uint32_t>(m.type));
  if (m.peer) put_peer(w, 2, *m.peer);
  if (m.limit) put_limit(w, 3, *m.limit);
  if (m.status) w.varint(4, static_cast<uint32_t>(*m.status));
  return w.take();
}

Result<HopMessage> decode_hop(base::BytesView b) {
  HopMessage m;
  bool has_type = false;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> Error {
    const bool is_varint = f.number == 1 || f.number == 5;
    // Fields 1 and 5 must be varints and fields 2 to 4 length-delimited; field numbers outside 1
    // to 5 are ignored.
    if (f.number >= 1 && f.number <= 5 && (f.type == pb::WireType::varint) != is_varint) return pb::wrong_type(f);
    switch (f.number) {
      case 1:
        // Only type values 0 to 2 are accepted. The status in field 5 is taken as any number,
        // without a range check.
        if (f.value > 2) return protocol_error("unknown hop message type " + std::to_string(f.value));
        m.type = static_cast<HopMessage::Type>(f.value);
        has_type = true;
        break;
      case 2: {
        auto p = get_peer(f.bytes);
        if (!p) return p.error();
        m.peer = std::move(*p);
        break;
      }
      case 3: {
        auto r = get_reservation(f.bytes);
        if (!r) return r.error();
        m.reservation = std::move(*r);
        break;
      }
      case 4: {
        auto l = get_limit(f.bytes);
        if (!l) return l.error();
        m.limit = *l;
        break;
      }
      case 5: m.status = static_cast<Status>(f.value); break;
      default: break;
    }
    return {};
  });
  // Errors from the nested decoders that are not already protocol errors are rebuilt as protocol
  // errors and then wrapped with "hop message".
  if (err) return base::wrap("hop message", is(err, errProtocol) ? err : protocol_error(err.message()));
  // A message without field 1 is rejected, even when all its other fields are valid.
  if (!has_type) return protocol_error("hop message: no type");
  return m;
}

Result<StopMessage> decode_stop(base::BytesView b) {
  StopMessage m;
  bool has_type = false;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> Error {
    const bool is_varint = f.number == 1 || f.number == 4;
    // The STOP layout is field 1 type, 2 peer, 3 limit and 4 status, so here only fields 1 and 4
    // must be varints.
    if (f.number >= 1 && f.number <= 4 && (f.type == pb::WireType::varint) != is_varint) return pb::wrong_type(f);
    switch (f.number) {
      case 1:
        // Only type values 0 and 1 are accepted.
        if (f.value > 1) return protocol_error("unknown stop message type " + std::to_string(f.value));
        m.type = static_cast<StopMessage::Type>(f.value);
        has_type = true;
        break;
      case 2: {
        auto p = get_peer(f.bytes);
        if (!p) return p.error();
        m.peer = std::move(*p);
        break;
      }
      case 3: {
        auto l = get_limit(f.bytes);
        if (!l) return l.error();
        m.limit = *l;
        break;
      }
      case 4: m.status = static_cast<Status>(f.value); break;
      default: break;
    }
    return {};
  });
  if (err) return base::wrap("stop message", is(err, errProtocol) ? err : protocol_error(err.message()));
  if (!has_type) return protocol_error("stop message: no type");
  return m;
}

Error relay_error(std::string what, Status s) {
  // The message reads as "what: NAME"; wrapping the sentinel is what lets status_of find the
  // status again.
  return Error::wrapped(what + ": " + status_name(s), status_sentinel(s));
}

Status status_of(const Error& e) {
  // The first listed status whose sentinel is in the error chain wins. If none matches, the result
  // is unused, which therefore also means "no relay status".
  for (Status s : kStatuses)
    if (s != Status::unused && is(e, status_sentinel(s))) return s;
  return Status::unused;
}

base::SysTime refresh_time(base::SysTime granted, base::SysTime expire) {
  auto left = expire - granted;
  // Example: granted at t with expiry at t+60s gives t+45s. An expiry 1 s away gives t+0.75s,
  // which the max raises to t+1s, as does an expiry already past.
  auto at = granted + left * 3 / 4;
  return std::max(at, granted + std::chrono::seconds(1));
}

Task<Result<Reservation>> reserve(ByteStream& s, base::SysTime now) {
  HopMessage req;
  req.type = HopMessage::Type::reserve;
  if (auto e = co_await write_delimited(s, encode(req))) co_return base::wrap("reservation request", e);
  auto m = co_await read_hop(s);
  if (!m) co_return base::wrap("reservation response", m.error());
  if (m->type != HopMessage::Type::status) co_return protocol_error("reservation response: not a status message");
  // A reply without a status counts as unused and is reported as refused.
  Status st = m->status.value_or(Status::unused);
  if (st != Status::ok) co_return relay_error("reservation refused", st);
  if (!m->reservation) co_return protocol_error("reservation response: no reservation");
  Reservation r;
  // The relay sends the expiry as whole seconds since the epoch; one not after `now` is rejected.
  r.expire = base::SysTime(std::chrono::seconds(static_cast<int64_t>(m->reservation->expire)));
  if (r.expire <= now) co_return protocol_error("reservation response: expiry in the past");
  for (const auto& b : m->reservation->addrs) {
    auto a = Multiaddr::from_bytes(b);
    // Addresses that don't parse, or that already contain p2p-circuit, are skipped rather than
    // failing the reservation.
    if (!a || is_relay_addr(*a)) continue;  // unreadable or not a relay's own address
    r.addrs.push_back(std::move(*a));
  }
  r.limit = m->limit;
  r.voucher = std::move(m->reservation->voucher);
  co_return r;
}

Task<Result<std::optional<Limit>>> connect(ByteStream& s, PeerId target) {
  HopMessage req;
  req.type = HopMessage::Type::connect;
  req.peer = PeerMsg{target.bytes(), {}};
  if (auto e = co_await write_delimited(s, encode(req))) co_return base::wrap("relay connect", e);
  auto m = co_await read_hop(s);
  if (!m) co_return base::wrap("relay connect", m.error());
  if (m->type != HopMessage::Type::status) co_return protocol_error("relay connect: not a status message");
  Status st = m->status.value_or(Status::unused);
  if (st != Status::ok) co_return relay_error("error opening relay circuit", st);
  // The limit may be absent, which means the relay stated none.
  co_return m->limit;
}

Task<Result<StopRequest>> read_stop(ByteStream& s) {
  auto b = co_await read_delimited(s, kMaxMessageSize);
  // Each failure carries malformed_message or unexpected_message, so status_of on the returned
  // error gives the status to answer with.
  if (!b) co_return relay_error(b.error().message(), Status::malformed_message);
  auto m = decode_stop(*b);
  if (!m) co_return relay_error(m.error().message(), Status::malformed_message);
  if (m->type != StopMessage::Type::connect) co_return relay_error("stop: not a CONNECT", Status::unexpected_message);
  if (!m->peer) co_return relay_error("stop: no peer", Status::malformed_message);
  auto src = PeerId::from_bytes(m->peer->id);
  if (!src) co_return relay_error("stop: bad peer id", Status::malformed_message);
  co_return StopRequest{*src, m->limit};
}

Task<Error> write_stop_status(ByteStream& s, Status st) {
  StopMessage m;
  m.type = StopMessage::Type::status;
  m.status = st;
  co_return co_await write_delimited(s, encode(m));
}

bool is_relay_addr(const Multiaddr& a) { return a.has(Proto::p2p_circuit); }

Result<CircuitAddr> parse_circuit(const Multiaddr& a, const PeerId& target) {
  const auto& c = a.components();
  size_t at = c.size();
  // Only the first p2p-circuit component counts.
  for (size_t i = 0; i < c.size(); ++i)
    if (c[i].proto == Proto::p2p_circuit) {
      at = i;
      break;
    }
  if (at == c.size()) return Error::make(a.to_string() + " is not a relay address");
  if (at == 0 || c[at - 1].proto != Proto::p2p)
    return Error::make("can't dial a p2p-circuit without specifying a relay: " + a.to_string());
  CircuitAddr out;
  auto rid = PeerId::from_bytes(c[at - 1].value);
  if (!rid) return base::wrap("relay peer id", rid.error());
  out.relay.id = *rid;
  if (at > 1) out.relay.addrs.push_back(Multiaddr(std::vector<Component>(c.begin(), c.begin() + (at - 1))));
  // The circuit may end the address, with the target taken from the argument, or be followed by
  // exactly one /p2p/<target>; anything else is unsupported.
  if (at + 1 == c.size()) {
    out.target = target;
  } else if (at + 2 == c.size() && c[at + 1].proto == Proto::p2p) {
    auto tid = PeerId::from_bytes(c[at + 1].value);
    if (!tid) return base::wrap("target peer id", tid.error());
    out.target = *tid;
  } else {
    return Error::make("unsupported relay address " + a.to_string());
  }
  if (out.target.empty()) return Error::make("relay address names no target: " + a.to_string());
  // An empty target argument accepts whatever target the address names.
  if (!target.empty() && out.target != target) return Error::make("relay address is for another peer: " + a.to_string());
  return out;
}

Multiaddr circuit_addr(const Multiaddr& relay_addr, const PeerId& relay) {
  Multiaddr base = relay_addr;
  if (base.peer_id() != relay) base = base.without_peer_id().with(Component{Proto::p2p, relay.bytes()});
  return base.with(Component{Proto::p2p_circuit, {}});
}

}  // namespace p2p::relay
