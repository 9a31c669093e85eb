/*
 * Tests the yamux session in three setups: two sessions joined by an in-memory stream pair
 * (YamuxTest), one server session whose peer is the test writing and reading raw frames
 * (YamuxWireTest), and one client session over a paced pipe against a hand-played peer that grants
 * window at once (YamuxSharingTest). Each fixture's start() builds the sessions and installs their
 * inbound-stream and on_closed callbacks. run() or run_until() then drives the single io_context
 * until the body ends or a wall-clock limit passes, and afterwards closes the sessions and drains
 * leftover work. Bodies are coroutines that spawn helpers on the same io_context and poll shared
 * flags with short sleeps, so everything runs on the connection's executor as the session
 * requires.
 */
#include "p2p/yamux/yamux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <exception>
#include <map>

#include "p2p/core/errors.h"
#include "p2p/core/memstream.h"
#include "p2p/core/signal.h"

namespace p2p::yamux {
namespace {

using base::Bytes;
using base::Error;
using namespace std::chrono_literals;

// A failed check inside a coroutine: report it and leave the coroutine.
#define CO_ASSERT_TRUE(cond)                      \
  do {                                            \
    if (!(cond)) {                                \
      ADD_FAILURE() << "failed: " #cond;          \
      co_return;                                  \
    }                                             \
  } while (0)
// On failure res is evaluated a second time to build the message, so pass a named result rather
// than an expression with side effects.
#define CO_ASSERT_OK(res)                                    \
  do {                                                       \
    if (!(res)) {                                            \
      ADD_FAILURE() << #res " failed: " << (res).error().message();    \
      co_return;                                             \
    }                                                        \
  } while (0)

// Deterministic test data: the cast keeps the low 8 bits, i * 131 runs through all 256 byte values
// every 256 bytes, and (i >> 11) shifts that cycle by one every 2 KiB, so a block delivered at the
// wrong offset shows up. With seed 5: byte 0 is 5, byte 1 is 136, byte 2048 is 0 + 1 + 5 = 6, not
// 5.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + (i >> 11) + seed);
  return b;
}

// Reads until the stream fails; errEOF (the peer's FIN) counts as success and returns everything
// read, possibly nothing, while any other error discards the bytes and is returned instead.
Task<base::Result<Bytes>> read_all(ByteStream& s) {
  Bytes out;
  uint8_t buf[64 * 1024];
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r) {
      if (is(r.error(), errEOF)) co_return out;
      co_return r.error();
    }
    out.insert(out.end(), buf, buf + *r);
  }
}

// Sends back everything it reads, then closes its write side after EOF.
Task<void> echo(std::shared_ptr<MuxedStream> s) {
  // Any failed read, EOF or a reset alike, ends the loop and is followed by close_write; a failed
  // write returns at once without closing the write side.
  uint8_t buf[32 * 1024];
  for (;;) {
    auto r = co_await s->read_some(buf);
    if (!r) break;
    if (auto e = co_await s->write({buf, *r})) co_return;
  }
  (void)co_await s->close_write();
}

// The timer uses the calling coroutine's own executor, so the sleeper resumes on the io_context
// the sessions run on.
Task<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Lets other work run before each read completes, as a socket does, so the
// application's reads interleave with the session's.
class YieldingStream final : public ByteStream {
 public:
  explicit YieldingStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  Executor executor() const override { return inner_->executor(); }
  Task<base::Result<size_t>> read_some(base::MutBytesView buf) override {
    // The post sends every read through the executor's queue at least once, even when the inner
    // stream already holds data.
    co_await asio::post(inner_->executor(), asio::use_awaitable);
    co_return co_await inner_->read_some(buf);
  }
  Task<Error> write(base::BytesView buf) override { return inner_->write(buf); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
};

// Returns from a write before the bytes are down, as a Noise channel does with
// a large write: they follow in the background, a few turns of the executor
// later; flush() waits for them. Bytes still on their way when the stream is
// closed are lost.
class WriteBehindStream final : public ByteStream {
 public:
  // sig_ wakes writers and flushers when the single background send finishes.
  explicit WriteBehindStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)), sig_(inner_->executor()) {}
  Executor executor() const override { return inner_->executor(); }
  Task<base::Result<size_t>> read_some(base::MutBytesView buf) override { return inner_->read_some(buf); }
  // Only one send is in flight: a second write waits for the previous one. The bytes are copied
  // into send_later, so the caller may reuse buf as soon as this returns with success.
  Task<Error> write(base::BytesView buf) override {
    while (pending_) co_await sig_.wait();
    // After close() a write fails with errClosed instead of starting another background send.
    if (closed_) co_return errClosed;
    pending_ = true;
    asio::co_spawn(inner_->executor(), send_later(this, Bytes(buf.begin(), buf.end())), asio::detached);
    co_return Error();
  }
  // Returns once no background send is pending; bytes written before close() reach the inner
  // stream only if someone waits here first, because send_later drops them once closed_ is set.
  Task<Error> flush() override {
    while (pending_) co_await sig_.wait();
    co_return Error();
  }
  void close() override {
    closed_ = true;
    inner_->close();
  }

 private:
  static Task<void> send_later(WriteBehindStream* self, Bytes data) {
    // Three executor turns pass before the inner write, long enough for the caller to go on, for
    // example to close the stream, while the bytes are still on their way.
    for (int i = 0; i < 3; i++) co_await asio::post(self->inner_->executor(), asio::use_awaitable);
    if (!self->closed_) (void)co_await self->inner_->write(data);
    // pending_ is cleared whether or not the bytes were written, so waiters in write() and flush()
    // always wake.
    self->pending_ = false;
    self->sig_.notify();
  }

  std::unique_ptr<ByteStream> inner_;
  Signal sig_;
  bool pending_ = false, closed_ = false;
};

