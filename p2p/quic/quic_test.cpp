/*
 * Tests for the QUIC endpoint, run over loopback UDP with a shared io_context serviced by two
 * threads, so connection strands really run in parallel with the test thread. The fixture creates
 * endpoints and records them for teardown. Its run() helpers spawn a coroutine on a chosen
 * executor and block on a future, which lets plain test code call strand-bound connection and
 * stream methods in order. Accepted connections and inbound streams reach the test thread through
 * mu_ and accepted_cv_. The echo, write_all, read_all and echo_round helpers build the payload
 * checks that most tests share.
 */
#include "p2p/quic/quic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "p2p/core/errors.h"
#include "p2p/quic/tlscert.h"

namespace p2p::quic {
namespace {

using base::Bytes;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

// gtest's ASSERT_* macros expand to a plain return, which is not allowed in a coroutine; this
// variant records the failure and uses co_return instead.
#define CO_ASSERT_TRUE(cond)             \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)
// Same as CO_ASSERT_TRUE for a Result, adding the error's message to the failure.
#define CO_ASSERT_OK(res)                                             \
  do {                                                                \
    if (!(res)) {                                                     \
      ADD_FAILURE() << #res " failed: " << (res).error().message();   \
      co_return;                                                      \
    }                                                                 \
  } while (0)

// Deterministic test data; seed tells streams apart.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // i*131 alone repeats every 256 bytes, and i>>11 shifts each 2048-byte block. With seed 7, byte
  // 0 is 7, byte 1 is 138, and byte 2048 is 8, not 7, so misplaced chunks do not compare equal by
  // chance.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + (i >> 11) + seed);
  return b;
}

// Collects a stream until the peer's FIN. Any other error discards what was read and is returned
// alone.
Task<Result<Bytes>> read_all(ByteStream& s) {
  Bytes out;
  uint8_t buf[64 * 1024];
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r) {
      // EOF is the normal end, so the bytes gathered so far are the result.
      if (is(r.error(), errEOF)) co_return out;
      co_return r.error();
    }
    out.insert(out.end(), buf, buf + *r);
  }
}

// Sends back everything it reads, then closes its write side after EOF.
Task<void> echo(std::shared_ptr<MuxedStream> s) {
  // A read error, EOF included, leaves the loop and closes our write side. A failed write returns
  // at once without close_write.
  uint8_t buf[32 * 1024];
  for (;;) {
    auto r = co_await s->read_some(buf);
    if (!r) break;
    if (co_await s->write({buf, *r})) co_return;
  }
  (void)co_await s->close_write();
}

// Writes in 100000-byte pieces and then sends FIN. For 16 MiB that is 167 full pieces and a last
// one of 77216 bytes.
Task<Error> write_all(MuxedStream& s, const Bytes& data) {
  for (size_t off = 0; off < data.size(); off += 100000) {
    if (auto e = co_await s.write(base::BytesView(data).subspan(off, std::min<size_t>(100000, data.size() - off))))
      co_return e;
  }
  co_return co_await s.close_write();
}

// Writes data and reads the echo at the same time; returns what came back.
Task<Result<Bytes>> echo_round(std::shared_ptr<MuxedStream> s, const Bytes& data) {
  using namespace asio::experimental::awaitable_operators;
  // Writing and reading must run together. With more data than the flow-control windows and send
  // buffer hold, the echoing peer blocks on its own writes unless we drain them, and a
  // write-then-read order would stall.
  auto [werr, got] = co_await (write_all(*s, data) && read_all(*s));
  // A write error takes precedence over whatever bytes were read back.
  if (werr) co_return werr;
  co_return got;
}

