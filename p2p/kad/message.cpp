/*
 * Converts Kademlia DHT messages between the struct form and protobuf bytes, and moves them over a
 * stream as length-delimited frames. encode nests records and peers as pb::Writer sub-messages.
 * decode walks the fields with pb::for_each_field and hands embedded records and peers to helpers
 * that reject wrong wire types and drop bad or surplus entries. read_message and write_message
 * wrap the codec and apply the kMaxMessageSize cap both ways.
 */
#include "p2p/kad/message.h"

#include "p2p/core/errors.h"
#include "p2p/util/protobuf.h"

namespace p2p::kad {

namespace {

// Field 2 repeats once per address. Field 3 is written only when it is not not_connected, so the
// zero value stays off the wire the way proto3 omits defaults.
pb::Writer encode_peer(const Peer& p) {
  pb::Writer w;
  w.bytes(1, p.id.bytes());
  for (const auto& a : p.addrs) w.bytes(2, a.to_bytes());
  if (p.connection != ConnectionType::not_connected) w.varint(3, static_cast<uint64_t>(p.connection));
  return w;
}

// Returns an empty error when the wire type matches, which lets callers write "if (auto e =
// need(...)) return e".
base::Error need(const pb::Field& f, pb::WireType t) { return f.type == t ? base::Error() : pb::wrong_type(f); }

// A peer of a list; none when its id is not a peer id.
base::Result<std::optional<Peer>> decode_peer(base::BytesView b) {
  Peer p;
  bool id_ok = false;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> base::Error {
    switch (f.number) {
      case 1:
        if (auto e = need(f, pb::WireType::len)) return e;
        // A later field 1 overrides an earlier one, so an invalid repeated id clears id_ok even
        // after a valid one.
        if (auto id = PeerId::from_bytes(f.bytes)) {
          p.id = *id;
          id_ok = true;
        } else {
          id_ok = false;
        }
        break;
      case 2:
        if (auto e = need(f, pb::WireType::len)) return e;
        // Addresses past kMaxAddrsPerPeer are skipped without being parsed, and ones that fail to
        // parse are dropped without failing the peer.
        if (p.addrs.size() < kMaxAddrsPerPeer)
          if (auto a = Multiaddr::from_bytes(f.bytes)) p.addrs.push_back(std::move(*a));
        break;
      case 3:
        if (auto e = need(f, pb::WireType::varint)) return e;
        // Values 0..3 map onto the enum; a larger one, e.g. 7, becomes not_connected instead of an
        // error.
        p.connection = f.value <= 3 ? static_cast<ConnectionType>(f.value) : ConnectionType::not_connected;
        break;
      default: break;
    }
    return {};
  });
  if (err) return base::wrap("peer", err);
  // An ok result holding nullopt tells decode to skip this peer and still accept the message.
  if (!id_ok) return std::optional<Peer>();
  return std::optional<Peer>(std::move(p));
}

base::Result<Record> decode_record(base::BytesView b) {
  Record r;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> base::Error {
    // Unlisted field numbers return before the wire-type check, so their type is never enforced.
    if (f.number != 1 && f.number != 2 && f.number != 5) return {};  // author, signature: no longer used
    if (auto e = need(f, pb::WireType::len)) return e;
    if (f.number == 1) r.key.assign(f.bytes.begin(), f.bytes.end());
    else if (f.number == 2) r.value.assign(f.bytes.begin(), f.bytes.end());
    else r.time_received = f.text();
    return {};
  });
  if (err) return base::wrap("record", err);
  return r;
}

}  // namespace

base::Bytes encode(const Message& m) {
  pb::Writer w;
  // put_value is 0 and is omitted; decode leaves m.type at put_value when field 1 is absent, so
  // the type round-trips.
  if (m.type != MessageType::put_value) w.varint(1, static_cast<uint64_t>(m.type));
  if (!m.key.empty()) w.bytes(2, m.key);
  if (m.record) {
    pb::Writer r;
    if (!m.record->key.empty()) r.bytes(1, m.record->key);
    if (!m.record->value.empty()) r.bytes(2, m.record->value);
    if (!m.record->time_received.empty()) r.string(5, m.record->time_received);
    // A present record is written even when all its fields are empty, as a zero-length field 3
    // that decodes back to an empty Record, which keeps the optional set.
    w.message(3, r);
  }
  for (const auto& p : m.closer) w.message(8, encode_peer(p));
  for (const auto& p : m.providers) w.message(9, encode_peer(p));
  // int32 on the wire: negative values sign-extended to 64 bits.
  if (m.cluster_level != 0) w.varint(10, static_cast<uint64_t>(static_cast<int64_t>(m.cluster_level)));
  return w.take();
}

base::Result<Message> decode(base::BytesView b) {
  Message m;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> base::Error {
    switch (f.number) {
      case 1:
        if (auto e = need(f, pb::WireType::varint)) return e;
        // A type above ping (5) fails the whole message.
        if (f.value > 5) return base::errorf("unknown message type {}", f.value);
        m.type = static_cast<MessageType>(f.value);
        break;
      case 2:
        if (auto e = need(f, pb::WireType::len)) return e;
        m.key.assign(f.bytes.begin(), f.bytes.end());
        break;
      case 3: {
        if (auto e = need(f, pb::WireType::len)) return e;
        auto r = decode_record(f.bytes);
        if (!r) return r.error();
        m.record = std::move(*r);
        break;
      }
      case 8:
      case 9: {
        if (auto e = need(f, pb::WireType::len)) return e;
        auto& list = f.number == 8 ? m.closer : m.providers;
        // Once a list holds kMaxPeersPerList peers, further entries of it are skipped undecoded,
        // so malformed surplus peers cannot fail the message either.
        if (list.size() >= kMaxPeersPerList) break;
        auto p = decode_peer(f.bytes);
        if (!p) return p.error();
        if (*p) list.push_back(std::move(**p));
        break;
      }
      case 10:
        if (auto e = need(f, pb::WireType::varint)) return e;
        // Keeps the low 32 bits and reads them as signed: -1 sent as 0xFFFFFFFFFFFFFFFF becomes
        // 0xFFFFFFFF and then -1.
        m.cluster_level = static_cast<int32_t>(static_cast<uint32_t>(f.value));
        break;
      default: break;
    }
    return {};
  });
  if (err) return base::wrap("kad message", err);
  return m;
}

Task<base::Result<Message>> read_message(ByteStream& s) {
  auto b = co_await read_delimited(s, kMaxMessageSize);
  if (!b) co_return base::wrap("kad", b.error());
  co_return decode(*b);
}

Task<base::Error> write_message(ByteStream& s, const Message& m) {
  auto b = encode(m);
  // The size is checked on the encoded body before anything is written, so an oversized message
  // leaves the stream untouched.
  if (b.size() > kMaxMessageSize) co_return base::wrap("kad", errMessageTooLarge);
  co_return co_await write_delimited(s, b);
}

}  // namespace p2p::kad
