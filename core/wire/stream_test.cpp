#include "core/wire/stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/wire/frame.h"
#include "p2p/core/errors.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

base::Result<std::string> read_some(Stream& s) {
  uint8_t buf[64];
  auto n = s.read(buf);
  if (!n) return n.error();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

TEST(MemStream, DataHalfCloseResetAndDeadlines) {
  auto pair = mem_stream_pair();
  Stream* a = pair.first.get();
  Stream* b = pair.second.get();
  ASSERT_FALSE(a->write(base::as_bytes("hello")));
  EXPECT_EQ(*read_some(*b), "hello");

  // Half-close: b reads the end, and may still answer.
  ASSERT_FALSE(a->close_write());
  auto end = read_some(*b);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::is(end.error(), p2p::errEOF));
  ASSERT_FALSE(b->write(base::as_bytes("reply")));
  EXPECT_EQ(*read_some(*a), "reply");
  EXPECT_TRUE(base::is(a->write(base::as_bytes("x")), p2p::errClosed));

  // A read past its deadline fails with the host's sentinel.
  a->set_read_deadline(std::chrono::steady_clock::now() + 20ms);
  auto late = read_some(*a);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::is(late.error(), p2p::errDeadline));

  // A reset from the other side ends a blocked read.
  a->set_read_deadline(base::SteadyTime::max());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b->reset();
  });
  auto reset = read_some(*a);
  t.join();
  ASSERT_FALSE(reset.ok());
  EXPECT_TRUE(base::is(reset.error(), p2p::errStreamReset));
}

// A writer waits for the reader once the window is full; a context bound to
// the stream resets it when it ends.
TEST(MemStream, WindowAndBoundContext) {
  MemPairOptions o;
  o.window = 4;
  auto [a, b] = mem_stream_pair(o);
  a->set_write_deadline(std::chrono::steady_clock::now() + 20ms);
  EXPECT_TRUE(base::is(a->write(base::as_bytes("123456")), p2p::errDeadline)) << "no reader: the window stays full";
  EXPECT_EQ(*read_some(*b), "1234");

  auto [ctx, cancel_fn] = base::with_cancel(base::Context::background());
  auto cancel = cancel_fn;
  {
    StreamBound bound(ctx, *b);
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    auto r = read_some(*b);
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), p2p::errStreamReset));
  }
  cancel();
}

// A frame over the pair: what write_json puts, read_json takes.
TEST(MemStream, CarriesFrames) {
  auto [a, b] = mem_stream_pair();
  ASSERT_FALSE(write_json(*a, base::json{{"k", "v"}}));
  base::json j;
  ASSERT_FALSE(read_json(*b, j));
  EXPECT_EQ(j["k"], "v");

  // A length above the bar: refused before the body, and the stream reset so
  // the sender is not left writing into it.
  uint8_t len[4] = {0x00, 0x10, 0x00, 0x01};
  ASSERT_FALSE(a->write(base::BytesView(len, 4)));
  auto e = read_json(*b, j);
  EXPECT_TRUE(base::is(e, errFrameTooLarge)) << e.message();
  EXPECT_TRUE(base::is(a->write(base::as_bytes("body")), p2p::errStreamReset));
}

// The one exact read under every fixed-size field: an end before the first
// byte is the plain end, an end part of the way the sentinel (by identity, so
// callers' is() sees it), any other failure as the stream gave it.
TEST(MemStream, ReadFullEnds) {
  struct Case {
    const char* name;
    std::string sent;
    bool reset;  // else closed after sent
    base::Error want;
  };
  const Case cases[] = {
      {"whole", "abcdefgh", false, {}},
      {"more than asked", "abcdefghij", false, {}},
      {"nothing", "", false, p2p::errEOF},
      {"part of the way", "abc", false, errUnexpectedEOF},
      {"reset part of the way", "abc", true, p2p::errStreamReset},
  };
  for (const auto& c : cases) {
    auto [a, b] = mem_stream_pair();
    if (!c.sent.empty()) {
      ASSERT_FALSE(a->write(base::as_bytes(c.sent))) << c.name;
    }
    if (c.reset) {
      a->reset();
    } else {
      ASSERT_FALSE(a->close_write()) << c.name;
    }
    uint8_t buf[8];
    base::Error e = read_full(*b, base::MutBytesView(buf, 8));
    if (!c.want) {
      EXPECT_FALSE(e) << c.name << ": " << e.message();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "abcdefgh") << c.name;
    } else {
      EXPECT_TRUE(base::is(e, c.want)) << c.name << ": " << e.message();
    }
  }
  EXPECT_EQ(errUnexpectedEOF.message(), "unexpected EOF");
}

}  // namespace
}  // namespace tarnel