// Fixture for tests that need endpoints, two identities and an io_context running on two threads.
class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // guard_ keeps io_.run() from returning while there is no work, so the threads stay up for the
    // whole test.
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { io_.run(); });
    key_a_ = *PrivateKey::generate();
    key_b_ = *PrivateKey::generate();
  }
  void TearDown() override {
    // Endpoints are closed before the guard is dropped, so their connections wind down and the
    // threads can leave run() and be joined.
    for (auto& e : endpoints_) e->close();
    endpoints_.clear();
    guard_.reset();
    for (auto& t : threads_) t.join();
    // Accepted connections and streams are released only after the threads stopped, so no strand
    // is still using them.
    accepted_.clear();
    inbound_.clear();
  }

  template <class T>
  T run(Executor ex, Task<T> t) {
    // Blocks the calling thread until the coroutine finishes on ex.
    auto f = asio::co_spawn(ex, std::move(t), asio::use_future);
    if (f.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      // Aborts rather than returns, because the unfinished task may still reference the caller's
      // locals captured by reference.
      std::abort();
    }
    return f.get();
  }
  template <class T>
  T run(Task<T> t) {
    return run(io_.get_executor(), std::move(t));
  }

  std::shared_ptr<Endpoint> endpoint(const PrivateKey& k, Config cfg = {}) {
    // Port 0 on loopback lets the system pick a free port for every endpoint.
    auto ep = Endpoint::make(io_.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), k, cfg);
    EXPECT_TRUE(ep) << ep.error().message();
    endpoints_.push_back(*ep);
    return *ep;
  }

  // B listens and echoes on every stream; the accepted connections are kept.
  void listen_echo(const std::shared_ptr<Endpoint>& ep) {
    // on_accept runs on the new connection's executor, so start() may be called directly here. The
    // connection is pushed under mu_ because wait_accepted reads accepted_ from the test thread.
    ep->listen([this](std::shared_ptr<QuicConn> c) {
      c->start([](std::shared_ptr<MuxedStream> s) { asio::co_spawn(s->executor(), echo(s), asio::detached); },
               nullptr);
      std::lock_guard lk(mu_);
      accepted_.push_back(c);
      accepted_cv_.notify_all();
    });
  }
  std::shared_ptr<QuicConn> wait_accepted(size_t i = 0) {
    std::unique_lock lk(mu_);
    // Returns null if connection i has not been accepted within 60 seconds.
    accepted_cv_.wait_for(lk, 60s, [&] { return accepted_.size() > i; });
    return accepted_.size() > i ? accepted_[i] : nullptr;
  }

  std::shared_ptr<QuicConn> dial(const std::shared_ptr<Endpoint>& from, const std::shared_ptr<Endpoint>& to,
                                 const PeerId& expected) {
    // dial may be awaited from any executor, so the io_context's own executor is used.
    auto c = run(from->dial(to->local_endpoint(), expected));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  void start(const std::shared_ptr<QuicConn>& c, std::function<void(std::shared_ptr<MuxedStream>)> on_stream = nullptr,
             std::function<void(Error)> on_closed = nullptr) {
    // start must run on the connection's strand, hence the hop through run(c->executor()).
    // Capturing by reference is fine because run waits for the coroutine.
    run(c->executor(), [&]() -> Task<void> {
      c->start(std::move(on_stream), std::move(on_closed));
      co_return;
    }());
  }

  PeerId id_a() const { return PeerId::from_public_key(key_a_.public_key()); }
  PeerId id_b() const { return PeerId::from_public_key(key_b_.public_key()); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  PrivateKey key_a_, key_b_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  std::mutex mu_;
  std::condition_variable accepted_cv_;
  std::vector<std::shared_ptr<QuicConn>> accepted_;
  std::deque<std::shared_ptr<MuxedStream>> inbound_;
};

// Checks which multiaddrs can_dial accepts and what to_endpoint extracts. For each extracted
// endpoint, from_endpoint followed by to_endpoint must round-trip.
TEST(QuicAddr, MultiaddrForms) {
  struct Case {
    const char* text;
    bool dialable;
    const char* endpoint;  // empty: none
  };
  // The webtransport case is not dialable, yet to_endpoint still yields its UDP endpoint. The old
  // "quic" form and dns4 yield none.
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", true, "127.0.0.1:4001"},
      {"/ip6/::1/udp/5/quic-v1", true, "[::1]:5"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv", true,
       "1.2.3.4:4001"},
      {"/ip4/1.2.3.4/udp/4001/quic", false, ""},
      {"/ip4/1.2.3.4/tcp/4001", false, ""},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/webtransport", false, "1.2.3.4:4001"},
      {"/dns4/example.com/udp/4001/quic-v1", false, ""},
  };
  for (const auto& c : cases) {
    auto a = Multiaddr::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(can_dial(*a), c.dialable) << c.text;
    auto ep = to_endpoint(*a);
    if (*c.endpoint == 0) {
      EXPECT_FALSE(ep) << c.text;
      continue;
    }
    ASSERT_TRUE(ep) << c.text;
    std::ostringstream os;
    os << *ep;
    EXPECT_EQ(os.str(), c.endpoint);
    // Only the endpoint must survive the round trip; the /p2p/ suffix is not expected back.
    EXPECT_EQ(to_endpoint(from_endpoint(*ep)), ep);
  }
  EXPECT_EQ(from_endpoint(udp::endpoint(asio::ip::make_address("10.0.0.1"), 443)).to_string(),
            "/ip4/10.0.0.1/udp/443/quic-v1");
}