class YamuxTest : public ::testing::Test {
 protected:
  // One end of the session pair. Inbound streams go to inbox unless serve_echo is set; closed
  // counts on_closed calls, so a test can check the callback fired exactly once.
  struct Side {
    std::shared_ptr<Session> s;
    std::deque<std::shared_ptr<MuxedStream>> inbox;
    std::unique_ptr<Signal> arrived;
    int closed = 0;
    Error close_err;
    bool serve_echo = false;  // run echo() on every inbound stream

    // Loops because a notify does not promise a stream is still there when this coroutine resumes.
    Task<std::shared_ptr<MuxedStream>> accept() {
      while (inbox.empty()) co_await arrived->wait();
      auto st = inbox.front();
      inbox.pop_front();
      co_return st;
    }
  };

  // a_ is the client (odd stream ids) and b_ the server. With client_writes_behind the client's
  // connection is WriteBehindStream over YieldingStream over the memory stream.
  void start(Config client_cfg = {}, Config server_cfg = {}, bool client_writes_behind = false) {
    auto [x, y] = mem_stream_pair(io_.get_executor());
    std::unique_ptr<ByteStream> client_conn = std::make_unique<YieldingStream>(std::move(x));
    if (client_writes_behind) client_conn = std::make_unique<WriteBehindStream>(std::move(client_conn));
    a_.s = Session::make(std::move(client_conn), true, std::move(client_cfg));
    b_.s = Session::make(std::make_unique<YieldingStream>(std::move(y)), false, std::move(server_cfg));
    for (Side* side : {&a_, &b_}) {
      // Created before the session starts, so the inbound callback always has a signal to notify.
      side->arrived = std::make_unique<Signal>(io_.get_executor());
      side->s->start(
          [this, side](std::shared_ptr<MuxedStream> st) {
            // serve_echo is read when each stream arrives, so a test may set it after start() as
            // long as that happens before any stream opens.
            if (side->serve_echo) {
              asio::co_spawn(io_, echo(std::move(st)), asio::detached);
              return;
            }
            side->inbox.push_back(std::move(st));
            side->arrived->notify();
          },
          [side](Error e) {
            side->closed++;
            side->close_err = e;
          });
    }
  }

  // Runs body to its end, then closes both sessions and lets everything finish.
  void run(std::function<Task<void>()> body) {
    bool done = false;
    asio::co_spawn(
        io_, [&]() -> Task<void> { co_await body(); done = true; },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!done && std::chrono::steady_clock::now() < give_up) io_.run_one_for(1s);
    EXPECT_TRUE(done) << "test body did not finish";
    // Closing both sessions fails the operations of detached helpers still waiting on streams, so
    // they can finish; restart() is needed because the context may have stopped when it ran out of
    // work.
    a_.s->close();
    b_.s->close();
    io_.restart();
    io_.run_for(10s);
  }

  asio::io_context io_;
  Side a_, b_;  // a_ is the client
};

TEST_F(YamuxTest, ConcurrentStreamsBothDirectionsEcho) {
  start();
  // Each side echoes every stream the other opens.
  a_.serve_echo = b_.serve_echo = true;
  constexpr int kStreams = 20;
  // 300 KiB is more than the 256 KiB initial window, so each direction needs at least one window
  // update before its data is through.
  constexpr size_t kSize = 300 * 1024;  // more than one window each way
  int finished = 0;
  auto one = [&](std::shared_ptr<Session> s, uint8_t seed, bool odd) -> Task<void> {
    auto st = co_await s->open_stream();
    CO_ASSERT_OK(st);
    // The cast to the yamux Stream gives access to id(); a null result means the session handed
    // out some other stream type.
    auto ys = std::dynamic_pointer_cast<Stream>(*st);
    CO_ASSERT_TRUE(ys);
    // Client sessions open odd ids and server sessions even ones.
    EXPECT_EQ(ys->id() % 2 == 1, odd);
    Bytes data = pattern(kSize, seed);
    base::Result<Bytes> back;
    bool read_done = false;
    // Read concurrently: the echo can't finish before we drain it.
    asio::co_spawn(
        io_,
        [&]() -> Task<void> {
          back = co_await read_all(**st);
          read_done = true;
        },
        asio::detached);
    // The FIN after the data lets echo see EOF and send its own FIN, which ends read_all on this
    // side.
    EXPECT_FALSE(co_await (*st)->write(data));
    EXPECT_FALSE(co_await (*st)->close_write());
    while (!read_done) co_await sleep(1ms);
    CO_ASSERT_OK(back);
    EXPECT_TRUE(*back == data) << "stream " << ys->id();
    finished++;
  };
  run([&]() -> Task<void> {
    for (int i = 0; i < kStreams; i++) {
      // i % 4 == 3 holds for i = 3, 7, 11, 15, 19, so 5 of the 20 streams are opened by the
      // server.
      bool from_client = i % 4 != 3;  // most from the client, some from the server
      asio::co_spawn(io_, one(from_client ? a_.s : b_.s, static_cast<uint8_t>(i), from_client), asio::detached);
    }
    while (finished < kStreams) co_await sleep(2ms);
    // Both halves closed on both sides: every stream is gone.
    while (a_.s->num_streams() + b_.s->num_streams() > 0) co_await sleep(1ms);
  });
  EXPECT_EQ(finished, kStreams);
}

// Closing the session right after a stream's last write: what the connection
// took but has not sent yet still arrives before it is closed.
TEST_F(YamuxTest, CloseFlushesAConnectionThatWritesBehind) {
  start({}, {}, /*client_writes_behind=*/true);
  // 200 KiB fits in the 256 KiB initial window, so the write never waits for a window update and
  // is all queued before close().
  constexpr size_t kTotal = 200 * 1024;  // within the initial window
  Bytes data = pattern(kTotal, 5);
  base::Result<Bytes> got = Bytes{};
  run([&]() -> Task<void> {
    auto st = co_await a_.s->open_stream();
    CO_ASSERT_OK(st);
    EXPECT_FALSE(co_await (*st)->write(data));
    EXPECT_FALSE(co_await (*st)->close_write());
    // Called right after the FIN while WriteBehindStream may still be holding the bytes; the test
    // passes only if they still arrive.
    a_.s->close();
    auto in = co_await b_.accept();
    got = co_await read_all(*in);
  });
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), kTotal);
  EXPECT_TRUE(*got == data);
}

