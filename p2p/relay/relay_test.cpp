/*
 * Tests the relay client's wire messages, the parsing of circuit addresses, the timing of
 * reservation renewal, and the hop and stop exchanges against a scripted peer over in-memory
 * stream pairs. Each exchange test builds a fresh io_context, spawns our side and the scripted
 * side as coroutines, runs the context until both finish and then checks the captured results.
 * Failures are checked through errProtocol and status_of, which pins down which errors carry a
 * relay status and which are protocol errors.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "base/encoding.h"
#include "p2p/core/errors.h"
#include "p2p/core/memstream.h"
#include "p2p/crypto/keys.h"
#include "p2p/relay/circuit.h"
#include "p2p/relay/dcutr.h"
#include "p2p/util/varint.h"
#include "p2p/peer/test_util.h"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

using test_util::new_peer;
// The parse result is dereferenced unchecked, so test literals must be valid addresses.
Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

// Stores the task's value in `out` when it finishes; an exception is rethrown from the completion
// handler and escapes io.run(). `out` must outlive the run.
template <class T>
void spawn(asio::io_context& io, Task<T> t, std::optional<T>& out) {
  asio::co_spawn(io, std::move(t), [&out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
}

TEST(Circuit, MessagesRoundTripAndMatchTheSchema) {
  // STATUS OK, as go-libp2p and js-libp2p write it: type 2, status 100.
  HopMessage ok;
  ok.type = HopMessage::Type::status;
  ok.status = Status::ok;
  EXPECT_EQ(base::hex_encode(encode(ok)), "08022864");

  // A message with every optional field set must decode to an equal value, so field numbers and
  // nesting agree in both directions.
  HopMessage full;
  full.type = HopMessage::Type::status;
  full.peer = PeerMsg{new_peer().bytes(), {ma("/ip4/1.2.3.4/tcp/5").to_bytes()}};
  full.reservation = ReservationMsg{1'800'000'000, {ma("/ip4/5.6.7.8/tcp/4001").to_bytes()}, {1, 2, 3}};
  full.limit = Limit{120, 1 << 17};
  full.status = Status::ok;
  auto back = decode_hop(encode(full));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, full);

  StopMessage stop;
  stop.type = StopMessage::Type::connect;
  stop.peer = PeerMsg{new_peer().bytes(), {}};
  stop.limit = Limit{0, 0};  // present but unlimited: still a limited connection
  auto sback = decode_stop(encode(stop));
  ASSERT_TRUE(sback.ok()) << sback.error().message();
  EXPECT_EQ(*sback, stop);
  EXPECT_TRUE(sback->limit.has_value());

  // The hole-punch codec round-trips a QUIC address unchanged.
  HolePunchMessage hp{HolePunchMessage::Type::connect, {ma("/ip4/1.2.3.4/udp/5/quic-v1").to_bytes()}};
  auto hback = decode_holepunch(encode(hp));
  ASSERT_TRUE(hback.ok()) << hback.error().message();
  EXPECT_EQ(*hback, hp);
}

// Each case is a hex-encoded byte sequence that the chosen decoder must reject with an error
// wrapping errProtocol.
TEST(Circuit, MalformedMessagesAreProtocolErrors) {
  struct Case {
    const char* name;
    const char* hex;
    int which;  // 0 hop, 1 stop, 2 hole punch
  } cases[] = {
      {"hop without type", "2864", 0},
      {"hop unknown type", "0803", 0},
      {"hop status as bytes", "08022a0164", 0},
      {"hop truncated peer", "0801120a0a", 0},
      {"stop without type", "2064", 1},
      {"stop unknown type", "0802", 1},
      {"hole punch without type", "1200", 2},
      {"hole punch type 200", "08c801", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = *base::hex_decode(c.hex);
    // Calling .error() assumes the decode failed; the assertion below checks that an error is set.
    base::Error e = c.which == 0 ? decode_hop(b).error() : c.which == 1 ? decode_stop(b).error() : decode_holepunch(b).error();
    ASSERT_TRUE(e);
    EXPECT_TRUE(is(e, errProtocol)) << e.message();
  }
}

// Each case pairs an address and a default target with whether parse_circuit should accept it and
// the relay transport address expected.
TEST(Circuit, ParsesRelayAddresses) {
  PeerId relay = new_peer(), target = new_peer(), other = new_peer();
  std::string r = "/p2p/" + relay.to_string(), t = "/p2p/" + target.to_string();
  struct Case {
    std::string addr;
    PeerId given;
    bool ok;
    std::string relay_addr;  // expected transport address of the relay ("" none)
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/4001" + r + "/p2p-circuit" + t, {}, true, "/ip4/1.2.3.4/tcp/4001"},
      {"/ip4/1.2.3.4/tcp/4001" + r + "/p2p-circuit", target, true, "/ip4/1.2.3.4/tcp/4001"},
      {r + "/p2p-circuit" + t, target, true, ""},
      {"/ip4/1.2.3.4/tcp/4001" + r + "/p2p-circuit", {}, false, ""},                    // no target at all
      {"/ip4/1.2.3.4/tcp/4001" + r + "/p2p-circuit" + t, other, false, ""},             // another peer's
      {"/ip4/1.2.3.4/tcp/4001/p2p-circuit" + t, {}, false, ""},                         // no relay id
      {"/ip4/1.2.3.4/tcp/4001" + r, target, false, ""},                                 // not a circuit
      {"/ip4/1.2.3.4/tcp/4001" + r + "/p2p-circuit" + t + "/p2p-circuit", {}, false, ""},  // two hops
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto p = parse_circuit(ma(c.addr), c.given);
    ASSERT_EQ(p.ok(), c.ok) << (p.ok() ? "" : p.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(p->relay.id, relay);
    EXPECT_EQ(p->target, target);
    // When the address names only the relay's id, the relay's address list must come back empty.
    if (c.relay_addr.empty()) {
      EXPECT_TRUE(p->relay.addrs.empty());
    } else {
      EXPECT_EQ(p->relay.addrs, std::vector<Multiaddr>{ma(c.relay_addr)});
    }
  }
  // Our address from a reservation: the relay's, its id once, /p2p-circuit.
  auto want = ma("/ip4/1.2.3.4/tcp/4001" + r + "/p2p-circuit");
  // circuit_addr adds /p2p/RELAY only when it is absent, so both inputs give the same address with
  // the id once.
  EXPECT_EQ(circuit_addr(ma("/ip4/1.2.3.4/tcp/4001" + r), relay), want);
  EXPECT_EQ(circuit_addr(ma("/ip4/1.2.3.4/tcp/4001"), relay), want);
}

// Worked values: a two-hour reservation renews at 90 minutes and an eight-second one at six
// seconds.
TEST(Circuit, RefreshesThreeQuartersOfTheWay) {
  base::SysTime t0(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(refresh_time(t0, t0 + 2h), t0 + 90min);
  EXPECT_EQ(refresh_time(t0, t0 + 8s), t0 + 6s);
  // Never sooner than a second after the grant, so a short reservation is no busy loop.
  EXPECT_EQ(refresh_time(t0, t0 + 1s), t0 + 1s);
}

// Scripted relay: it reads one request, then writes the reply framed by hand, varint length and
// then body, followed by `after` in the same write. The client must therefore stop at the end of
// the message and leave the rest on the stream.
Task<base::Error> answer_hop(ByteStream* s, HopMessage m, base::Bytes after) {
  auto req = co_await read_delimited(*s, kMaxMessageSize);
  if (!req) co_return req.error();
  auto b = encode(m);
  base::Bytes framed;
  uvarint_append(framed, b.size());
  framed.insert(framed.end(), b.begin(), b.end());
  framed.insert(framed.end(), after.begin(), after.end());
  co_return co_await s->write(framed);
}

// Runs CONNECT and then reads exactly five bytes of what follows, returned as text; the limit goes
// out through the pointer.
Task<base::Result<std::string>> connect_then_read(ByteStream* s, PeerId target, std::optional<Limit>* limit) {
  auto r = co_await connect(*s, target);
  if (!r) co_return r.error();
  *limit = *r;
  base::Bytes rest(5);
  if (auto e = co_await read_full(*s, rest)) co_return e;
  co_return std::string(rest.begin(), rest.end());
}

TEST(Circuit, ExchangesWithARelay) {
  base::SysTime now(std::chrono::seconds(1'700'000'000));
  PeerId relay = new_peer();
  auto relay_addr = ma("/ip4/5.6.7.8/tcp/4001/p2p/" + relay.to_string());
  {  // A reservation; the circuit address among the relay's is dropped.
    asio::io_context io;
    auto [a, b] = mem_stream_pair(io.get_executor());
    HopMessage m;
    m.type = HopMessage::Type::status;
    m.status = Status::ok;
    // Of the three entries, only the relay's own address survives; the circuit address and the
    // third entry are dropped.
    m.reservation =
        ReservationMsg{1'700'000'600, {relay_addr.to_bytes(), circuit_addr(relay_addr, relay).to_bytes(), {0xff}}, {}};
    m.limit = Limit{120, 131072};
    std::optional<base::Result<Reservation>> got;
    std::optional<base::Error> served;
    spawn(io, reserve(*a, now), got);
    spawn(io, answer_hop(b.get(), m, {}), served);
    io.run();
    ASSERT_TRUE(got && got->ok()) << got->error().message();
    // The expiry is 600 seconds after now, which is ten minutes.
    EXPECT_EQ((*got)->expire, now + 10min);
    EXPECT_EQ((*got)->addrs, std::vector<Multiaddr>{relay_addr});
    EXPECT_EQ((*got)->limit, (Limit{120, 131072}));
  }
  // status is the relay status the error must carry; unused means a protocol error is expected
  // instead.
  struct Refusal {
    const char* name;
    HopMessage m;
    Status status;  // unused: a protocol error
  } refusals[] = {
      {"refused", {HopMessage::Type::status, {}, {}, {}, Status::reservation_refused}, Status::reservation_refused},
      {"not a status", {HopMessage::Type::reserve, {}, {}, {}, Status::ok}, Status::unused},
      {"expired", {HopMessage::Type::status, {}, ReservationMsg{1'699'999'999, {}, {}}, {}, Status::ok}, Status::unused},
  };
  // A STATUS with a refusal code keeps that code. A reply that is not a STATUS, and a reservation
  // expiring one second before now, both fail as protocol errors with no status.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = mem_stream_pair(io.get_executor());
    std::optional<base::Result<Reservation>> got;
    std::optional<base::Error> served;
    spawn(io, reserve(*a, now), got);
    spawn(io, answer_hop(b.get(), c.m, {}), served);
    io.run();
    ASSERT_TRUE(got && !got->ok());
    EXPECT_EQ(status_of(got->error()), c.status) << got->error().message();
    if (c.status == Status::unused) {
      EXPECT_TRUE(is(got->error(), errProtocol)) << got->error().message();
    }
  }
  {  // CONNECT: the limit comes back and the relayed bytes that follow are left to read.
    asio::io_context io;
    auto [a, b] = mem_stream_pair(io.get_executor());
    HopMessage m;
    m.type = HopMessage::Type::status;
    m.status = Status::ok;
    // No duration limit but a 4096-byte data limit, which must come back exactly.
    m.limit = Limit{0, 4096};
    std::optional<Limit> limit;
    std::optional<base::Result<std::string>> got;
    std::optional<base::Error> served;
    spawn(io, connect_then_read(a.get(), new_peer(), &limit), got);
    // The appended bytes share one write with the reply, and the client must leave them unread for
    // the relayed connection.
    spawn(io, answer_hop(b.get(), m, base::to_bytes("hello")), served);
    io.run();
    ASSERT_TRUE(got && got->ok()) << got->error().message();
    EXPECT_EQ(**got, "hello");
    EXPECT_EQ(limit, (Limit{0, 4096}));
  }
}

// Writes the relay's STOP message on its end, then reads it on ours, both in one coroutine.
Task<base::Result<StopRequest>> stop_from(ByteStream* relay_side, ByteStream* ours, StopMessage m) {
  if (auto e = co_await write_delimited(*relay_side, encode(m))) co_return e;
  co_return co_await read_stop(*ours);
}

// A CONNECT with a valid peer is accepted. A STATUS gets unexpected_message, and a missing or
// unparsable peer id gets malformed_message, which is the status to answer the relay with.
TEST(Circuit, ReadsTheRelaysStopRequest) {
  PeerId src = new_peer();
  struct Case {
    const char* name;
    StopMessage m;
    Status refusal;  // ok: accepted
  } cases[] = {
      {"connect", {StopMessage::Type::connect, PeerMsg{src.bytes(), {}}, Limit{120, 0}, {}}, Status::ok},
      {"status instead", {StopMessage::Type::status, PeerMsg{src.bytes(), {}}, {}, Status::ok}, Status::unexpected_message},
      {"no peer", {StopMessage::Type::connect, {}, {}, {}}, Status::malformed_message},
      {"bad peer id", {StopMessage::Type::connect, PeerMsg{{1, 2, 3}, {}}, {}, {}}, Status::malformed_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = mem_stream_pair(io.get_executor());
    std::optional<base::Result<StopRequest>> got;
    spawn(io, stop_from(b.get(), a.get(), c.m), got);
    io.run();
    ASSERT_TRUE(got);
    if (c.refusal == Status::ok) {
      ASSERT_TRUE(got->ok()) << got->error().message();
      EXPECT_EQ((*got)->src, src);
      // The limit is returned as the relay sent it, including the zero data limit.
      EXPECT_EQ((*got)->limit, (Limit{120, 0}));
    } else {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(status_of(got->error()), c.refusal) << got->error().message();
    }
  }
}

}  // namespace
}  // namespace p2p::relay