// Both ends learn each other's identity. The dialler sees the listener's key and peer id, and the
// listener sees the dialler's id and source endpoint.
TEST_F(QuicTest, HandshakeAuthenticatesBothSides) {
  auto a = endpoint(key_a_), b = endpoint(key_b_);
  listen_echo(b);
  auto c = dial(a, b, id_b());
  ASSERT_TRUE(c);
  // The remote peer is derived from the certificate's public key, so id and key must both match
  // the listener's identity.
  EXPECT_EQ(c->remote_peer(), id_b());
  EXPECT_EQ(c->remote_public_key(), key_b_.public_key());
  EXPECT_TRUE(c->outbound());
  EXPECT_EQ(to_endpoint(c->remote_addr()), b->local_endpoint());
  auto s = wait_accepted();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->remote_peer(), id_a());
  EXPECT_FALSE(s->outbound());
  EXPECT_EQ(s->remote_endpoint(), a->local_endpoint());

  // Dialling with no expectation takes whoever answers.
  auto any = dial(a, b, PeerId());
  ASSERT_TRUE(any);
  EXPECT_EQ(any->remote_peer(), id_b());
}

// Each way a dial can fail must map to its own error.
TEST_F(QuicTest, DialFailures) {
  auto a = endpoint(key_a_), b = endpoint(key_b_);
  listen_echo(b);
  // A freshly generated identity that nobody holds, so b's real id cannot match it.
  auto other = PeerId::from_public_key(PrivateKey::generate()->public_key());
  auto r = run(a->dial(b->local_endpoint(), other));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errPeerIdMismatch)) << r.error().message();

  // An endpoint that does not listen refuses at once.
  auto closed_door = endpoint(key_b_);
  r = run(a->dial(closed_door->local_endpoint(), id_b()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errConnRefused)) << r.error().message();

  // Nobody answers: the handshake timeout ends the dial.
  udp::socket silent(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Config quick;
  quick.handshake_timeout = 300ms;
  // A separate endpoint with a 300 ms handshake timeout keeps this case short; a's 10 s default
  // would slow the test.
  auto c = endpoint(key_a_, quick);
  r = run(c->dial(silent.local_endpoint(), id_b()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errDialTimeout)) << r.error().message();

  // A context that ends aborts the dial.
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  // Uses a's default handshake timeout, so the cancel fired right after spawning is what must end
  // this dial.
  auto f = asio::co_spawn(io_, a->dial(silent.local_endpoint(), id_b(), ctx), asio::use_future);
  cancel();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled)) << r.error().message();
  // A failed or aborted dial must leave no connection state behind on a.
  EXPECT_EQ(a->num_conns(), 0u);
}

// A 16 MiB echo in each direction, first on a stream the dialler opens and then on one the
// listener opens. The amount exceeds the initial stream and connection windows and the send
// buffer, so flow control and window growth are exercised.
TEST_F(QuicTest, LargeTransfersBothWays) {
  auto a = endpoint(key_a_), b = endpoint(key_b_);
  listen_echo(b);
  auto c = dial(a, b, id_b());
  ASSERT_TRUE(c);
  // The dialler also echoes inbound streams, which the second pass needs when the listener opens
  // the stream.
  start(c, [](std::shared_ptr<MuxedStream> s) { asio::co_spawn(s->executor(), echo(s), asio::detached); });
  auto s = wait_accepted();
  ASSERT_TRUE(s);
  const Bytes data = pattern(16 << 20, 7);
  for (auto conn : {std::static_pointer_cast<QuicConn>(c), s}) {
    auto got = run(conn->executor(), [&]() -> Task<Result<Bytes>> {
      auto st = co_await conn->open_stream();
      if (!st) co_return st.error();
      co_return co_await echo_round(*st, data);
    }());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data) << "got " << got->size() << " bytes";
  }
}

// Eight 1 MiB echoes run at once on one connection, each on its own stream opened from the
// connection's strand.
TEST_F(QuicTest, ConcurrentStreams) {
  auto a = endpoint(key_a_), b = endpoint(key_b_);
  listen_echo(b);
  auto c = dial(a, b, id_b());
  ASSERT_TRUE(c);
  start(c);
  constexpr int kStreams = 8;
  std::vector<Bytes> data;
  for (int i = 0; i < kStreams; i++) data.push_back(pattern(1 << 20, static_cast<uint8_t>(i)));
  std::vector<std::future<Result<Bytes>>> results;
  for (int i = 0; i < kStreams; i++) {
    results.push_back(asio::co_spawn(
        c->executor(),
        [&, i]() -> Task<Result<Bytes>> {
          auto st = co_await c->open_stream();
          if (!st) co_return st.error();
          co_return co_await echo_round(*st, data[i]);
        },
        asio::use_future));
  }
  for (int i = 0; i < kStreams; i++) {
    ASSERT_EQ(results[i].wait_for(60s), std::future_status::ready);
    auto r = results[i].get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r == data[i]) << "stream " << i;
  }
  // Every stream finished both directions and its coroutine has ended, so none should remain
  // counted.
  EXPECT_EQ(run(c->executor(), [&]() -> Task<size_t> { co_return c->num_streams(); }()), 0u);
}