TEST_F(YamuxTest, BulkTransferGrowsTheWindow) {
  // A clock that stands still makes every window update look fast, so the
  // window doubles at each one once the first ping has answered.
  Config cfg;
  // Every reading of this clock is the same instant, so every measured interval is zero.
  cfg.clock = [] { return base::SteadyTime{}; };
  start(cfg, cfg);
  constexpr size_t kTotal = 32 * 1024 * 1024;
  run([&]() -> Task<void> {
    // Window growth starts once the first ping has answered, as the comment above says, so the
    // ping comes before any data.
    auto rtt = co_await a_.s->ping();
    CO_ASSERT_OK(rtt);
    auto st = co_await a_.s->open_stream();
    CO_ASSERT_OK(st);
    asio::co_spawn(
        io_,
        [&, s = *st]() -> Task<void> {
          Bytes chunk = pattern(1024 * 1024, 0);
          for (size_t sent = 0; sent < kTotal; sent += chunk.size())
            if (auto e = co_await s->write(chunk)) {
              ADD_FAILURE() << e.message();
              co_return;
            }
          EXPECT_FALSE(co_await s->close_write());
        },
        asio::detached);
    auto in = co_await b_.accept();
    auto got = co_await read_all(*in);
    CO_ASSERT_OK(got);
    CO_ASSERT_TRUE(got->size() == kTotal);
    Bytes chunk = pattern(1024 * 1024, 0);
    for (size_t off = 0; off < kTotal; off += chunk.size())
      CO_ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), got->begin() + off));
    auto ys = std::dynamic_pointer_cast<Stream>(in);
    // The receiver's window must have grown beyond 256 KiB but not past the default max_window of
    // 16 MiB.
    EXPECT_GT(ys->receive_window(), kInitialWindow);
    EXPECT_LE(ys->receive_window(), 16u * 1024 * 1024);
  });
}

TEST_F(YamuxTest, HalfCloseKeepsTheOtherDirection) {
  start();
  run([&]() -> Task<void> {
    auto st = co_await a_.s->open_stream();
    CO_ASSERT_OK(st);
    auto s = *st;
    EXPECT_FALSE(co_await s->write(base::as_bytes("question")));
    EXPECT_FALSE(co_await s->close_write());
    // After close_write further writes fail with errClosed, while reads stay possible.
    EXPECT_TRUE(is(co_await s->write(base::as_bytes("more")), errClosed));

    auto in = co_await b_.accept();
    auto q = co_await read_all(*in);
    CO_ASSERT_OK(q);
    EXPECT_EQ(base::as_text(*q), "question");
    EXPECT_FALSE(co_await in->write(base::as_bytes("answer")));
    // The stream still counts on the client while only one half is closed.
    EXPECT_EQ(a_.s->num_streams(), 1u);
    EXPECT_FALSE(co_await in->close_write());

    auto ans = co_await read_all(*s);
    CO_ASSERT_OK(ans);
    EXPECT_EQ(base::as_text(*ans), "answer");
    // With both halves closed both sessions have dropped the stream, although s and in still hold
    // it, so num_streams counts streams that are not closed both ways, not references to them.
    EXPECT_EQ(a_.s->num_streams(), 0u);
    EXPECT_EQ(b_.s->num_streams(), 0u);
  });
}

TEST_F(YamuxTest, ResetFailsBothEnds) {
  start();
  run([&]() -> Task<void> {
    auto st = co_await a_.s->open_stream();
    CO_ASSERT_OK(st);
    auto s = *st;
    EXPECT_FALSE(co_await s->write(base::as_bytes("x")));
    auto in = co_await b_.accept();
    uint8_t buf[16];
    auto r = co_await in->read_some(buf);
    CO_ASSERT_OK(r);
    base::Result<size_t> pending;
    bool failed = false;
    asio::co_spawn(
        io_,
        [&]() -> Task<void> {
          pending = co_await in->read_some(buf);
          failed = true;
        },
        asio::detached);
    // The pause lets the spawned read start waiting before the reset arrives, so the reset must
    // wake an operation that is already pending.
    co_await sleep(1ms);
    s->reset();
    // After a local reset our own read and write fail at once with errStreamReset.
    EXPECT_TRUE(is((co_await s->read_some(buf)).error(), errStreamReset));
    EXPECT_TRUE(is(co_await s->write(base::as_bytes("y")), errStreamReset));
    while (!failed) co_await sleep(1ms);
    EXPECT_TRUE(is(pending.error(), errStreamReset)) << pending.error().message();
    EXPECT_TRUE(is(co_await in->write(base::as_bytes("z")), errStreamReset));
    EXPECT_EQ(a_.s->num_streams(), 0u);
    EXPECT_EQ(b_.s->num_streams(), 0u);

    // A reset after the FIN leaves what was sent readable.
    auto st2 = co_await a_.s->open_stream();
    CO_ASSERT_OK(st2);
    auto s2 = std::move(*st2);
    EXPECT_FALSE(co_await s2->write(base::as_bytes("bye")));
    EXPECT_FALSE(co_await s2->close_write());
    s2 = nullptr;  // dropping the last reference resets the stream
    auto in2 = co_await b_.accept();
    while (b_.s->num_streams() > 0) co_await sleep(1ms);
    auto bye = co_await read_all(*in2);
    CO_ASSERT_OK(bye);
    EXPECT_EQ(base::as_text(*bye), "bye");
  });
}

