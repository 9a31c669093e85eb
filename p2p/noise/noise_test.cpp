#include "p2p/noise/noise.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <random>
#include <thread>

#include "p2p/core/errors.h"
#include "p2p/core/memstream.h"
#include "p2p/noise/handshake.h"
#include "p2p/noise/payload.h"
#include "p2p/util/protobuf.h"

namespace p2p::noise {
namespace {

using ConnResult = base::Result<std::unique_ptr<SecureConn>>;

PrivateKey test_key(uint8_t n) { return PrivateKey::from_seed(base::Bytes(32, n)).value(); }

base::Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// What a Tap does and saw; kept outside it, since a failed handshake
// destroys the raw stream.
struct TapState {
  size_t max_read = std::numeric_limits<size_t>::max();
  std::optional<size_t> flip_at;
  std::optional<size_t> fail_from;  // writes that start at or past it fail
  size_t written = 0;
  int writes = 0;
};

// Sits between a SecureConn and its raw stream: caps reads (so frames arrive
// in pieces), counts writes and can flip one byte of what is written.
class Tap final : public ByteStream {
 public:
  Tap(std::unique_ptr<ByteStream> inner, TapState* st) : inner_(std::move(inner)), st_(st) {}
  Executor executor() const override { return inner_->executor(); }
  Task<base::Result<size_t>> read_some(base::MutBytesView b) override {
    co_return co_await inner_->read_some(b.first(std::min(b.size(), st_->max_read)));
  }
  Task<base::Error> write(base::BytesView b) override {
    if (st_->fail_from && st_->written >= *st_->fail_from) co_return errConnReset;
    ++st_->writes;
    size_t at = st_->written;
    st_->written += b.size();
    if (st_->flip_at && *st_->flip_at >= at && *st_->flip_at < st_->written) {
      base::Bytes copy(b.begin(), b.end());
      copy[*st_->flip_at - at] ^= 0x01;
      co_return co_await inner_->write(copy);
    }
    co_return co_await inner_->write(b);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  TapState* st_;
};

template <class T>
void spawn(Executor ex, Task<T> task, std::optional<T>& out) {
  asio::co_spawn(ex, std::move(task), [&out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
}
template <class T>
void spawn(asio::io_context& io, Task<T> task, std::optional<T>& out) {
  spawn(io.get_executor(), std::move(task), out);
}

// A dialer and a listener over a memory pipe, each behind a Tap.
struct Fixture {
  asio::io_context io;
  PrivateKey dialer_key = test_key(1), listener_key = test_key(2);
  PeerId dialer_id = PeerId::from_public_key(dialer_key.public_key());
  PeerId listener_id = PeerId::from_public_key(listener_key.public_key());
  TapState dt, lt;  // the dialer's and the listener's raw streams
  Tap* dialer_raw = nullptr;  // valid while the handshake's result holds it
  std::optional<ConnResult> dialer, listener;

  // Both channels on one strand of io when set, as a host's connection is:
  // the cipher work then runs on io's other threads (see run()).
  std::optional<Executor> strand;

  Executor ex() { return strand ? *strand : Executor(io.get_executor()); }
  // Runs io to the end, on this thread and threads - 1 more.
  void run(int threads = 1) {
    std::vector<std::thread> more;
    for (int i = 1; i < threads; ++i) more.emplace_back([this] { io.run(); });
    io.run();
    for (auto& t : more) t.join();
    io.restart();
  }
  void handshake(const PeerId& expected) {
    auto [a, b] = mem_stream_pair(ex());
    auto ta = std::make_unique<Tap>(std::move(a), &dt), tb = std::make_unique<Tap>(std::move(b), &lt);
    dialer_raw = ta.get();
    spawn(ex(), secure_outbound(std::move(ta), dialer_key, expected), dialer);
    spawn(ex(), secure_inbound(std::move(tb), listener_key), listener);
    run();
  }
  SecureConn& d() { return *dialer->value(); }
  SecureConn& l() { return *listener->value(); }
};

Task<base::Error> write_all(ByteStream& s, std::vector<base::Bytes> msgs) {
  for (const auto& m : msgs)
    if (auto err = co_await s.write(m)) co_return err;
  co_return base::Error();
}

// Reads total bytes with read_some calls of at most chunk bytes.
Task<base::Result<base::Bytes>> read_all(ByteStream& s, size_t total, size_t chunk) {
  base::Bytes got(total);
  size_t n = 0;
  while (n < total) {
    auto r = co_await s.read_some(base::MutBytesView(got).subspan(n, std::min(chunk, total - n)));
    if (!r) co_return r.error();
    n += *r;
  }
  co_return got;
}

// read_all, then once this side's own writes are done and sent, closes the
// channel: its reader may hold a read of the raw stream ahead, which would
// keep the io_context running.
Task<base::Result<base::Bytes>> read_all_then_close(SecureConn& s, size_t total, size_t chunk,
                                                    const std::optional<base::Error>& own_write) {
  auto got = co_await read_all(s, total, chunk);
  auto ex = co_await asio::this_coro::executor;
  while (!own_write) co_await asio::post(ex, asio::use_awaitable);
  base::Error err = co_await s.flush();
  s.close();
  if (err) co_return err;
  co_return got;
}

// Frames go out gathered: a write of up to three frames in one raw write, a
// larger one in at most one per two frames (its cipher jobs, two frames or
// more each, go out as they are sealed, and may share one).
size_t most_raw_writes(size_t n) {
  size_t frames = (n + kMaxPlaintext - 1) / kMaxPlaintext;
  return std::max<size_t>(1, frames / 2);
}

// Puts the cipher workers back on when a test that turned them off ends.
struct WorkersBack {
  ~WorkersBack() { use_cipher_workers_for_tests(true); }
};

TEST(Noise, HandshakeIdentifiesBothSides) {
  Fixture f;
  f.handshake(f.listener_id);
  ASSERT_TRUE(f.dialer->ok()) << f.dialer->error().message();
  ASSERT_TRUE(f.listener->ok()) << f.listener->error().message();
  EXPECT_EQ(f.d().remote_peer(), f.listener_id);
  EXPECT_EQ(f.d().remote_public_key(), f.listener_key.public_key());
  EXPECT_EQ(f.d().local_peer(), f.dialer_id);
  EXPECT_EQ(f.l().remote_peer(), f.dialer_id);
  EXPECT_EQ(f.l().remote_public_key(), f.dialer_key.public_key());
  EXPECT_EQ(f.l().local_peer(), f.listener_id);
  // -> e is a bare 32-byte key; <- e, s, payload; -> s, payload.
  EXPECT_EQ(f.dt.writes, 2);
  EXPECT_EQ(f.lt.writes, 1);
}

TEST(Noise, DataRoundTrip) {
  struct Case {
    const char* name;
    size_t max_raw_read;  // raw reads capped: frames arrive in pieces
    size_t read_chunk;    // the reader's buffer
    std::vector<size_t> writes;
    int threads = 0;  // on a strand, the io_context run by this many threads
    bool one_way = false;  // only the dialer writes (else both directions at once)
  };
  const size_t big = 5 << 20;
  const Case cases[] = {
      {"small", SIZE_MAX, 4096, {1, 5, 100}},
      {"frame edges", SIZE_MAX, 1 << 20, {kMaxPlaintext, kMaxPlaintext + 1, 2 * kMaxPlaintext}},
      {"5 MiB, large reads", SIZE_MAX, 1 << 20, {big}},
      {"5 MiB, reads smaller than a frame", SIZE_MAX, 1000, {big}},
      {"frames split across raw reads", 7, 333, {70000, 3, 1}},
      {"one-byte reads", SIZE_MAX, 1, {300}},
      // Large writes and reads with the cipher on other threads; small writes
      // between them keep their place.
      {"mixed sizes, cipher beside the strand", SIZE_MAX, 300000, {big, 1, 3 << 20, 200000, 7, big}, 3},
      {"raw reads of 100 KB, cipher beside the strand", 100000, 1 << 20, {big, 10, big}, 3},
      // One way, large writes and chunks are split into several cipher jobs.
      {"one way, cipher jobs beside the strand", SIZE_MAX, 300000, {big, 1, 3 << 20, 200000, 7, big}, 3, true},
  };
  // Every case with the cipher workers (where the machine has the cores) and
  // with the jobs on the channel's io_context.
  WorkersBack back;
  for (bool workers : {true, false})
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << (workers ? "" : ", no cipher workers"));
    use_cipher_workers_for_tests(workers);
    Fixture f;
    if (c.threads > 0) f.strand = asio::make_strand(f.io);
    f.handshake(PeerId());
    ASSERT_TRUE(f.dialer->ok() && f.listener->ok());
    f.lt.max_read = c.max_raw_read;
    f.dt.max_read = c.max_raw_read;
    std::vector<base::Bytes> msgs;
    base::Bytes all;
    for (size_t n : c.writes) {
      msgs.push_back(random_bytes(n, static_cast<uint32_t>(n)));
      all.insert(all.end(), msgs.back().begin(), msgs.back().end());
    }
    // Both directions at once.
    std::optional<base::Error> w1, w2;
    std::optional<base::Result<base::Bytes>> r1, r2;
    int writes_before = f.dt.writes;
    spawn(f.ex(), write_all(f.d(), msgs), w1);
    spawn(f.ex(), write_all(f.l(), c.one_way ? std::vector<base::Bytes>{} : msgs), w2);
    spawn(f.ex(), read_all_then_close(f.l(), all.size(), c.read_chunk, w2), r1);
    spawn(f.ex(), read_all_then_close(f.d(), c.one_way ? 0 : all.size(), c.read_chunk, w1), r2);
    f.run(std::max(c.threads, 1));
    ASSERT_TRUE(w1 && w2 && r1 && r2);
    EXPECT_TRUE(w1->ok()) << w1->message();
    EXPECT_TRUE(w2->ok()) << w2->message();
    ASSERT_TRUE(r1->ok()) << r1->error().message();
    ASSERT_TRUE(r2->ok()) << r2->error().message();
    EXPECT_TRUE(**r1 == all);
    EXPECT_TRUE(c.one_way ? (*r2)->empty() : **r2 == all);
    size_t most = 0;
    for (size_t n : c.writes) most += most_raw_writes(n);
    EXPECT_LE(f.dt.writes - writes_before, static_cast<int>(most));
  }
}

TEST(Noise, FrameSizes) {
  Fixture f;
  f.handshake(PeerId());
  ASSERT_TRUE(f.dialer->ok() && f.listener->ok());
  struct Case {
    size_t n, wire;
  };
  const Case cases[] = {
      {1, 1 + 18},
      {kMaxPlaintext, kMaxFrameBody + 2},
      {kMaxPlaintext + 1, kMaxPlaintext + 1 + 2 * 18},
      {300000, 300000 + 5 * 18},
  };
  for (const auto& c : cases) {
    size_t before = f.dt.written;
    int writes = f.dt.writes;
    std::optional<base::Error> w;
    spawn(f.io, write_all(f.d(), {base::Bytes(c.n, 0x55)}), w);
    f.io.run();
    f.io.restart();
    ASSERT_TRUE(w && w->ok());
    EXPECT_EQ(f.dt.written - before, c.wire) << c.n;
    EXPECT_LE(f.dt.writes - writes, static_cast<int>(most_raw_writes(c.n))) << c.n;
  }
}

TEST(Noise, ExpectedPeerId) {
  {
    Fixture f;
    PeerId other = PeerId::from_public_key(test_key(3).public_key());
    f.handshake(other);
    ASSERT_FALSE(f.dialer->ok());
    EXPECT_TRUE(is(f.dialer->error(), errPeerIdMismatch)) << f.dialer->error().message();
    // The dialer hangs up before sending its identity.
    ASSERT_FALSE(f.listener->ok());
    EXPECT_TRUE(is(f.listener->error(), errEOF)) << f.listener->error().message();
    EXPECT_EQ(f.dt.writes, 1);
  }
  {
    Fixture f;
    f.handshake(PeerId());  // anyone
    EXPECT_TRUE(f.dialer->ok() && f.listener->ok());
  }
}

TEST(Noise, TamperedCiphertextBreaksTheChannel) {
  Fixture f;
  f.handshake(PeerId());
  ASSERT_TRUE(f.dialer->ok() && f.listener->ok());
  f.dt.flip_at = f.dt.written + 2 + 3;  // inside the first frame's body
  std::optional<base::Error> w;
  std::optional<base::Result<size_t>> r1, r2;
  base::Bytes buf(100);
  spawn(f.io, write_all(f.d(), {base::to_bytes("hello, world")}), w);
  spawn(f.io, f.l().read_some(buf), r1);
  f.io.run();
  f.io.restart();
  ASSERT_TRUE(r1 && !r1->ok());
  EXPECT_TRUE(is(r1->error(), errProtocol)) << r1->error().message();
  // Stays broken, for reads and for writes.
  spawn(f.io, f.l().read_some(buf), r2);
  std::optional<base::Error> w2;
  spawn(f.io, write_all(f.l(), {base::to_bytes("x")}), w2);
  f.io.run();
  ASSERT_TRUE(r2 && w2);
  EXPECT_TRUE(is(r2->error(), errProtocol));
  EXPECT_TRUE(is(*w2, errProtocol));
}

// read_all, one read_some more into after, then closes the channel (its reader
// may hold a read of the raw stream ahead).
Task<base::Result<base::Bytes>> read_then_read_some(SecureConn& s, size_t total,
                                                    std::optional<base::Result<size_t>>& after) {
  auto got = co_await read_all(s, total, 1 << 20);
  base::Bytes buf(100);
  after = co_await s.read_some(buf);
  s.close();
  co_return got;
}

// A large write goes out in several raw writes, in the background: a failure
// of one that write no longer waits for is reported by the next write or by
// flush(), and stays.
TEST(Noise, FailedBackgroundWriteIsReported) {
  Fixture f;
  f.handshake(PeerId());
  ASSERT_TRUE(f.dialer->ok() && f.listener->ok());
  f.dt.fail_from = f.dt.written + 1;  // the first batch goes, the rest fail
  std::optional<base::Error> w, fl, later;
  spawn(f.io, write_all(f.d(), {random_bytes(3 << 20, 1)}), w);
  f.run();
  spawn(f.io, f.d().flush(), fl);
  f.run();
  spawn(f.io, write_all(f.d(), {base::to_bytes("x")}), later);
  f.run();
  ASSERT_TRUE(w && fl && later);
  // write may return before its last batch is sent; flush cannot.
  EXPECT_TRUE(is(*w ? *w : *fl, errConnReset)) << w->message() << " / " << fl->message();
  EXPECT_TRUE(is(*later, errConnReset)) << later->message();
  EXPECT_EQ(f.dt.writes, 3);  // the handshake's two, and the first batch
}

// The reader opens a chunk of frames at a time: frames before a bad one in
// the same chunk are still delivered, then the channel is broken.
TEST(Noise, FramesBeforeABadOneAreDelivered) {
  // Five frames are opened as two parts on a strand, frames 0-1 and 2-4: a
  // bad frame in the first part hides the second part's good frames.
  for (bool strand : {false, true}) {
    for (size_t bad : {1, 2, 4}) {
      SCOPED_TRACE(::testing::Message() << (strand ? "on a strand" : "one thread") << ", bad frame " << bad);
      WorkersBack back;
      use_cipher_workers_for_tests(bad != 2);
      Fixture f;
      if (strand) f.strand = asio::make_strand(f.io);
      f.handshake(PeerId());
      ASSERT_TRUE(f.dialer->ok() && f.listener->ok());
      // Inside the bad frame's body.
      f.dt.flip_at = f.dt.written + bad * (kFrameHeader + kMaxFrameBody) + kFrameHeader + 10;
      base::Bytes data = random_bytes(5 * kMaxPlaintext, 2);
      std::optional<base::Error> w;
      std::optional<base::Result<base::Bytes>> got;
      std::optional<base::Result<size_t>> after;
      spawn(f.ex(), write_all(f.d(), {data}), w);
      spawn(f.ex(), read_then_read_some(f.l(), bad * kMaxPlaintext, after), got);
      f.run(strand ? 3 : 1);
      ASSERT_TRUE(got && got->ok()) << (got ? got->error().message() : "no result");
      EXPECT_TRUE(**got == base::Bytes(data.begin(), data.begin() + bad * kMaxPlaintext));
      ASSERT_TRUE(after && !after->ok());
      EXPECT_TRUE(is(after->error(), errProtocol)) << after->error().message();
    }
  }
}

TEST(Noise, StreamEnds) {
  struct Case {
    const char* name;
    base::Bytes raw;  // sent on the dialer's raw stream before it closes
    const base::Error* want;
  };
  const Case cases[] = {
      {"at a frame boundary", {}, &errEOF},
      {"inside a frame header", {0x00}, &errProtocol},
      {"inside a frame body", {0x00, 0x20, 1, 2, 3}, &errProtocol},
      {"frame shorter than a tag", {0x00, 0x03, 1, 2, 3}, &errProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.handshake(PeerId());
    ASSERT_TRUE(f.dialer->ok() && f.listener->ok());
    std::optional<base::Error> w;
    spawn(f.io, write_all(*f.dialer_raw, {c.raw}), w);
    f.io.run();
    f.io.restart();
    f.dialer_raw->close();
    std::optional<base::Result<size_t>> r;
    base::Bytes buf(10);
    spawn(f.io, f.l().read_some(buf), r);
    f.io.run();
    ASSERT_TRUE(r && !r->ok());
    EXPECT_TRUE(is(r->error(), *c.want)) << r->error().message();
  }
}

// A peer that runs the raw side by hand: it reads (at most) one frame, sends
// the given bytes and hangs up.
Task<base::Error> raw_peer(std::unique_ptr<ByteStream> s, bool read_first, base::Bytes send) {
  base::Bytes body;
  if (read_first) {
    if (auto err = co_await read_frame(*s, body)) co_return err;
  }
  if (!send.empty()) {
    if (auto err = co_await s->write(send)) co_return err;
  }
  s->close();
  co_return base::Error();
}

TEST(Noise, BrokenHandshakes) {
  struct Case {
    const char* name;
    bool dialer;  // which side we run; the raw peer plays the other
    base::Bytes send;
    const base::Error* want;
  };
  base::Bytes garbage2 = {0x00, 0x60};
  auto noise = random_bytes(0x60, 9);
  garbage2.insert(garbage2.end(), noise.begin(), noise.end());
  const Case cases[] = {
      {"listener hangs up", true, {}, &errEOF},
      {"listener sends half a frame", true, {0x00, 0x60, 1, 2}, &errEOF},
      {"listener sends garbage", true, garbage2, &errProtocol},
      {"listener sends a short message", true, {0x00, 0x04, 1, 2, 3, 4}, &errProtocol},
      {"dialer hangs up", false, {}, &errEOF},
      {"dialer sends a short key", false, {0x00, 0x04, 1, 2, 3, 4}, &errProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = mem_stream_pair(io.get_executor());
    PrivateKey k = test_key(5);
    std::optional<ConnResult> res;
    std::optional<base::Error> peer;
    if (c.dialer) {
      spawn(io, secure_outbound(std::move(a), k, PeerId()), res);
      spawn(io, raw_peer(std::move(b), true, c.send), peer);
    } else {
      spawn(io, secure_inbound(std::move(a), k), res);
      spawn(io, raw_peer(std::move(b), false, c.send), peer);
    }
    io.run();
    ASSERT_TRUE(res && !res->ok());
    EXPECT_TRUE(is(res->error(), *c.want)) << res->error().message();
  }
}

TEST(NoisePayload, SignsTheStaticKey) {
  PrivateKey id = test_key(7);
  KeyPair s = KeyPair::generate(), other = KeyPair::generate();
  auto pb = encode_handshake_payload(make_handshake_payload(id, s.pub));
  auto ok = verify_handshake_payload(pb, s.pub);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->key, id.public_key());
  EXPECT_EQ(ok->peer, PeerId::from_public_key(id.public_key()));
  // Signed over someone else's static key.
  auto bad = verify_handshake_payload(pb, other.pub);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(is(bad.error(), errProtocol));
}

TEST(NoisePayload, Decoding) {
  PrivateKey id = test_key(8);
  KeyPair s = KeyPair::generate();
  HandshakePayload p = make_handshake_payload(id, s.pub);
  // Extensions (stream muxers) and an unknown varint field are skipped.
  pb::Writer ext;
  ext.string(2, "/yamux/1.0.0");
  base::Bytes with_ext = pb::Writer()
                             .varint(9, 42)
                             .bytes(1, p.identity_key)
                             .bytes(2, p.identity_sig)
                             .message(4, ext)
                             .data();
  auto ok = verify_handshake_payload(with_ext, s.pub);
  EXPECT_TRUE(ok.ok()) << ok.error().message();

  struct Case {
    const char* name;
    base::Bytes pb;
  };
  const Case bad[] = {
      {"empty", {}},
      {"no signature", pb::Writer().bytes(1, p.identity_key).data()},
      {"no key", pb::Writer().bytes(2, p.identity_sig).data()},
      {"key of another type", pb::Writer().bytes(1, base::Bytes{0x08, 0x02, 0x12, 0x00}).bytes(2, p.identity_sig).data()},
      {"key as a varint", pb::Writer().varint(1, 5).bytes(2, p.identity_sig).data()},
      {"truncated", base::Bytes(with_ext.begin(), with_ext.end() - 3)},
      {"length past the end", {0x0a, 0x7f, 0x01}},
  };
  for (const auto& c : bad) {
    auto r = verify_handshake_payload(c.pb, s.pub);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(is(r.error(), errProtocol)) << c.name << ": " << r.error().message();
  }
}

TEST(NoiseFrames, NextFrame) {
  const uint8_t buf[] = {0x00, 0x02, 0xaa, 0xbb, 0x00, 0x00, 0x01};
  auto f1 = next_frame(buf);
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->body.size(), 2u);
  EXPECT_EQ(f1->consumed, 4u);
  auto f2 = next_frame(base::BytesView(buf).subspan(4));
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->body.size(), 0u);
  EXPECT_FALSE(next_frame(base::BytesView(buf).subspan(6)));  // half a header
  EXPECT_FALSE(next_frame(base::BytesView(buf).first(3)));    // half a body
}

}  // namespace
}  // namespace p2p::noise