// Half-close, reset and deadline behaviour of a single stream. Inbound streams on b are queued in
// inbound_ instead of echoed, so the test can drive each side by hand.
TEST_F(QuicTest, HalfCloseResetAndDeadlines) {
  auto a = endpoint(key_a_), b = endpoint(key_b_);
  b->listen([this](std::shared_ptr<QuicConn> c) {
    c->start(
        [this](std::shared_ptr<MuxedStream> s) {
          std::lock_guard lk(mu_);
          inbound_.push_back(s);
          accepted_cv_.notify_all();
        },
        nullptr);
    std::lock_guard lk(mu_);
    accepted_.push_back(c);
  });
  // Pops the oldest inbound stream b received, or null after 60 seconds without one.
  auto next_inbound = [&] {
    std::unique_lock lk(mu_);
    accepted_cv_.wait_for(lk, 60s, [&] { return !inbound_.empty(); });
    if (inbound_.empty()) return std::shared_ptr<MuxedStream>();
    auto s = inbound_.front();
    inbound_.pop_front();
    return s;
  };
  auto c = dial(a, b, id_b());
  ASSERT_TRUE(c);
  start(c);

  // Half-close: A's request ends with EOF, B still answers on the same stream.
  auto st = run(c->executor(), c->open_stream());
  ASSERT_TRUE(st);
  auto sa = *st;
  run(sa->executor(), [&]() -> Task<void> {
    CO_ASSERT_TRUE(!(co_await sa->write(base::as_bytes("request"))));
    CO_ASSERT_TRUE(!(co_await sa->close_write()));
    // A write after close_write must fail with errClosed and not reach the peer.
    CO_ASSERT_TRUE(is(co_await sa->write(base::as_bytes("more")), errClosed));
  }());
  auto sb = next_inbound();
  ASSERT_TRUE(sb);
  run(sb->executor(), [&]() -> Task<void> {
    // read_all returns only when A's FIN arrives, which shows the half-close reached B.
    auto req = co_await read_all(*sb);
    CO_ASSERT_OK(req);
    CO_ASSERT_TRUE(base::as_text(*req) == "request");
    CO_ASSERT_TRUE(!(co_await sb->write(base::as_bytes("answer"))));
    CO_ASSERT_TRUE(!(co_await sb->close_write()));
  }());
  // B's answer must arrive after A closed its own write side.
  run(sa->executor(), [&]() -> Task<void> {
    auto ans = co_await read_all(*sa);
    CO_ASSERT_OK(ans);
    CO_ASSERT_TRUE(base::as_text(*ans) == "answer");
  }());

  // Reset: the peer's pending read fails with errStreamReset, and so do our
  // own operations afterwards.
  st = run(c->executor(), c->open_stream());
  ASSERT_TRUE(st);
  sa = *st;
  // The write makes the stream exist at B before the reset is sent.
  run(sa->executor(), [&]() -> Task<void> { CO_ASSERT_TRUE(!(co_await sa->write(base::as_bytes("x")))); }());
  sb = next_inbound();
  ASSERT_TRUE(sb);
  // This read is started before A resets and must be completed by the reset, whether it is already
  // pending or starts afterwards.
  auto pending = asio::co_spawn(
      sb->executor(),
      [&]() -> Task<Error> {
        uint8_t buf[16];
        // The first read only consumes the "x", so the next one is the read the reset must fail.
        auto r = co_await sb->read_some(buf);  // the "x"
        if (!r) co_return r.error();
        r = co_await sb->read_some(buf);
        co_return r ? Error::make("read after reset succeeded") : r.error();
      },
      asio::use_future);
  run(sa->executor(), [&]() -> Task<void> {
    sa->reset();
    uint8_t buf[4];
    CO_ASSERT_TRUE(is((co_await sa->read_some(buf)).error(), errStreamReset));
    CO_ASSERT_TRUE(is(co_await sa->write(base::as_bytes("y")), errStreamReset));
  }());
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(is(pending.get(), errStreamReset));
  // B's writes fail too once A's STOP_SENDING arrives.
  run(sb->executor(), [&]() -> Task<void> {
    Error e;
    Bytes chunk(64 * 1024);
    // At most 1000 writes of 64 KiB, about 62.5 MiB, which is far beyond the 4 MiB send buffer.
    // Writes may succeed while STOP_SENDING is in flight, but one must fail before the bound, or
    // the loop ends with e empty and the check fails.
    for (int i = 0; i < 1000 && !e; i++) e = co_await sb->write(chunk);
    CO_ASSERT_TRUE(is(e, errStreamReset));
  }());

  // Deadlines: one in the past fails at once, one ahead ends a pending read.
  st = run(c->executor(), c->open_stream());
  ASSERT_TRUE(st);
  sa = *st;
  run(sa->executor(), [&]() -> Task<void> {
    uint8_t buf[4];
    // SteadyTime::min() is already past, so the read fails without waiting.
    sa->set_read_deadline(base::SteadyTime::min());
    CO_ASSERT_TRUE(is((co_await sa->read_some(buf)).error(), errDeadline));
    sa->set_write_deadline(base::SteadyTime::min());
    CO_ASSERT_TRUE(is(co_await sa->write(base::as_bytes("z")), errDeadline));
    // Nobody writes on this stream, so the read can only end at the 50 ms deadline.
    sa->set_read_deadline(std::chrono::steady_clock::now() + 50ms);
    CO_ASSERT_TRUE(is((co_await sa->read_some(buf)).error(), errDeadline));
    // max() puts the deadlines out of reach, and the following write must succeed again.
    sa->set_read_deadline(base::SteadyTime::max());
    sa->set_write_deadline(base::SteadyTime::max());
    CO_ASSERT_TRUE(!(co_await sa->write(base::as_bytes("z"))));
  }());
}