TEST_F(YamuxTest, ReadDeadline) {
  start();
  run([&]() -> Task<void> {
    auto st = co_await a_.s->open_stream();
    CO_ASSERT_OK(st);
    auto s = *st;
    uint8_t buf[16];
    // In the past: the next read fails at once.
    s->set_read_deadline(std::chrono::steady_clock::now() - 1s);
    // A deadline already in the past fails the read at once, without waiting.
    EXPECT_TRUE(is((co_await s->read_some(buf)).error(), errDeadline));
    // Reaching it while the read waits.
    s->set_read_deadline(std::chrono::steady_clock::now() + 20ms);
    // This read waits about 20 ms, then fails when the deadline passes.
    EXPECT_TRUE(is((co_await s->read_some(buf)).error(), errDeadline));
    // Moved into the past by someone else while the read waits.
    s->set_read_deadline(base::SteadyTime::max());
    asio::co_spawn(
        io_,
        [&]() -> Task<void> {
          co_await sleep(1ms);
          // Moving the deadline from another coroutine must wake the read that is already waiting.
          s->set_read_deadline(std::chrono::steady_clock::now());
        },
        asio::detached);
    EXPECT_TRUE(is((co_await s->read_some(buf)).error(), errDeadline));
    // The stream still works once the deadline is lifted.
    s->set_read_deadline(base::SteadyTime::max());
    // Data from the server reaching a read with no deadline shows the three failures left the
    // stream usable.
    auto in = co_await b_.accept();
    EXPECT_FALSE(co_await in->write(base::as_bytes("late")));
    auto r = co_await s->read_some(buf);
    CO_ASSERT_OK(r);
    EXPECT_EQ(base::as_text({buf, *r}), "late");
  });
}

TEST_F(YamuxTest, StreamLimits) {
  Config client, server;
  client.max_outbound_streams = 4;
  server.max_inbound_streams = 2;
  start(client, server);
  run([&]() -> Task<void> {
    std::vector<std::shared_ptr<MuxedStream>> open;
    for (int i = 0; i < 4; i++) {
      auto st = co_await a_.s->open_stream();
      CO_ASSERT_OK(st);
      open.push_back(*st);
    }
    // A fifth open fails at once with errTooManyStreams because four of ours are already open,
    // before the server has answered any of them.
    EXPECT_TRUE(is((co_await a_.s->open_stream()).error(), errTooManyStreams));
    // The server takes two; the others are refused with RST.
    uint8_t buf[4];
    for (int i = 0; i < 4; i++) {
      if (i < 2) {
        // The first two streams are within the server's limit of two and are accepted, so their
        // writes succeed.
        EXPECT_FALSE(co_await open[i]->write(base::as_bytes("ok")));
        continue;
      }
      // Streams three and four are refused by the server, and the RST fails a pending read with
      // errStreamReset.
      auto r = co_await open[i]->read_some(buf);
      EXPECT_TRUE(is(r.error(), errStreamReset)) << i;
    }
    EXPECT_EQ(b_.s->num_streams(), 2u);
    EXPECT_EQ(a_.s->num_streams(), 2u);
    // A refused stream frees its slot.
    auto again = co_await a_.s->open_stream();
    EXPECT_TRUE(again.ok());
  });
}

TEST_F(YamuxTest, PingAndGoAway) {
  start();
  a_.serve_echo = b_.serve_echo = true;
  run([&]() -> Task<void> {
    // rtt() is empty until a ping has been answered.
    EXPECT_FALSE(a_.s->rtt());
    auto r = co_await a_.s->ping();
    CO_ASSERT_OK(r);
    EXPECT_TRUE(a_.s->rtt());

    auto st = co_await a_.s->open_stream();
    CO_ASSERT_OK(st);
    auto s = *st;
    uint8_t buf[8];
    EXPECT_FALSE(co_await s->write(base::as_bytes("still ")));
    // Reading the six echoed bytes proves the echo is running on the server before the GoAway is
    // sent.
    CO_ASSERT_TRUE((co_await read_full(*s, {buf, 6})).ok());  // the echo has it
    b_.s->go_away();
    // go_away() blocks our own new streams too, with errLocalGoAway.
    EXPECT_TRUE(is((co_await b_.s->open_stream()).error(), errLocalGoAway));
    // Frames arrive in order, so once the pong is back the client has handled the GoAway sent
    // before it.
    auto r2 = co_await a_.s->ping();  // the GoAway arrives before the pong
    CO_ASSERT_OK(r2);
    EXPECT_TRUE(is((co_await a_.s->open_stream()).error(), errRemoteGoAway));
    // The stream opened before carries on.
    EXPECT_FALSE(co_await s->write(base::as_bytes("here")));
    EXPECT_FALSE(co_await s->close_write());
    auto back = co_await read_all(*s);
    CO_ASSERT_OK(back);
    // Only "here" is left to read, because the six bytes of "still " were read above.
    EXPECT_EQ(base::as_text(*back), "here");
    EXPECT_FALSE(a_.s->is_closed());
    EXPECT_FALSE(b_.s->is_closed());
  });
}

