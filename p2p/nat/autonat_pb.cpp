/*
 * Encodes and decodes the AutoNAT v1 Message with the protobuf writer and field walker. decode
 * walks the top-level fields and hands the Dial and DialResponse bodies to decode_dial,
 * decode_peer and decode_response, each of which wraps a failure with its own label, so an error
 * names the nested message it came from. A known field with the wrong wire type fails through
 * need, and unknown field numbers fall to the default cases. When a singular field repeats, the
 * later one overwrites the earlier; repeated addrs append. encode always writes type and writes
 * the optional parts only when they are set.
 */
#include "p2p/nat/autonat_pb.h"

#include "p2p/util/protobuf.h"

namespace p2p::autonat {

using base::Error;

namespace {

// Sign-extends through int64, so a negative enum goes out as a ten-byte varint, as protobuf does
// for int32: -1 becomes all 64 bits set.
uint64_t enum_wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
// Proto2 reads an enum as int32: the low 32 bits of the varint.
int32_t enum_value(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Checked before each known field is read; a mismatch yields pb::wrong_type's error for that
// field, which stops the walk.
Error need(const pb::Field& f, pb::WireType t) { return f.type == t ? Error() : pb::wrong_type(f); }

base::Result<PeerInfo> decode_peer(base::BytesView b) {
  PeerInfo p;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> Error {
    switch (f.number) {
      case 1:
        BASE_TRY_ERR(need(f, pb::WireType::len));
        // Kept as raw bytes and not parsed as a peer id here.
        p.id.assign(f.bytes.begin(), f.bytes.end());
        break;
      case 2:
        BASE_TRY_ERR(need(f, pb::WireType::len));
        // An address that fails from_bytes is dropped without failing the message; each valid one
        // is appended.
        if (auto a = Multiaddr::from_bytes(f.bytes)) p.addrs.push_back(*a);
        break;
      default: break;
    }
    return {};
  });
  if (err) return base::wrap("peer info", err);
  return p;
}

base::Result<Dial> decode_dial(base::BytesView b) {
  Dial d;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> Error {
    // Only field 1 matters; any other field is ignored. The peer error is returned as is, so it
    // reads as "dial" wrapped around "peer info".
    if (f.number != 1) return {};
    BASE_TRY_ERR(need(f, pb::WireType::len));
    auto p = decode_peer(f.bytes);
    if (!p) return p.error();
    // A second field 1 replaces the earlier peer.
    d.peer = std::move(*p);
    return {};
  });
  if (err) return base::wrap("dial", err);
  return d;
}

base::Result<DialResponse> decode_response(base::BytesView b) {
  DialResponse r;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> Error {
    switch (f.number) {
      case 1:
        BASE_TRY_ERR(need(f, pb::WireType::varint));
        // Kept as sent even when it is not a ResponseStatus value; status_name then falls back to
        // the number.
        r.status = enum_value(f.value);
        break;
      case 2:
        BASE_TRY_ERR(need(f, pb::WireType::len));
        r.status_text = f.text();
        break;
      case 3: {
        BASE_TRY_ERR(need(f, pb::WireType::len));
        auto a = Multiaddr::from_bytes(f.bytes);
        // An undecodable address becomes an empty Multiaddr rather than an error. encode omits an
        // empty addr, so a round trip still compares equal.
        r.addr = a ? *a : Multiaddr();
        break;
      }
      default: break;
    }
    return {};
  });
  if (err) return base::wrap("dial response", err);
  return r;
}

}  // namespace

std::string status_name(int32_t status) {
  switch (status) {
    case kOK: return "OK";
    case kDialError: return "E_DIAL_ERROR";
    case kDialRefused: return "E_DIAL_REFUSED";
    case kBadRequest: return "E_BAD_REQUEST";
    case kInternalError: return "E_INTERNAL_ERROR";
  }
  // Any value the protocol does not define comes back as its decimal text, e.g. 7 gives "7".
  return std::to_string(status);
}

base::Bytes encode(const Message& m) {
  pb::Writer w;
  // Written even for kDial (0), so every encoding carries field 1.
  w.varint(1, enum_wire(m.type));
  if (m.dial) {
    pb::Writer d;
    // A Dial without a peer still writes field 2 with an empty body, so decoding gives back a Dial
    // with no peer and equality holds.
    if (m.dial->peer) {
      pb::Writer p;
      p.bytes(1, m.dial->peer->id);
      for (const auto& a : m.dial->peer->addrs) p.bytes(2, a.to_bytes());
      d.message(1, p);
    }
    w.message(2, d);
  }
  if (m.dial_response) {
    pb::Writer r;
    r.varint(1, enum_wire(m.dial_response->status));
    // status is always written. Text and address are written only when non-empty, which matches
    // what decode yields when they are absent.
    if (!m.dial_response->status_text.empty()) r.string(2, m.dial_response->status_text);
    if (!m.dial_response->addr.empty()) r.bytes(3, m.dial_response->addr.to_bytes());
    w.message(3, r);
  }
  return w.take();
}

base::Result<Message> decode(base::BytesView b) {
  Message m;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> Error {
    switch (f.number) {
      case 1:
        BASE_TRY_ERR(need(f, pb::WireType::varint));
        m.type = enum_value(f.value);
        break;
      case 2: {
        BASE_TRY_ERR(need(f, pb::WireType::len));
        auto d = decode_dial(f.bytes);
        if (!d) return d.error();
        m.dial = std::move(*d);
        break;
      }
      case 3: {
        BASE_TRY_ERR(need(f, pb::WireType::len));
        auto r = decode_response(f.bytes);
        if (!r) return r.error();
        m.dial_response = std::move(*r);
        break;
      }
      default: break;
    }
    return {};
  });
  if (err) return base::wrap("autonat message", err);
  return m;
}

Message dial_request(const PeerId& self, const std::vector<Multiaddr>& addrs) {
  Message m;
  m.type = kDial;
  m.dial = Dial{PeerInfo{self.bytes(), addrs}};
  return m;
}

}  // namespace p2p::autonat
