// Circuit relay v2, the client's side: the hop protocol (reservations on a
// relay, CONNECT through it) and the stop protocol (a relay hands us a
// connection from another peer), their protobuf messages, and the
// "/p2p-circuit" address forms.
//
// Every message is one varint-length-prefixed protobuf of at most
// kMaxMessageSize bytes. After a successful CONNECT (hop) or STOP the stream
// carries the relayed connection, which the host upgrades like a raw TCP
// connection; the readers here never read past their message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "p2p/core/bytestream.h"
#include "p2p/core/host.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace p2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr size_t kMaxMessageSize = 4096;

enum class Status : uint32_t {
  unused = 0,
  ok = 100,
  reservation_refused = 200,
  resource_limit_exceeded = 201,
  permission_denied = 202,
  connection_failed = 203,
  no_reservation = 204,
  malformed_message = 400,
  unexpected_message = 401,
};
// "OK", "RESERVATION_REFUSED", … as in the protobuf schema; the number for others.
std::string status_name(Status s);

// What the relay allows a relayed connection: seconds and bytes in each
// direction, 0 for no limit. A connection that came with a Limit message is
// limited even when both are 0.
struct Limit {
  uint32_t duration = 0;
  uint64_t data = 0;
  bool operator==(const Limit&) const = default;
};

struct PeerMsg {
  base::Bytes id;                  // binary peer id
  std::vector<base::Bytes> addrs;  // binary multiaddrs
  bool operator==(const PeerMsg&) const = default;
};

struct ReservationMsg {
  uint64_t expire = 0;  // UNIX seconds (UTC)
  std::vector<base::Bytes> addrs;
  base::Bytes voucher;  // signed envelope; advisory, kept as received
  bool operator==(const ReservationMsg&) const = default;
};

struct HopMessage {
  enum class Type : uint32_t { reserve = 0, connect = 1, status = 2 };
  Type type = Type::reserve;
  std::optional<PeerMsg> peer;
  std::optional<ReservationMsg> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const HopMessage&) const = default;
};

struct StopMessage {
  enum class Type : uint32_t { connect = 0, status = 1 };
  Type type = Type::connect;
  std::optional<PeerMsg> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const StopMessage&) const = default;
};

base::Bytes encode(const HopMessage& m);
base::Bytes encode(const StopMessage& m);
// A message without its type field, or with a field of the wrong wire type, is
// an error wrapping errProtocol.
base::Result<HopMessage> decode_hop(base::BytesView b);
base::Result<StopMessage> decode_stop(base::BytesView b);

// A relay refused: the error names the status; status_of() gives it back.
base::Error relay_error(std::string what, Status s);
// The relay's status carried by an error of relay_error, else Status::unused.
Status status_of(const base::Error& e);

// A reservation as the relay granted it.
struct Reservation {
  base::SysTime expire{};
  // The relay's public addresses, each ending in /p2p/<relay>; ours are these
  // with /p2p-circuit added.
  std::vector<Multiaddr> addrs;
  std::optional<Limit> limit;
  base::Bytes voucher;
};

// When to renew a reservation granted at `granted` that ends at `expire`:
// three quarters of the way there, and not sooner than a second after it was
// granted.
base::SysTime refresh_time(base::SysTime granted, base::SysTime expire);

// The exchanges; each runs on the stream's executor and sets no deadline of
// its own (the caller bounds the stream).
//
// RESERVE on a hop stream. `now` checks the expiry: one in the past is refused.
Task<base::Result<Reservation>> reserve(ByteStream& s, base::SysTime now);
// CONNECT to target on a hop stream; on success the stream is the relayed
// connection and the result is the relay's limit, if it sent one.
Task<base::Result<std::optional<Limit>>> connect(ByteStream& s, PeerId target);
// The relay's CONNECT on a stop stream: the peer that is connecting, and the limit.
struct StopRequest {
  PeerId src;
  std::optional<Limit> limit;
};
// A request that is not a CONNECT or names no valid peer fails; status_of()
// of the error is the status to answer with.
Task<base::Result<StopRequest>> read_stop(ByteStream& s);
Task<base::Error> write_stop_status(ByteStream& s, Status st);

// ---- addresses
// Whether the address goes through a relay (has a /p2p-circuit part).
bool is_relay_addr(const Multiaddr& a);
// .../p2p/RELAY/p2p-circuit[/p2p/TARGET]: the relay (its transport address
// without /p2p/, which may be empty when only the id is given) and the target,
// which defaults to `target` when the address does not name one.
struct CircuitAddr {
  PeerInfo relay;
  PeerId target;
};
base::Result<CircuitAddr> parse_circuit(const Multiaddr& a, const PeerId& target = {});
// The relay address a reservation gives us: relay_addr (with /p2p/RELAY added
// when missing) + /p2p-circuit.
Multiaddr circuit_addr(const Multiaddr& relay_addr, const PeerId& relay);

}  // namespace p2p::relay
