#include "p2p/host/blocking.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "p2p/core/errors.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<BasicHost> listening_host() {
  HostConfig cfg;
  cfg.key = *PrivateKey::generate();
  cfg.listen = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  return *make_basic_host(std::move(cfg));
}

TEST(Blocking, HandlerThreadEchoesAndDeadlinesFire) {
  auto a = listening_host(), b = listening_host();
  BlockingHandlers hb(b);
  hb.set("/t/echo", [](const base::Context&, BlockingStream& s) {
    uint8_t buf[4096];
    for (;;) {
      auto n = s.read(buf);
      if (!n) break;
      if (s.write(base::BytesView(buf, *n))) break;
    }
    (void)s.close_write();
  });
  hb.set("/t/mute", [](const base::Context& ctx, BlockingStream&) { ctx.wait(); });
  a->peerstore().add_addrs(b->id(), b->listen_addrs());

  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 5s);
  auto s = open_blocking_stream(a, ctx, b->id(), {"/t/echo"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  base::Bytes out(100000, 7), in(out.size());
  std::thread w([&] {
    EXPECT_FALSE((*s)->write(out));
    EXPECT_FALSE((*s)->close_write());
  });
  EXPECT_FALSE((*s)->read_full(in));
  w.join();
  EXPECT_EQ(in, out);
  uint8_t one;
  auto end = (*s)->read(base::MutBytesView(&one, 1));
  EXPECT_TRUE(base::is(end.error(), errEOF));

  // A peer that never answers: the read deadline ends the wait.
  auto m = open_blocking_stream(a, ctx, b->id(), {"/t/mute"});
  ASSERT_TRUE(m.ok()) << m.error().message();
  (*m)->set_read_deadline(std::chrono::steady_clock::now() + 200ms);
  auto r = (*m)->read(base::MutBytesView(&one, 1));
  EXPECT_TRUE(base::is(r.error(), errDeadline)) << r.error().message();
  cancel();

  // Closing the handlers resets the stream its handler still holds and joins it.
  hb.close();
  r = (*m)->read(base::MutBytesView(&one, 1));
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

TEST(Blocking, WaitsEndWhenTheHostCloses) {
  auto a = listening_host(), b = listening_host();
  BlockingHandlers hb(b);
  hb.set("/t/mute", [](const base::Context& ctx, BlockingStream&) { ctx.wait(); });
  a->peerstore().add_addrs(b->id(), b->listen_addrs());
  auto m = open_blocking_stream(a, base::Context::background(), b->id(), {"/t/mute"});
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_FALSE(a->stopped().done());

  // A read that nothing answers returns when its host closes under it.
  std::thread reader([&] {
    uint8_t one;
    EXPECT_FALSE((*m)->read(base::MutBytesView(&one, 1)).ok());
  });
  EXPECT_FALSE(a->close());
  reader.join();
  EXPECT_TRUE(a->stopped().done());

  // Once the pool has stopped, nothing it would run is waited for.
  uint8_t one;
  auto r = (*m)->read(base::MutBytesView(&one, 1));
  EXPECT_TRUE(base::is(r.error(), errHostClosed)) << r.error().message();
  EXPECT_TRUE(base::is((*m)->write(base::BytesView(&one, 1)), errHostClosed));
  auto again = open_blocking_stream(a, base::Context::background(), b->id(), {"/t/mute"});
  EXPECT_TRUE(base::is(again.error(), errHostClosed)) << again.error().message();
  hb.close();
  EXPECT_FALSE(b->close());
}

// What a clipboard send rests on: a write that a reader who stopped reading
// blocks on a full window ends at its deadline, and a one-byte answer read
// after half-closing tells the end of the stream, a reset and the deadline
// apart.
TEST(Blocking, FullWindowWriteEndsAtItsDeadlineAndAnswersAreToldApart) {
  auto a = listening_host(), b = listening_host();
  BlockingHandlers hb(b);
  std::promise<void> go;
  std::shared_future<void> went = go.get_future().share();
  hb.set("/t/stuck", [went](const base::Context&, BlockingStream&) { went.wait(); });
  // Reads the request to its end, then answers as its name says.
  auto answer = [](bool reset) {
    return [reset](const base::Context& ctx, BlockingStream& s) {
      uint8_t buf[1024];
      while (s.read(buf).ok()) {
      }
      if (reset) return s.reset();
      if (!ctx.done()) (void)s.close_write();
    };
  };
  hb.set("/t/close", answer(false));
  hb.set("/t/reset", answer(true));
  hb.set("/t/silent", [went](const base::Context&, BlockingStream& s) {
    uint8_t buf[1024];
    while (s.read(buf).ok()) {
    }
    went.wait();
  });
  a->peerstore().add_addrs(b->id(), b->listen_addrs());
  auto open = [&](const char* proto) {
    auto s = open_blocking_stream(a, base::Context::background(), b->id(), {proto});
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(*s);
  };

  auto stuck = open("/t/stuck");
  stuck->set_write_deadline(std::chrono::steady_clock::now() + 300ms);
  const base::Bytes lots(8 << 20, 1);  // far beyond any stream window
  auto e = stuck->write(lots);
  EXPECT_TRUE(base::is(e, errDeadline)) << e.message();
  EXPECT_EQ(e.message(), "i/o deadline reached");
  stuck->reset();

  struct Case {
    const char* proto;
    const base::Error& want;
  } cases[] = {{"/t/close", errEOF}, {"/t/reset", errStreamReset}, {"/t/silent", errDeadline}};
  for (const auto& c : cases) {
    auto s = open(c.proto);
    EXPECT_FALSE(s->write(base::Bytes(1000, 2))) << c.proto;
    EXPECT_FALSE(s->close_write()) << c.proto;
    s->set_read_deadline(std::chrono::steady_clock::now() + 300ms);
    uint8_t one;
    auto r = s->read(base::MutBytesView(&one, 1));
    EXPECT_TRUE(base::is(r.error(), c.want)) << c.proto << ": " << r.error().message();
    s->reset();
  }
  go.set_value();
  hb.close();
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

// Writes of every size, some held behind and some written as they stand, and
// reads of every size from what was read ahead keep the bytes in order; a
// close() right after the last write still sends everything before the end.
TEST(Blocking, PiecesHeldBehindAndReadAheadKeepTheirOrder) {
  const size_t sizes[] = {1, 100, 4096, 65519, 65520, 200000, 256 * 1024, 300000, 1 << 20, 7};
  // Writes data in pieces of the sizes above, starting at the k-th.
  auto write_pieces = [&](BlockingStream& s, base::BytesView data, size_t k) {
    for (size_t off = 0, i = k; off < data.size(); ++i) {
      size_t n = std::min(sizes[i % std::size(sizes)], data.size() - off);
      if (auto e = s.write(data.subspan(off, n))) return e;
      off += n;
    }
    return base::Error();
  };
  auto read_pieces = [&](BlockingStream& s, size_t k) {
    base::Bytes in, buf(1 << 20);
    for (size_t i = k;; ++i) {
      auto n = s.read(base::MutBytesView(buf.data(), sizes[i % std::size(sizes)]));
      if (!n) {
        EXPECT_TRUE(base::is(n.error(), errEOF)) << n.error().message();
        return in;
      }
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  auto a = listening_host(), b = listening_host();
  BlockingHandlers hb(b);
  // Takes everything in, then sends it back and closes.
  hb.set("/t/echo", [&](const base::Context&, BlockingStream& s) {
    base::Bytes all = read_pieces(s, 3);
    EXPECT_FALSE(write_pieces(s, all, 5));
    s.close();
  });
  a->peerstore().add_addrs(b->id(), b->listen_addrs());
  auto s = open_blocking_stream(a, base::Context::background(), b->id(), {"/t/echo"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  base::Bytes out(6 << 20);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  EXPECT_FALSE(write_pieces(**s, out, 0));
  EXPECT_FALSE((*s)->close_write());
  base::Bytes in = read_pieces(**s, 1);
  ASSERT_EQ(in.size(), out.size());
  EXPECT_TRUE(in == out);

  // More than a window in small writes, then close() at once: what is held
  // behind the full window still comes, once the reader starts late.
  hb.set("/t/tail", [&](const base::Context&, BlockingStream& s) {
    for (size_t off = 0; off < 400000; off += 1000) EXPECT_FALSE(s.write(base::BytesView(out).subspan(off, 1000)));
    s.close();
  });
  auto t = open_blocking_stream(a, base::Context::background(), b->id(), {"/t/tail"});
  ASSERT_TRUE(t.ok()) << t.error().message();
  std::this_thread::sleep_for(300ms);
  in = read_pieces(**t, 0);
  EXPECT_TRUE(in == base::Bytes(out.begin(), out.begin() + 400000)) << in.size();
  hb.close();
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

// A peer that resets the stream while writes are held behind: a later write,
// and close_write, report it instead of succeeding.
TEST(Blocking, AFailureBehindComesBackOnALaterCall) {
  auto a = listening_host(), b = listening_host();
  BlockingHandlers hb(b);
  hb.set("/t/reset", [](const base::Context&, BlockingStream& s) {
    uint8_t one;
    (void)s.read(base::MutBytesView(&one, 1));
    s.reset();
  });
  a->peerstore().add_addrs(b->id(), b->listen_addrs());
  auto s = open_blocking_stream(a, base::Context::background(), b->id(), {"/t/reset"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  const base::Bytes piece(1000, 3);
  base::Error e;
  for (size_t sent = 0; sent < (64u << 20) && !e; sent += piece.size()) e = (*s)->write(piece);
  EXPECT_TRUE(base::is(e, errStreamReset)) << e.message();
  e = (*s)->close_write();
  EXPECT_TRUE(base::is(e, errStreamReset)) << e.message();
  hb.close();
  EXPECT_FALSE(a->close());
  EXPECT_FALSE(b->close());
}

TEST(Blocking, OpenHonoursTheContext) {
  auto a = listening_host();
  auto other = PeerId::from_public_key(PrivateKey::generate()->public_key());
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  cancel();
  auto s = open_blocking_stream(a, ctx, other, {"/x"});
  EXPECT_TRUE(base::is(s.error(), base::errCanceled));
  EXPECT_FALSE(a->close());
}

}  // namespace
}  // namespace p2p