// A request/response exchange that ends in full closes from both sides, as a
// protocol handshake does: the answering side writes, ends with a FIN and
// closes at once, in one go; the asking side reads exactly the answer's length
// (not waiting for the FIN) and closes; both drop their handles. The answer
// arrives whole and the connection carries on: the answerer's own
// STOP_SENDING must not reset its sending half, which would announce a final
// size short of the data going out in the same packet (a protocol violation
// that ends the connection).
TEST_F(QuicTest, AnswerThenCloseKeepsConnection) {
  // 211 bytes fits a single packet with its FIN, which is the case where a premature reset would
  // announce a wrong final size.
  const Bytes answer = pattern(211, 3);
  // Per stream, a first byte picks the part: 'a' answers and closes, 'e' echoes.
  auto serve = [answer](std::shared_ptr<MuxedStream> s) {
    auto ex = s->executor();
    asio::co_spawn(
        ex,
        [s = std::move(s), answer]() mutable -> Task<void> {
          uint8_t mode = 0;
          // A stream that ends or fails before its mode byte is dropped.
          if (co_await read_full(*s, {&mode, 1})) co_return;
          if (mode == 'e') {
            co_await echo(std::move(s));
            co_return;
          }
          (void)co_await s->write(answer);
          (void)co_await s->close_write();
          // close() directly after close_write, then dropping the handle, is the sequence whose
          // STOP_SENDING must not reset the FIN just queued.
          s->close();
          s.reset();
        },
        asio::detached);
  };
  auto a = endpoint(key_a_), b = endpoint(key_b_);
  b->listen([this, serve](std::shared_ptr<QuicConn> c) {
    c->start(serve, nullptr);
    std::lock_guard lk(mu_);
    accepted_.push_back(c);
    accepted_cv_.notify_all();
  });
  auto c = dial(a, b, id_b());
  ASSERT_TRUE(c);
  // The dialler also serves, so the second pass can ask from the listener's side.
  start(c, serve);
  auto s = wait_accepted();
  ASSERT_TRUE(s);

  const Bytes data = pattern(256 * 1024, 9);
  // Three answer-and-close rounds in each direction, then a bulk echo to prove the connection
  // survived them.
  for (auto conn : {std::static_pointer_cast<QuicConn>(c), s}) {
    SCOPED_TRACE(conn->outbound() ? "asked by the dialler" : "asked by the listener");
    for (int round = 0; round < 3; round++) {
      auto got = run(conn->executor(), [&]() -> Task<Result<Bytes>> {
        auto st = co_await conn->open_stream();
        if (!st) co_return st.error();
        auto q = *st;
        if (auto e = co_await q->write(base::as_bytes("a"))) co_return e;
        Bytes buf(answer.size());
        // Reads exactly the answer's length and does not wait for the FIN before closing.
        if (auto e = co_await read_full(*q, buf)) co_return e;
        q->close();
        co_return buf;
      }());
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == answer);
    }
    // Another stream on the same connection still works.
    auto echoed = run(conn->executor(), [&]() -> Task<Result<Bytes>> {
      auto st = co_await conn->open_stream();
      if (!st) co_return st.error();
      // The mode byte selects echo; echo_round then sends the payload after it.
      if (auto e = co_await (*st)->write(base::as_bytes("e"))) co_return e;
      co_return co_await echo_round(*st, data);
    }());
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_TRUE(*echoed == data);
    // is_closed is read on the connection's strand, as every QuicConn method must be.
    EXPECT_FALSE(run(conn->executor(), [&]() -> Task<bool> { co_return conn->is_closed(); }()));
  }
}