TEST_F(YamuxTest, CloseFailsPendingOperationsAndFlushesQueuedData) {
  start();
  run([&]() -> Task<void> {
    auto s1 = co_await a_.s->open_stream();
    auto s2 = co_await a_.s->open_stream();
    CO_ASSERT_OK(s1);
    CO_ASSERT_OK(s2);
    // This data and its FIN are only queued when close() is called below; the test checks they are
    // still sent.
    EXPECT_FALSE(co_await (*s2)->write(base::as_bytes("last words")));
    EXPECT_FALSE(co_await (*s2)->close_write());
    auto in1 = co_await b_.accept();
    auto in2 = co_await b_.accept();

    int done = 0;
    Error local, remote;
    uint8_t b1[8], b2[8];
    asio::co_spawn(
        io_,
        [&]() -> Task<void> {
          local = (co_await (*s1)->read_some(b1)).error();
          done++;
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> Task<void> {
          remote = (co_await in1->read_some(b2)).error();
          done++;
        },
        asio::detached);
    // The pause lets both reads start waiting before the close.
    co_await sleep(1ms);
    a_.s->close();
    EXPECT_TRUE(a_.s->is_closed());
    while (done < 2) co_await sleep(1ms);
    // Our own close fails pending operations with errClosed, while the peer sees its connection
    // end and gets errConnReset.
    EXPECT_TRUE(is(local, errClosed)) << local.message();
    EXPECT_TRUE(is(remote, errConnReset)) << remote.message();
    EXPECT_TRUE(is((co_await a_.s->open_stream()).error(), errClosed));

    // What was queued before the close still arrived, FIN included.
    auto words = co_await read_all(*in2);
    CO_ASSERT_OK(words);
    EXPECT_EQ(base::as_text(*words), "last words");

    while (!b_.s->is_closed()) co_await sleep(1ms);
    EXPECT_EQ(a_.closed, 1);
    EXPECT_TRUE(is(a_.close_err, errClosed));
    EXPECT_EQ(b_.closed, 1);
    // For the server the cause is the clean end of the connection, errEOF.
    EXPECT_TRUE(is(b_.close_err, errEOF)) << b_.close_err.message();
  });
  // run() closed both sessions again after the body; the counts stay at one, so a second close
  // does not call on_closed again.
  EXPECT_EQ(a_.closed, 1);
  EXPECT_EQ(b_.closed, 1);
}

// ---- against a hand-driven peer ----

struct Frame {
  Header h;
  Bytes data;
};

// Any failed read, EOF included, ends the collection and returns the frames read so far. Only Data
// frames carry a payload; in the others the length field is a value, such as a window delta or
// ping token.
Task<std::vector<Frame>> read_frames_until_eof(ByteStream& s) {
  std::vector<Frame> out;
  for (;;) {
    HeaderBytes hb;
    if (co_await read_full(s, hb)) co_return out;
    auto h = decode_header(hb);
    if (!h) {
      ADD_FAILURE() << h.error().message();
      co_return out;
    }
    Frame f{*h, {}};
    if (h->type == FrameType::Data) {
      f.data.resize(h->length);
      if (co_await read_full(s, f.data)) co_return out;
    }
    out.push_back(std::move(f));
  }
}

// The payload is filled with 'x' and the caller must set the header length to match: frame({Data,
// SYN|FIN, 1, 5}, 5) is a 12-byte header followed by "xxxxx".
Bytes frame(Header h, size_t payload = 0) {
  Bytes b(kHeaderSize + payload, 'x');
  encode_header(h, std::span<uint8_t, kHeaderSize>(b.data(), kHeaderSize));
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class YamuxWireTest : public ::testing::Test {
 protected:
  // A server session whose peer is the test, writing raw bytes.
  void start(Config cfg = {}) {
    auto [x, y] = mem_stream_pair(io_.get_executor());
    raw_ = std::move(y);
    // The session uses the memory stream directly, without YieldingStream, so the test's raw_ end
    // sees exactly what it writes.
    s_ = Session::make(std::move(x), false, std::move(cfg));
    s_->start([this](std::shared_ptr<MuxedStream> st) { inbound_.push_back(std::move(st)); },
              [this](Error e) {
                closed_++;
                close_err_ = e;
              });
  }
  void run_until(const std::function<bool()>& done) {
    io_.restart();
    auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < give_up)
      if (io_.run_one_for(1s) == 0 && io_.stopped()) io_.restart();
    EXPECT_TRUE(done()) << "gave up waiting";
  }
  // Writes input as the peer, then collects everything the session sends until
  // it closes the connection.
  std::vector<Frame> exchange(const Bytes& input, bool collect = true) {
    std::vector<Frame> got;
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> Task<void> {
          EXPECT_FALSE(co_await raw_->write(input));
          // With collect false this returns as soon as the input is written, leaving the
          // connection open.
          if (collect) got = co_await read_frames_until_eof(*raw_);
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    run_until([&] { return done; });
    return got;
  }
  void finish() {
    s_->close();
    // Dropping the inbound streams lets them release their session.
    inbound_.clear();
    io_.restart();
    io_.run_for(5s);
  }

  asio::io_context io_;
  std::unique_ptr<ByteStream> raw_;
  std::shared_ptr<Session> s_;
  std::vector<std::shared_ptr<MuxedStream>> inbound_;
  int closed_ = 0;
  Error close_err_;
};

TEST_F(YamuxWireTest, ProtocolViolationsEndWithGoAway) {
  using FT = FrameType;
  const Bytes syn1 = frame({FT::WindowUpdate, flag::kSyn, 1, 0});
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"data beyond the window", concat({syn1, frame({FT::Data, 0, 1, kInitialWindow + 1}, kInitialWindow + 1)})},
      {"bad version", Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"bad type", Bytes{0, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"our stream parity", frame({FT::WindowUpdate, flag::kSyn, 2, 0})},
      {"duplicate stream", concat({syn1, syn1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // closed_ is reset because each case starts a new session that counts into the same field.
    closed_ = 0;
    start();
    auto out = exchange(c.input);
    ASSERT_FALSE(out.empty());
    const Frame& last = out.back();
    EXPECT_EQ(last.h.type, FT::GoAway);
    // A GoAway carries its code in the length field.
    EXPECT_EQ(last.h.length, static_cast<uint32_t>(GoAwayCode::ProtocolError));
    EXPECT_EQ(closed_, 1);
    EXPECT_TRUE(is(close_err_, errProtocol)) << close_err_.message();
    finish();
  }
}

TEST_F(YamuxWireTest, AnswersPeerFramesOnTheWire) {
  Config cfg;
  cfg.max_inbound_streams = 1;
  // A 1 MiB initial window is more than 256 KiB, so the ACK for stream 1 grants the difference:
  // 1048576 - 262144 = 786432.
  cfg.initial_window = 1024 * 1024;
  start(cfg);
  using FT = FrameType;
  // Stream 1 opens with data and FIN in its first frame, stream 3 is over the
  // limit, a ping wants its answer; then the peer closes.
  auto input = concat({frame({FT::Data, flag::kSyn | flag::kFin, 1, 5}, 5), frame({FT::WindowUpdate, flag::kSyn, 3, 0}),
                       frame({FT::Ping, flag::kSyn, 0, 0xabcdef})});
  bool done = false;
  std::vector<Frame> out;
  asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        EXPECT_FALSE(co_await raw_->write(input));
        while (inbound_.empty()) co_await sleep(1ms);
        auto body = co_await read_all(*inbound_[0]);
        // The five payload bytes come from frame()'s 'x' filler.
        EXPECT_TRUE(body.ok() && base::as_text(*body) == "xxxxx");
        EXPECT_FALSE(co_await inbound_[0]->write(base::as_bytes("ok")));
        EXPECT_FALSE(co_await inbound_[0]->close_write());
        s_->close();
        out = co_await read_frames_until_eof(*raw_);
        done = true;
      },
      asio::detached);
  run_until([&] { return done; });

  auto find = [&](FT t, uint16_t flags, uint32_t id) -> const Frame* {
    for (const auto& f : out)
      if (f.h.type == t && f.h.flags == flags && f.h.stream_id == id) return &f;
    return nullptr;
  };
  const Frame* ack = find(FT::WindowUpdate, flag::kAck, 1);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->h.length, 1024u * 1024 - kInitialWindow);  // the larger window, granted with the ACK
  // Stream 3 is over max_inbound_streams = 1 and is refused with a window update carrying RST.
  EXPECT_TRUE(find(FT::WindowUpdate, flag::kRst, 3));
  const Frame* pong = find(FT::Ping, flag::kAck, 0);
  ASSERT_TRUE(pong);
  // The pong echoes the ping's token from the length field.
  EXPECT_EQ(pong->h.length, 0xabcdefu);
  // Keep-alive sends one ping at start even though nobody asked for a ping here.
  EXPECT_TRUE(find(FT::Ping, flag::kSyn, 0));  // our own first ping
  const Frame* data = find(FT::Data, 0, 1);
  ASSERT_TRUE(data);
  EXPECT_EQ(base::as_text(data->data), "ok");
  // Our FIN for stream 1 goes out on a window update frame, because no data is left to carry it.
  EXPECT_TRUE(find(FT::WindowUpdate, flag::kFin, 1));
  EXPECT_EQ(out.back().h.type, FT::GoAway);
  // close() ends with a GoAway with code 0, the normal end.
  EXPECT_EQ(out.back().h.length, 0u);
  finish();
}

TEST_F(YamuxWireTest, SilentPeerFailsKeepAlive) {
  Config cfg;
  cfg.ping_timeout = 20ms;
  start(cfg);
  // Keep-alive's first ping is never answered, so the 20 ms ping_timeout ends the session.
  run_until([&] { return closed_ > 0; });
  EXPECT_TRUE(is(close_err_, errKeepAliveTimeout)) << close_err_.message();
  finish();
}

TEST_F(YamuxWireTest, PeerEofFailsPendingOperationsOnce) {
  start();
  // collect is false because the connection stays open; the SYN only makes the session accept
  // stream 1.
  exchange(frame({FrameType::WindowUpdate, flag::kSyn, 1, 0}), /*collect=*/false);
  run_until([&] { return inbound_.size() == 1; });
  base::Result<size_t> r;
  bool read = false;
  asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        uint8_t b[4];
        r = co_await inbound_[0]->read_some(b);
        read = true;
      },
      asio::detached);
  // poll() lets the spawned read start waiting before the connection ends.
  io_.poll();
  // Closing the raw end gives the session EOF on its connection.
  raw_->close();
  run_until([&] { return read && closed_ > 0; });
  EXPECT_TRUE(is(r.error(), errConnReset)) << r.error().message();
  EXPECT_TRUE(is(close_err_, errEOF)) << close_err_.message();
  finish();
  // finish() closes the session once more, and on_closed is still called only once.
  EXPECT_EQ(closed_, 1);
}


