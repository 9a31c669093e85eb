/*
 * Turns a relayed connection into a direct one by hole punching, and encodes and decodes its
 * messages. on_connected records each inbound relayed connection and spawns upgrade_inbound, which
 * waits for identify and then calls direct_connect; that allows one run per peer through active_
 * and calls run_direct_connect. run_direct_connect tries a plain dial, then up to max_attempts
 * rounds of initiate_on followed by a timed dial. On the other side, serve answers the stream with
 * respond_on and dials at once. mu_ guards active_, attempts_ and relayed_, and ctx_ (cancelled by
 * close() and the destructor) stops new runs and bounds every dial.
 */
#include "p2p/relay/dcutr.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "p2p/core/errors.h"
#include "p2p/relay/circuit.h"
#include "p2p/util/protobuf.h"

namespace p2p::relay {
namespace {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;


// Serialises each address to its binary form for the obs_addrs field, keeping the order.
std::vector<base::Bytes> to_bytes(const std::vector<Multiaddr>& v) {
  std::vector<base::Bytes> out;
  for (const auto& a : v) out.push_back(a.to_bytes());
  return out;
}

// The inverse of to_bytes, but entries that fail to parse are dropped silently, so one bad entry
// still leaves the rest and the result may be empty.
std::vector<Multiaddr> from_bytes(const std::vector<base::Bytes>& v) {
  std::vector<Multiaddr> out;
  for (const auto& b : v)
    if (auto a = Multiaddr::from_bytes(b)) out.push_back(std::move(*a));
  return out;
}

// Sends one varint-length-prefixed protobuf; the returned Error is empty on success.
Task<Error> write_msg(Stream& s, HolePunchMessage::Type t, std::vector<Multiaddr> addrs) {
  HolePunchMessage m{t, to_bytes(addrs)};
  co_return co_await write_delimited(s, encode(m));
}

// Reads one framed message of at most kMaxDcutrMessageSize bytes and requires its type to be
// `want`. A SYNC when CONNECT was expected (or the reverse) is a protocol error naming the
// expected type and the number received.
Task<Result<HolePunchMessage>> read_msg(Stream& s, HolePunchMessage::Type want) {
  auto b = co_await read_delimited(s, kMaxDcutrMessageSize);
  if (!b) co_return b.error();
  auto m = decode_holepunch(*b);
  if (!m) co_return m.error();
  if (m->type != want)
    co_return protocol_error(fmt::format("expected {} message but got {}", want == HolePunchMessage::Type::sync ? "SYNC" : "CONNECT",
                                    static_cast<uint32_t>(m->type)));
  co_return m;
}

// Outcome of one exchange: the peer's addresses and the measured round trip that times the dial.
struct Exchange {
  std::vector<Multiaddr> addrs;  // the peer's, raw (the caller filters them)
  std::chrono::nanoseconds rtt{};
};

// B: CONNECT with our addresses, their CONNECT (timed), SYNC.
Task<Result<Exchange>> initiate_on(std::shared_ptr<Stream> s, std::vector<Multiaddr> own, base::SteadyTime deadline) {
  // Both deadlines come from the caller's stream_timeout and bound every read and write below, so
  // a silent peer cannot hold the exchange open.
  s->set_read_deadline(deadline);
  s->set_write_deadline(deadline);
  // The clock starts before our CONNECT is written, so rtt covers our write, the peer's handling
  // and its CONNECT coming back.
  auto start = Clock::now();
  if (auto e = co_await write_msg(*s, HolePunchMessage::Type::connect, own)) {
    // On any failure the stream is reset rather than closed, so the peer sees the exchange abort
    // instead of a clean end.
    s->reset();
    co_return e;
  }
  auto m = co_await read_msg(*s, HolePunchMessage::Type::connect);
  if (!m) {
    s->reset();
    co_return base::wrap("failed to read CONNECT message from remote peer", m.error());
  }
  // rtt is taken before SYNC goes out; the caller sleeps rtt/2 after this returns so its dial
  // starts about when SYNC reaches the peer. For example, an 80 ms round trip gives a 40 ms wait.
  Exchange x{from_bytes(m->obs_addrs), Clock::now() - start};
  if (auto e = co_await write_msg(*s, HolePunchMessage::Type::sync, {})) {
    s->reset();
    co_return base::wrap("failed to send SYNC message for hole punching", e);
  }
  // Closed, not reset, so the SYNC already written is still delivered.
  s->close();
  co_return x;
}

// A: their CONNECT, ours, their SYNC (the round trip timed from our CONNECT).
// `own` is produced by the caller only after the first check passed.
Task<Result<Exchange>> respond_on(std::shared_ptr<Stream> s, std::vector<Multiaddr> own, base::SteadyTime deadline,
                                  std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> usable) {
  s->set_read_deadline(deadline);
  s->set_write_deadline(deadline);
  // Failures here return without touching the stream; serve resets it on the stream's executor.
  auto m = co_await read_msg(*s, HolePunchMessage::Type::connect);
  if (!m) co_return base::wrap("failed to read message from initiator", m.error());
  // The peer's addresses are filtered before we answer, so an initiator that offers nothing usable
  // gets no CONNECT back and the exchange ends in an error.
  Exchange x{usable(from_bytes(m->obs_addrs)), {}};
  if (x.addrs.empty()) co_return Error::make("expected CONNECT message to contain at least one address");
  // Timing runs from our CONNECT until SYNC arrives, the same span the initiator measures from its
  // side.
  auto start = Clock::now();
  if (auto e = co_await write_msg(*s, HolePunchMessage::Type::connect, own))
    co_return base::wrap("failed to write CONNECT message to initiator", e);
  auto sync = co_await read_msg(*s, HolePunchMessage::Type::sync);
  if (!sync) co_return base::wrap("failed to read message from initiator", sync.error());
  x.rtt = Clock::now() - start;
  s->close();
  co_return x;
}

// Text forms for the StartHolePunch event.
std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

// The wait's error code is captured and ignored, so a cancelled timer ends the sleep early instead
// of throwing.
Task<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// Field 1 holds the type as a varint; field 2 is repeated once per address.
base::Bytes encode(const HolePunchMessage& m) {
  pb::Writer w;
  w.varint(1, static_cast<uint32_t>(m.type));
  for (const auto& a : m.obs_addrs) w.bytes(2, a);
  return w.take();
}

// Unknown field numbers are skipped. A type other than 100 (CONNECT) or 300 (SYNC) is rejected,
// and a repeated type field keeps the last value.
Result<HolePunchMessage> decode_holepunch(base::BytesView b) {
  HolePunchMessage m;
  bool has_type = false;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> Error {
    if (f.number == 1) {
      if (f.type != pb::WireType::varint) return pb::wrong_type(f);
      if (f.value != 100 && f.value != 300) return protocol_error("unknown hole punch message type " + std::to_string(f.value));
      m.type = static_cast<HolePunchMessage::Type>(f.value);
      has_type = true;
    } else if (f.number == 2) {
      if (f.type != pb::WireType::len) return pb::wrong_type(f);
      m.obs_addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    }
    return {};
  });
  // Walker errors that are not already protocol errors, such as truncated input, are rewrapped as
  // protocol errors, so callers can test every decode failure against errProtocol.
  if (err) return base::wrap("hole punch message", is(err, errProtocol) ? err : protocol_error(err.message()));
  if (!has_type) return protocol_error("hole punch message: no type");
  return m;
}

// ctx_ is replaced by a cancellable child whose cancel function is kept for close(). A missing
// filter defaults to public addresses, and max_attempts is raised to at least one so the attempt
// loop always runs.
HolePunchService::HolePunchService(HolePunchHost& host, HolePunchConfig cfg)
    : host_(host), cfg_(std::move(cfg)), ctx_(base::Context::background()) {
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (!cfg_.addr_filter) cfg_.addr_filter = [](const Multiaddr& a) { return is_public_addr(a); };
  if (cfg_.max_attempts < 1) cfg_.max_attempts = 1;
}

// Cancelling here ends any dial still bound to ctx_.
HolePunchService::~HolePunchService() { cancel_(); }

// Construction goes only through make because the tasks call shared_from_this, which needs the
// object owned by a shared_ptr.
std::shared_ptr<HolePunchService> HolePunchService::make(HolePunchHost& host, HolePunchConfig cfg) {
  return std::shared_ptr<HolePunchService>(new HolePunchService(host, std::move(cfg)));
}

void HolePunchService::close() { cancel_(); }

std::vector<Multiaddr> HolePunchService::usable(std::vector<Multiaddr> addrs) {
  // Without /p2p/ parts, which some peers take amiss when only some have one.
  std::vector<Multiaddr> out;
  for (auto& a : addrs) {
    if (is_relay_addr(a)) continue;
    a = a.without_peer_id();
    if (cfg_.addr_filter(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

// Our addresses go through the same filtering as the peer's.
std::vector<Multiaddr> HolePunchService::own_addrs() { return usable(host_.hole_punch_addrs()); }

// Entries are weak, so a connection that closed or was destroyed is pruned lazily here and null is
// returned.
std::shared_ptr<Conn> HolePunchService::relayed_conn(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto it = relayed_.find(p);
  if (it == relayed_.end()) return nullptr;
  auto c = it->second.lock();
  if (!c || c->is_closed()) {
    relayed_.erase(it);
    return nullptr;
  }
  return c;
}

// The count resets when the previous attempt was more than five minutes earlier; attempts at
// minutes 0, 1 and 7 get 1, 2 and 1.
int HolePunchService::next_attempt(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  auto& a = attempts_[p];
  if (now - a.last > std::chrono::minutes(5)) a.count = 0;
  a.last = now;
  return ++a.count;
}

// Nothing is built without a tracer. The timestamp is wall-clock UNIX nanoseconds, while durations
// elsewhere use the steady clock.
void HolePunchService::emit(
    const PeerId& remote, std::string_view type,
    std::variant<DirectDialEvt, ProtocolErrorEvt, StartHolePunchEvt, EndHolePunchEvt, HolePunchAttemptEvt> e) {
  if (!cfg_.tracer) return;
  HolePunchEvent ev;
  ev.timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ev.peer = host_.local_id();
  ev.remote = remote;
  ev.type = type;
  ev.evt = std::move(e);
  cfg_.tracer->trace(ev);
}

// Only inbound relayed connections start an upgrade, since the accepting side leads. The
// connection is recorded before the task is spawned so direct_connect finds it.
void HolePunchService::on_connected(const std::shared_ptr<Conn>& c) {
  if (ctx_.done() || c->direction() != Direction::inbound || !is_relay_addr(c->remote_addr())) return;
  {
    std::lock_guard lk(mu_);
    relayed_[c->remote_peer()] = c;
  }
  // The detached task holds a shared_ptr to the service, keeping it alive until the task ends.
  asio::co_spawn(host_.executor(), upgrade_inbound(shared_from_this(), c), asio::detached);
}

void HolePunchService::handle_stream(std::shared_ptr<Stream> s) {
  asio::co_spawn(host_.executor(), serve(shared_from_this(), std::move(s)), asio::detached);
}

Task<void> HolePunchService::upgrade_inbound(std::shared_ptr<HolePunchService> self, std::shared_ptr<Conn> c) {
  // Identify tells us the peer's addresses (for the direct dial) and ours as
  // the relay saw them.
  (void)co_await self->host_.wait_identified(c, Clock::now() + std::chrono::seconds(30));
  // The identify result is ignored, so a timeout still leads to an attempt with whatever addresses
  // are known. The check covers a close of either the service or the connection during the wait of
  // up to 30 seconds.
  if (self->ctx_.done() || c->is_closed()) co_return;
  (void)co_await direct_connect(self, c->remote_peer());
}

Task<Error> HolePunchService::direct_connect(std::shared_ptr<HolePunchService> self, PeerId p) {
  {
    // The closed check and the insert share one lock, so a second call for the same peer gets
    // errHolePunchActive instead of racing. The entry is erased after the run whatever its
    // outcome.
    std::lock_guard lk(self->mu_);
    if (self->ctx_.done()) co_return errHolePunchClosed;
    if (!self->active_.insert(p).second) co_return errHolePunchActive;
  }
  auto err = co_await self->run_direct_connect(p);
  std::lock_guard lk(self->mu_);
  self->active_.erase(p);
  co_return err;
}

Task<Error> HolePunchService::run_direct_connect(PeerId p) {
  // With a direct connection already open, this succeeds without any traffic.
  if (host_.has_direct_conn(p)) co_return Error();
  // A peer with public addresses may simply be dialled.
  if (!usable(host_.peer_addrs(p)).empty()) {
    // With no simultaneous flag this is an ordinary dial, bounded by direct_dial_timeout and by
    // ctx_. A failure is only traced, and hole punching follows.
    auto [dctx, cancel] = base::with_timeout(ctx_, cfg_.direct_dial_timeout);
    auto start = Clock::now();
    auto err = co_await host_.dial_direct(dctx, p, {}, std::nullopt);
    cancel();
    auto dt = Clock::now() - start;
    if (!err) {
      emit(p, kDirectDialEvtT, DirectDialEvt{true, dt, {}});
      co_return Error();
    }
    emit(p, kDirectDialEvtT, DirectDialEvt{false, dt, err.message()});
  }
  // Each round opens a fresh stream. Only the last round dials as client, so with three attempts
  // rounds 1 and 2 take the server's part and round 3 the client's.
  for (int i = 1; i <= cfg_.max_attempts; ++i) {
    if (ctx_.done()) co_return errHolePunchClosed;
    bool client = i == cfg_.max_attempts;
    // Starts as an error, which stands when no live relayed connection is left.
    Result<Exchange> x = Error::make("no relayed connection to the peer");
    if (auto c = relayed_conn(p)) {
      auto s = co_await host_.open_stream(c, std::string(kDcutrProtocol));
      if (!s) {
        x = base::wrap("failed to open hole-punching stream", s.error());
      } else {
        auto own = own_addrs();
        if (own.empty()) {
          // Stream operations are posted to the stream's executor. For the same reason initiate_on
          // is spawned there and awaited.
          asio::dispatch((*s)->executor(), [st = *s] { st->reset(); });
          x = Error::make("aborting hole punch initiation as we have no public address");
        } else {
          x = co_await asio::co_spawn((*s)->executor(), initiate_on(*s, own, Clock::now() + cfg_.stream_timeout),
                                      asio::use_awaitable);
          if (x) {
            // The peer's addresses are filtered only after SYNC has gone out, so with none usable
            // the peer may still dial while we give up.
            x->addrs = usable(std::move(x->addrs));
            if (x->addrs.empty()) x = Error::make("didn't receive any public addresses in CONNECT");
          }
        }
      }
    }
    // An exchange failure ends the run at once; only a failed dial moves on to the next round.
    if (!x) {
      emit(p, kProtocolErrorEvtT, ProtocolErrorEvt{x.error().message()});
      co_return x.error();
    }
    // SYNC is on its way: dial when it should arrive.
    co_await sleep_for(x->rtt / 2);
    // Catches a close during the sleep.
    if (ctx_.done()) co_return errHolePunchClosed;
    auto start = Clock::now();
    emit(p, kStartHolePunchEvtT, StartHolePunchEvt{texts(x->addrs), x->rtt});
    emit(p, kHolePunchAttemptEvtT, HolePunchAttemptEvt{next_attempt(p)});
    auto [dctx, cancel] = base::with_timeout(ctx_, cfg_.direct_dial_timeout);
    // A failed dial falls through to the next round immediately, with a new exchange.
    auto err = co_await host_.dial_direct(dctx, p, x->addrs, client);
    cancel();
    auto dt = Clock::now() - start;
    emit(p, kEndHolePunchEvtT, EndHolePunchEvt{!err, dt, err ? err.message() : std::string()});
    if (!err) co_return Error();
  }
  // Reached only when every round's dial failed.
  co_return Error::make("all retries for hole punch with peer " + p.to_string() + " failed");
}

Task<void> HolePunchService::serve(std::shared_ptr<HolePunchService> self, std::shared_ptr<Stream> s) {
  auto c = s->conn();
  // We dialled through the relay; the peer that accepted leads the upgrade.
  if (c->direction() == Direction::inbound) {
    s->reset();
    co_return;
  }
  PeerId rp = c->remote_peer();
  Result<Exchange> x;
  // A dcutr stream must come over a relayed connection; one that arrives on a direct connection is
  // refused, with its address in the error.
  if (!is_relay_addr(c->remote_addr())) {
    x = Error::make("received hole punch stream: " + c->remote_addr().to_string());
  } else if (auto own = self->own_addrs(); own.empty()) {
    x = Error::make("rejecting hole punch request, as we don't have any public addresses");
  } else {
    // The filter holds only a weak_ptr; if the service is gone, nothing counts as usable and the
    // exchange fails.
    std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> usable = [w = std::weak_ptr(self)](
                                                                               std::vector<Multiaddr> v) {
      auto me = w.lock();
      return me ? me->usable(std::move(v)) : std::vector<Multiaddr>{};
    };
    // respond_on runs on the stream's executor and is awaited here.
    x = co_await asio::co_spawn(s->executor(),
                                respond_on(s, own, Clock::now() + self->cfg_.stream_timeout, std::move(usable)),
                                asio::use_awaitable);
  }
  if (!x) {
    self->emit(rp, kProtocolErrorEvtT, ProtocolErrorEvt{x.error().message()});
    // The reset is posted to the stream's executor because respond_on leaves the stream untouched
    // on failure.
    asio::dispatch(s->executor(), [s] { s->reset(); });
    co_return;
  }
  // There is no wait, because SYNC has just arrived and the initiator timed its dial to meet it.
  // This side always dials as client, while the initiator takes the server's part in its earlier
  // rounds.
  auto start = Clock::now();
  self->emit(rp, kStartHolePunchEvtT, StartHolePunchEvt{texts(x->addrs), x->rtt});
  self->emit(rp, kHolePunchAttemptEvtT, HolePunchAttemptEvt{self->next_attempt(rp)});
  auto [dctx, cancel] = base::with_timeout(self->ctx_, self->cfg_.direct_dial_timeout);
  // The dial's result is only traced; serve returns nothing.
  auto err = co_await self->host_.dial_direct(dctx, rp, x->addrs, true);
  cancel();
  self->emit(rp, kEndHolePunchEvtT, EndHolePunchEvt{!err, Clock::now() - start, err ? err.message() : std::string()});
}

}  // namespace p2p::relay