// Pending operations end with errConnReset when the peer closes the connection and with errClosed
// when we close it ourselves.
TEST_F(QuicTest, CloseFailsPendingOperations) {
  auto a = endpoint(key_a_), b = endpoint(key_b_);
  listen_echo(b);
  auto c = dial(a, b, id_b());
  ASSERT_TRUE(c);
  std::promise<Error> closed;
  start(c, nullptr, [&](Error e) { closed.set_value(e); });
  auto s = wait_accepted();
  ASSERT_TRUE(s);

  // Pending reads on A's side; then B closes the connection.
  auto st = run(c->executor(), c->open_stream());
  ASSERT_TRUE(st);
  // The read loop ends only on an error. The "ping" makes the stream known to b's echo, whose
  // reply is read and the loop then waits again.
  auto reading = asio::co_spawn(
      c->executor(),
      [st = *st]() -> Task<Error> {
        uint8_t buf[16];
        if (auto e = co_await st->write(base::as_bytes("ping"))) co_return e;
        for (;;) {
          auto r = co_await st->read_some(buf);
          if (!r) co_return r.error();
        }
      },
      asio::use_future);
  // The connection is closed from the listener's side, so A learns of it only from the peer.
  run(s->executor(), [&]() -> Task<void> {
    s->close();
    co_return;
  }());
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  Error e = reading.get();
  EXPECT_TRUE(is(e, errConnReset)) << e.message();
  auto cf = closed.get_future();
  ASSERT_EQ(cf.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(is(cf.get(), errConnReset));
  EXPECT_TRUE(run(c->executor(), [&]() -> Task<bool> { co_return c->is_closed(); }()));
  // Opening a stream after the peer's close fails with the same error as the pending read did.
  EXPECT_TRUE(is(run(c->executor(), c->open_stream()).error(), errConnReset));

  // A local close fails our own pending read with errClosed.
  auto c2 = dial(a, b, id_b());
  ASSERT_TRUE(c2);
  start(c2);
  auto st2 = run(c2->executor(), c2->open_stream());
  ASSERT_TRUE(st2);
  // Nothing is ever written on this stream, so the read can end only when the connection closes.
  auto reading2 = asio::co_spawn(
      c2->executor(),
      [st = *st2]() -> Task<Error> {
        uint8_t buf[16];
        auto r = co_await st->read_some(buf);
        co_return r ? Error::make("read succeeded") : r.error();
      },
      asio::use_future);
  run(c2->executor(), [&]() -> Task<void> {
    // A local close on the dialler's strand; the pending read must report errClosed, not
    // errConnReset.
    c2->close();
    co_return;
  }());
  ASSERT_EQ(reading2.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(is(reading2.get(), errClosed));
}

// A small write on a new stream while bulk streams keep the connection busy
// arrives after little more of their data than was already on its way: the
// streams with data take turns at every packet.
TEST_F(QuicTest, SmallWriteLeavesPromptlyBesideBulkStreams) {
  // The test runs with one bulk stream and with three. B's connection window is pinned at 1 MiB,
  // so at most that much can be unread or in flight when the small write is issued.
  constexpr uint64_t kMiB = 1024 * 1024;
  // What B has read, per stream and in all (the sink runs on B's strand, the
  // test reads it from others).
  struct Sink {
    std::mutex mu;
    // first_at records the running total at the moment a stream's first bytes arrived; bytes holds
    // each stream's count.
    std::map<int64_t, uint64_t> bytes, first_at;
    uint64_t total = 0;
  };
  for (int bulk : {1, 3}) {
    SCOPED_TRACE(fmt::format("{} bulk streams", bulk));
    auto sink = std::make_shared<Sink>();
    auto serve = [sink](std::shared_ptr<MuxedStream> s) {
      asio::co_spawn(
          s->executor(),
          [](std::shared_ptr<MuxedStream> s, std::shared_ptr<Sink> sink) -> Task<void> {
            auto id = std::dynamic_pointer_cast<QuicStream>(s)->id();
            std::vector<uint8_t> buf(256 * 1024);
            for (;;) {
              auto r = co_await s->read_some(buf);
              if (!r) co_return;
              std::lock_guard lk(sink->mu);
              // try_emplace keeps the total seen at the first read only; later reads leave it
              // unchanged.
              sink->first_at.try_emplace(id, sink->total);
              sink->bytes[id] += *r;
              sink->total += *r;
            }
          }(s, sink),
          asio::detached);
    };
    // B's connection window bounds what is in flight or unread at any time.
    Config small_window;
    // Setting max_conn_window equal to conn_window keeps the window from growing, which holds the
    // bound fixed.
    small_window.conn_window = small_window.max_conn_window = kMiB;
    auto a = endpoint(key_a_), b = endpoint(key_b_, small_window);
    b->listen([serve](std::shared_ptr<QuicConn> c) { c->start(serve, nullptr); });
    auto c = dial(a, b, id_b());
    ASSERT_TRUE(c);
    start(c);
    auto received = [&] {
      std::lock_guard lk(sink->mu);
      return sink->total;
    };

    // Bulk streams write until told to stop (or 64 MiB each, which bounds the
    // test whatever happens).
    std::atomic<bool> stop{false};
    const Bytes chunk = pattern(kMiB, 5);
    std::vector<std::future<void>> writers;
    for (int i = 0; i < bulk; i++) {
      writers.push_back(asio::co_spawn(
          c->executor(),
          [&]() -> Task<void> {
            auto st = co_await c->open_stream();
            CO_ASSERT_OK(st);
            // Stops at 64 chunks of 1 MiB even if stop is never set, and on the first failed
            // write.
            for (uint64_t sent = 0; sent < 64 * kMiB && !stop; sent += chunk.size())
              if (co_await (*st)->write(chunk)) break;
            (*st)->reset();
          },
          asio::use_future));
    }
    auto bulk_ended = [&] {
      for (auto& w : writers)
        if (w.wait_for(0s) != std::future_status::ready) return false;
      return true;
    };
    while (received() < 4 * kMiB && !bulk_ended()) std::this_thread::sleep_for(1ms);

    uint64_t mark = 0;
    std::shared_ptr<MuxedStream> small;  // kept: dropping it would reset it
    auto small_id = run(c->executor(), [&]() -> Task<int64_t> {
      auto st = co_await c->open_stream();
      if (!st) co_return -1;
      small = *st;
      // mark is taken on the connection's strand just before the small write, so waited counts
      // only bulk bytes B received after it.
      mark = received();
      if (co_await small->write(pattern(20, 1))) co_return -1;
      co_return std::dynamic_pointer_cast<QuicStream>(small)->id();
    }());
    bool arrived = false;
    uint64_t waited = 0;
    // Polls once per millisecond until all 20 bytes are in. Once the bulk writers have ended, one
    // more pass is made, and a small write still missing then counts as not arrived.
    for (bool last = false; small_id >= 0 && !arrived && !last;) {
      last = bulk_ended();  // after the bulk data, one more look
      std::this_thread::sleep_for(1ms);
      std::lock_guard lk(sink->mu);
      arrived = sink->bytes[small_id] == 20;
      // If the small write never arrived, waited is the bulk total after mark, which the failure
      // message reports.
      waited = (arrived ? sink->first_at[small_id] : sink->total) - mark;
    }
    stop = true;
    for (auto& w : writers) w.wait();
    EXPECT_GE(small_id, 0);
    EXPECT_TRUE(arrived) << "bulk bytes received meanwhile: " << waited;
    // At most what was on its way (B's connection window) and a packet of
    // each bulk stream.
    EXPECT_LE(waited, small_window.max_conn_window + 16 * 1024) << "bulk bytes received before the small write";
    run(c->executor(), [&]() -> Task<void> {
      // The small stream is released on the connection's strand, because dropping its last
      // reference resets it and touches connection state.
      small.reset();
      c->close();
      co_return;
    }());
  }
}

// With max_inbound_streams = 1 on b, a second open_stream must wait for the first stream, not
// fail.
TEST_F(QuicTest, StreamLimitMakesOpenWait) {
  Config one;
  one.max_inbound_streams = 1;
  auto a = endpoint(key_a_), b = endpoint(key_b_, one);
  listen_echo(b);
  auto c = dial(a, b, id_b());
  ASSERT_TRUE(c);
  start(c);
  // The second stream opens only once the first is done at both ends; until
  // then open_stream waits instead of failing.
  auto both = run(c->executor(), [&]() -> Task<Result<Bytes>> {
    auto s1 = co_await c->open_stream();
    if (!s1) co_return s1.error();
    // The second open is started as its own coroutine on the connection's executor and is awaited
    // only after the first echo round has finished.
    auto second = asio::co_spawn(c->executor(), c->open_stream(), asio::use_awaitable);
    auto r1 = co_await echo_round(*s1, pattern(1000, 1));
    if (!r1) co_return r1.error();
    auto s2 = co_await std::move(second);
    if (!s2) co_return s2.error();
    co_return co_await echo_round(*s2, pattern(1000, 2));
  }());
  ASSERT_TRUE(both) << both.error().message();
  // Only the second stream's echo is returned, which shows the waiting open completed and its
  // stream carried data.
  EXPECT_TRUE(*both == pattern(1000, 2));
}

// Packets without a connection: an unknown version gets a Version
// Negotiation listing v1; a short-header packet for an unknown id gets a
// stateless reset, shorter than what it answers.
TEST_F(QuicTest, AnswersPacketsWithoutConnection) {
  // listen() is called so that the endpoint is active; the connections it would accept are
  // ignored.
  auto b = endpoint(key_b_);
  b->listen([](std::shared_ptr<QuicConn>) {});
  udp::socket raw(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Sends one datagram from a raw socket and polls non-blocking for a reply for up to 10 seconds.
  // An empty result means no reply, which the size checks then reject.
  auto exchange = [&](const Bytes& pkt) {
    raw.send_to(asio::buffer(pkt), b->local_endpoint());
    raw.non_blocking(true);
    Bytes reply(2048);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
      boost::system::error_code ec;
      size_t n = raw.receive(asio::buffer(reply), 0, ec);
      if (!ec) {
        reply.resize(n);
        return reply;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Bytes{};
  };

  // The probe is padded with zeros to 1200 bytes after the fixed header bytes.
  Bytes vn_probe(1200, 0);
  const uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  std::copy(std::begin(head), std::end(head), vn_probe.begin());
  Bytes vn = exchange(vn_probe);
  // The reply must have at least 27 bytes, and its top bit must be set.
  ASSERT_GE(vn.size(), 7u + 16u + 4u);
  EXPECT_TRUE(vn[0] & 0x80);
  EXPECT_EQ(Bytes(vn.begin() + 1, vn.begin() + 5), Bytes(4, 0));                   // version 0
  EXPECT_EQ(Bytes(vn.begin() + 5, vn.begin() + 14), Bytes(head + 14, head + 23));  // our source id
  bool lists_v1 = false;
  // Scans 4-byte entries from offset 23 for 00 00 00 01.
  for (size_t off = 5 + 9 + 9; off + 4 <= vn.size(); off += 4)
    lists_v1 |= Bytes(vn.begin() + off, vn.begin() + off + 4) == Bytes{0, 0, 0, 1};
  EXPECT_TRUE(lists_v1);

  // A 60-byte packet whose first byte is overwritten; the reply must be shorter than it.
  Bytes short_pkt = pattern(60, 3);
  short_pkt[0] = 0x41;
  Bytes reset = exchange(short_pkt);
  ASSERT_GE(reset.size(), 21u);
  EXPECT_LT(reset.size(), short_pkt.size());
  // The reply's two top bits must be 01.
  EXPECT_EQ(reset[0] & 0xc0, 0x40);
}

// Closing b ends the dialler's connection with errConnReset, and b's port no longer completes
// handshakes.
TEST_F(QuicTest, EndpointCloseEndsConnections) {
  auto a = endpoint(key_a_), b = endpoint(key_b_);
  listen_echo(b);
  auto c = dial(a, b, id_b());
  ASSERT_TRUE(c);
  std::promise<Error> closed;
  start(c, nullptr, [&](Error e) { closed.set_value(e); });
  ASSERT_TRUE(wait_accepted());
  b->close();
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(is(f.get(), errConnReset));
  EXPECT_TRUE(b->is_closed());
  // The 300 ms context bounds this dial, which can fail only through that context or a refusal.
  auto r = run(a->dial(b->local_endpoint(), id_b(), base::with_timeout(base::Context::background(), 300ms).first));
  EXPECT_FALSE(r);
}

// With keep-alives off on both sides nothing is sent on an idle connection,
// and each side's connection timer ends it: streams then fail with errConnReset
// and on_closed reports the idle timeout.
TEST_F(QuicTest, QuietConnectionEndsAtIdleTimeout) {
  Config quiet;
  quiet.idle_timeout = 1000ms;
  // keep_alive 0 disables pings, so after the echo nothing is sent and both idle timers run out
  // after 1000 ms.
  quiet.keep_alive = 0ms;
  auto a = endpoint(key_a_, quiet), b = endpoint(key_b_, quiet);
  listen_echo(b);
  auto c = dial(a, b, id_b());
  ASSERT_TRUE(c);
  std::promise<Error> closed;
  start(c, nullptr, [&](Error e) { closed.set_value(e); });
  auto s = wait_accepted();
  ASSERT_TRUE(s);
  // Some traffic first, so that the connection's timer has had other work.
  const Bytes data = pattern(256 * 1024, 3);
  auto got = run(c->executor(), [&]() -> Task<Result<Bytes>> {
    auto st = co_await c->open_stream();
    if (!st) co_return st.error();
    co_return co_await echo_round(*st, data);
  }());
  ASSERT_TRUE(got) << got.error().message();
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(is(f.get(), errIdleTimeout));
  // On the dialler, open_stream after the idle close reports errConnReset even though on_closed
  // got errIdleTimeout.
  auto st = run(c->executor(), [&]() -> Task<Result<std::shared_ptr<MuxedStream>>> { co_return co_await c->open_stream(); }());
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errConnReset)) << st.error().message();
  // The listener's side closes on its own timer; it is polled every 10 ms for up to 60 seconds.
  for (int i = 0; i < 6000 && !run(s->executor(), [&]() -> Task<bool> { co_return s->is_closed(); }()); i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(run(s->executor(), [&]() -> Task<bool> { co_return s->is_closed(); }()));
}

}  // namespace
}  // namespace p2p::quic