// ---- sharing the connection, over a paced one ----

// A pipe pair whose writes wait while the other end holds `capacity` unread
// bytes, as a socket's buffers do, so the session's writer goes at its reader's
// pace.
class PacedPipe {
 public:
  static std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> pair(Executor ex, size_t capacity) {
    // Each Dir carries one direction: the first End writes into ab and reads from ba, the second
    // the reverse.
    auto ab = std::make_shared<Dir>(ex, capacity), ba = std::make_shared<Dir>(ex, capacity);
    return {std::make_unique<End>(ex, ba, ab), std::make_unique<End>(ex, ab, ba)};
  }

 private:
  // buf holds unread bytes from pos on, and is emptied once the reader has consumed it all so it
  // does not keep growing.
  struct Dir {
    Dir(Executor ex, size_t cap) : cap(cap), readable(ex), writable(ex) {}
    size_t cap;
    Bytes buf;
    size_t pos = 0;
    bool closed = false;
    Signal readable, writable;
  };
  class End final : public ByteStream {
   public:
    End(Executor ex, std::shared_ptr<Dir> in, std::shared_ptr<Dir> out)
        : ex_(ex), in_(std::move(in)), out_(std::move(out)) {}
    // Closing on destruction gives the other end EOF and fails its writes.
    ~End() override { close(); }
    Executor executor() const override { return ex_; }
    Task<base::Result<size_t>> read_some(base::MutBytesView b) override {
      for (;;) {
        Dir& d = *in_;
        if (d.pos < d.buf.size()) {
          size_t n = std::min(b.size(), d.buf.size() - d.pos);
          std::memcpy(b.data(), d.buf.data() + d.pos, n);
          d.pos += n;
          if (d.pos == d.buf.size()) d.buf.clear(), d.pos = 0;
          // Reading freed space, so a writer waiting at capacity can go on.
          d.writable.notify();
          co_return n;
        }
        // EOF is reported only after every buffered byte has been read.
        if (d.closed) co_return errEOF;
        co_await d.readable.wait();
      }
    }
    Task<Error> write(base::BytesView b) override {
      while (!b.empty()) {
        Dir& d = *out_;
        // Writing into a closed direction fails with errConnReset, even when part of b has already
        // been buffered.
        if (d.closed) co_return errConnReset;
        size_t held = d.buf.size() - d.pos;
        // held counts the reader's unread bytes. With a 64 KiB cap and 60 KiB held, a 10 KiB write
        // puts in 4 KiB and waits for the rest.
        if (held >= d.cap) {
          co_await d.writable.wait();
          continue;
        }
        size_t n = std::min(b.size(), d.cap - held);
        d.buf.insert(d.buf.end(), b.begin(), b.begin() + static_cast<long>(n));
        b = b.subspan(n);
        d.readable.notify();
      }
      co_return Error();
    }
    void close() override {
      // Both directions are marked closed and every waiter on either one is woken, so a blocked
      // read or write ends.
      for (Dir* d : {in_.get(), out_.get()}) {
        d->closed = true;
        d->readable.notify();
        d->writable.notify();
      }
    }

   private:
    Executor ex_;
    std::shared_ptr<Dir> in_, out_;
  };
};

// The far end of a client session, played by hand the way js-libp2p's yamux
// does it once a stream's window has grown to its 16 MiB: every stream is
// accepted with that window, every ping answered, and every data frame is
// granted back as window at once, so no stream ever waits for window. It
// counts what arrives per stream, and hangs up after `limit` bytes of data,
// which bounds a test whatever the session does.
struct GrantingPeer {
  std::unique_ptr<ByteStream> raw;
  uint64_t limit = 32 * 1024 * 1024;
  std::map<uint32_t, uint64_t> bytes;     // data received per stream
  std::map<uint32_t, uint64_t> first_at;  // data of all streams received before a stream's first byte
  std::vector<uint32_t> order;            // the stream of each data frame, in arrival order
  uint32_t watch = 0;                     // a stream whose data is kept in `watched`
  Bytes watched;
  uint64_t total = 0;
  bool ended = false;

  Task<void> run() {
    Bytes payload;
    for (;;) {
      HeaderBytes hb;
      if (co_await read_full(*raw, hb)) break;
      auto h = decode_header(hb);
      if (!h) {
        ADD_FAILURE() << h.error().message();
        break;
      }
      Bytes answer;
      // The ACK grants 16 MiB - 256 KiB more, so every stream's window starts at 16 MiB.
      if ((h->type == FrameType::Data || h->type == FrameType::WindowUpdate) && h->has(flag::kSyn))
        answer = frame({FrameType::WindowUpdate, flag::kAck, h->stream_id, 16 * 1024 * 1024 - kInitialWindow});
      if (h->type == FrameType::Ping && h->has(flag::kSyn)) answer = frame({FrameType::Ping, flag::kAck, 0, h->length});
      if (h->type == FrameType::Data) {
        payload.resize(h->length);
        if (co_await read_full(*raw, payload)) break;
        // try_emplace keeps the first value, so first_at holds the total received before the
        // stream's first nonempty frame.
        if (h->length > 0) first_at.try_emplace(h->stream_id, total);
        if (h->stream_id == watch) watched.insert(watched.end(), payload.begin(), payload.end());
        bytes[h->stream_id] += h->length;
        total += h->length;
        order.push_back(h->stream_id);
        if (h->length > 0) {
          // Granting exactly what arrived keeps the stream's window full, so the session never
          // waits for window.
          auto wu = frame({FrameType::WindowUpdate, 0, h->stream_id, h->length});
          answer.insert(answer.end(), wu.begin(), wu.end());
        }
      }
      // The peer stops at limit bytes or when a write fails; closing raw then ends the session's
      // connection.
      if (total >= limit || (!answer.empty() && co_await raw->write(answer))) break;
    }
    raw->close();
    ended = true;
  }
};

class YamuxSharingTest : public ::testing::Test {
 protected:
  static constexpr size_t kPipe = 64 * 1024;
  // With a 12-byte header this is 65507 bytes.
  static constexpr size_t kFrame = 65519 - kHeaderSize;  // the default most data per frame

  void start(Config cfg = {}) {
    auto [x, y] = PacedPipe::pair(io_.get_executor(), kPipe);
    peer_.raw = std::move(y);
    s_ = Session::make(std::move(x), true, cfg);
    s_->start([](std::shared_ptr<MuxedStream>) {}, [](Error) {});
    asio::co_spawn(io_, peer_.run(), asio::detached);
  }
  // Opens a stream that writes `total` bytes (in 1 MiB writes) until the
  // session closes.
  Task<uint32_t> start_bulk(uint64_t total) {
    auto st = co_await s_->open_stream();
    if (!st) {
      ADD_FAILURE() << st.error().message();
      co_return 0;
    }
    asio::co_spawn(
        io_,
        [](std::shared_ptr<MuxedStream> s, const Bytes& chunk, uint64_t total) -> Task<void> {
          for (uint64_t sent = 0; sent < total; sent += chunk.size())
            if (co_await s->write(chunk)) co_return;
        }(*st, chunk_, total),
        asio::detached);
    co_return std::dynamic_pointer_cast<Stream>(*st)->id();
  }
  // Gives up as soon as the peer has ended, so a condition that can no longer come true can't hold
  // the test until run()'s time limit.
  Task<void> until(const std::function<bool()>& cond) {
    while (!cond() && !peer_.ended) co_await sleep(1ms);
  }
  void run(std::function<Task<void>()> body) {
    bool done = false;
    asio::co_spawn(
        io_, [&]() -> Task<void> { co_await body(); done = true; },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!done && std::chrono::steady_clock::now() < give_up) io_.run_one_for(1s);
    EXPECT_TRUE(done) << "test body did not finish";
    // Closing the session closes its connection, so the peer's read fails and peer_.ended becomes
    // true.
    s_->close();
    io_.restart();
    io_.run_for(10s);
    EXPECT_TRUE(peer_.ended);
  }

  asio::io_context io_;
  std::shared_ptr<Session> s_;
  GrantingPeer peer_;
  const Bytes chunk_ = pattern(1024 * 1024, 7);
};

TEST_F(YamuxSharingTest, SmallWriteLeavesPromptlyBesideBulkStreams) {
  constexpr size_t kMiB = 1024 * 1024;
  for (int bulk : {1, 3}) {
    SCOPED_TRACE(fmt::format("{} bulk streams", bulk));
    // A new peer for each round, with its counters at zero.
    peer_ = GrantingPeer{};
    start();
    uint64_t mark = 0, waited = 0;
    bool arrived = false;
    run([&]() -> Task<void> {
      // 256 MiB per stream is far more than the peer's 32 MiB limit, so the bulk streams stay busy
      // until the peer hangs up.
      for (int i = 0; i < bulk; i++) co_await start_bulk(256 * kMiB);
      // Waiting for 4 MiB lets the bulk streams fill the session's queue and the pipe before the
      // small write.
      co_await until([&] { return peer_.total >= 4 * kMiB; });
      auto st = co_await s_->open_stream();
      CO_ASSERT_OK(st);
      uint32_t id = std::dynamic_pointer_cast<Stream>(*st)->id();
      mark = peer_.total;
      Bytes small = pattern(20, 1);
      EXPECT_FALSE(co_await (*st)->write(small));
      co_await until([&] { return peer_.bytes[id] == small.size(); });
      arrived = peer_.bytes[id] == small.size();
      // Bulk bytes the peer received after mark and before the small stream's first byte.
      waited = (arrived ? peer_.first_at[id] : peer_.total) - mark;
    });
    EXPECT_TRUE(arrived) << "bulk bytes received meanwhile: " << waited;
    // At most what was already on its way (in the pipe, the batch being
    // written, the next one; each batch ends with the frame that filled it) and
    // one frame of each bulk stream.
    EXPECT_LE(waited, kPipe + 2 * (kMiB + kFrame) + bulk * kFrame) << "bulk bytes received before the small write";
    // The session is released so the next round starts a new one.
    s_.reset();
    io_.restart();
  }
}

TEST_F(YamuxSharingTest, WriteEndedWhileWaitingForItsTurnLeavesNothingBehind) {
  constexpr size_t kMiB = 1024 * 1024;
  start();
  peer_.limit = 64 * kMiB;
  // 24 MiB is more than the 16 MiB window the peer grants, so the write is still in progress when
  // its deadline passes.
  Bytes big = pattern(24 * kMiB, 3);
  size_t kept = 0;
  run([&]() -> Task<void> {
    co_await start_bulk(256 * kMiB);
    co_await until([&] { return peer_.total >= 2 * kMiB; });
    auto st = co_await s_->open_stream();
    CO_ASSERT_OK(st);
    auto s = *st;
    peer_.watch = std::dynamic_pointer_cast<Stream>(s)->id();
    Error err;
    bool ended = false;
    asio::co_spawn(
        io_,
        [&]() -> Task<void> {
          err = co_await s->write(big);
          ended = true;
        },
        asio::detached);
    // Waiting until 256 KiB of the watched stream has arrived means the write is partly sent when
    // the deadline moves.
    co_await until([&] { return peer_.watched.size() >= 256 * 1024; });
    // The deadline moves into the past while the write waits for its turn.
    s->set_write_deadline(std::chrono::steady_clock::now());
    while (!ended) co_await sleep(1ms);
    EXPECT_TRUE(is(err, errDeadline)) << err.message();
    // The caller may reuse its buffer now: none of it is sent any more.
    std::fill(big.begin(), big.end(), 0xee);
    uint64_t at = peer_.total;
    // 4 MiB more from the bulk stream gives anything of big still queued time to leave before kept
    // is measured.
    co_await until([&] { return peer_.total >= at + 4 * kMiB; });
    kept = peer_.watched.size();
    s->set_write_deadline(base::SteadyTime::max());
    EXPECT_FALSE(co_await s->write(base::as_bytes("tail")));
    co_await until([&] { return peer_.watched.size() == kept + 4; });
  });
  Bytes want = pattern(24 * kMiB, 3);
  ASSERT_LT(kept, want.size());
  want.resize(kept);
  // Expected: the first kept bytes of the pattern, then "tail", with nothing of the abandoned
  // write in between.
  for (char c : std::string("tail")) want.push_back(static_cast<uint8_t>(c));
  EXPECT_TRUE(peer_.watched == want) << "received " << peer_.watched.size() << " bytes, queued before the deadline "
                                     << kept;
}

TEST_F(YamuxSharingTest, ConcurrentBulkStreamsTakeTurns) {
  start();
  std::vector<uint32_t> ids;
  run([&]() -> Task<void> {
    // Four streams of 64 MiB each, against the peer's default 32 MiB limit.
    for (int i = 0; i < 4; i++) ids.push_back(co_await start_bulk(64 * 1024 * 1024));
    co_await until([&] { return peer_.order.size() >= 256; });
  });
  ASSERT_GE(peer_.order.size(), 256u);
  // Each has frames within the first few batches (of 1 MiB each)...
  std::map<uint32_t, int> early, later;
  // 3 MiB / 65507 is 48 frames, so each stream needs at least 4 of the first 48 frames.
  for (size_t i = 0; i < 3 * 1024 * 1024 / kFrame; i++) early[peer_.order[i]]++;
  // ...and after the start they share the connection evenly.
  for (size_t i = 128; i < 256; i++) later[peer_.order[i]]++;
  for (uint32_t id : ids) {
    EXPECT_GE(early[id], 4) << "stream " << id;
    EXPECT_GE(later[id], 24) << "stream " << id;
    EXPECT_LE(later[id], 40) << "stream " << id;
  }
}

}  // namespace
}  // namespace p2p::yamux
