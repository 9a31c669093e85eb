/*
 * Tests multistream-select over in-memory stream pairs driven by one io_context. A dialer or
 * listener coroutine runs either against the other role or against hand-written bytes, and its
 * result lands in a std::optional slot filled by spawn. The *_then_read wrappers negotiate and
 * then read a fixed number of further bytes, which checks that negotiation stops exactly at its
 * last message. Error cases feed input, close the writer, and check which sentinel error the
 * result wraps.
 */
#include "p2p/mss/mss.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/encoding.h"
#include "p2p/core/errors.h"
#include "p2p/core/memstream.h"

namespace p2p::mss {
namespace {

using Strings = std::vector<std::string>;
using StrResult = base::Result<std::string>;

template <class T>
void spawn(asio::io_context& io, Task<T> task, std::optional<T>& out) {
  // Exceptions escaping the coroutine are rethrown from io.run. out is captured by reference, so
  // it must outlive the run of the io_context.
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
}

base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sends bytes, then reads n bytes back (what the other side answered).
Task<base::Result<base::Bytes>> exchange(ByteStream* s, base::Bytes send, size_t n) {
  if (auto err = co_await s->write(send)) co_return err;
  base::Bytes got(n);
  if (auto err = co_await read_full(*s, got)) co_return err;
  co_return got;
}

Task<base::Result<std::string>> select_then_read(ByteStream* s, Strings protos, size_t extra, std::string* tail) {
  auto r = co_await select(*s, protos);
  if (!r) co_return r;
  std::string got(extra, '\0');
  if (extra > 0) {
    if (auto err = co_await read_full(*s, base::MutBytesView(reinterpret_cast<uint8_t*>(got.data()), extra)))
      co_return err;
  }
  *tail = got;
  co_return r;
}

Task<base::Result<std::string>> handle_then_read(ByteStream* s, Strings supported, size_t extra, std::string* tail) {
  auto r = co_await handle(*s, supported);
  if (!r) co_return r;
  std::string got(extra, '\0');
  if (extra > 0) {
    if (auto err = co_await read_full(*s, base::MutBytesView(reinterpret_cast<uint8_t*>(got.data()), extra)))
      co_return err;
  }
  *tail = got;
  co_return r;
}

Task<base::Error> write_bytes(ByteStream* s, base::Bytes b) { co_return co_await s->write(b); }

TEST(Mss, WireForm) {
  EXPECT_EQ(base::hex_encode(encode_message("na")), "036e610a");
  EXPECT_EQ(base::to_string(encode_message(kProtocolId)), "\x13/multistream/1.0.0\n");
  // 200 letters plus the newline is 201, above 127, so the varint length needs two bytes.
  EXPECT_EQ(encode_message(std::string(200, 'a')).size(), 2 + 201u);  // two-byte length
}

TEST(Mss, Negotiates) {
  struct Case {
    const char* name;
    Strings dialer, listener;
    std::string want;  // empty: none in common
  };
  // In "after na" the listener refuses the first two proposals. "long ids" needs a two-byte length
  // yet stays below kMaxMessage.
  const Case cases[] = {
      {"first choice", {"/noise", "/tls/1.0.0"}, {"/tls/1.0.0", "/noise"}, "/noise"},
      {"after na", {"/tls/1.0.0", "/mplex/6.7.0", "/noise"}, {"/noise"}, "/noise"},
      {"long ids", {std::string(300, 'x'), "/y"}, {"/y", std::string(300, 'x')}, std::string(300, 'x')},
      {"none in common", {"/a", "/b"}, {"/c"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = mem_stream_pair(io.get_executor());
    std::optional<StrResult> d, l;
    std::string dtail, ltail;
    spawn(io, select_then_read(a.get(), c.dialer, 0, &dtail), d);
    spawn(io, handle_then_read(b.get(), c.listener, 0, &ltail), l);
    // With nothing in common the listener waits for more proposals: run until
    // the dialer is done, then hang up.
    while (!d && io.run_one()) {
    }
    ASSERT_TRUE(d);
    if (c.want.empty()) {
      ASSERT_FALSE(d->ok());
      EXPECT_TRUE(is(d->error(), errProtocolsNotSupported)) << d->error().message();
      EXPECT_EQ(d->error().message(), "protocols not supported: [/a /b]");
      // Closing the dialer's end makes the listener, still waiting for a proposal, fail with EOF.
      a->close();
      io.run();
      ASSERT_TRUE(l && !l->ok());
      EXPECT_TRUE(is(l->error(), errEOF));
      continue;
    }
    // With a match both sides finish on their own, so run can drain the context.
    io.run();
    ASSERT_TRUE(d->ok()) << d->error().message();
    ASSERT_TRUE(l && l->ok()) << l->error().message();
    EXPECT_EQ(**d, c.want);
    EXPECT_EQ(**l, c.want);
  }
}

// Both sides read exactly the negotiation: what the peer sent right behind it
// in the same write is still in the stream.
TEST(Mss, LeavesFollowingBytes) {
  asio::io_context io;
  {
    auto [a, b] = mem_stream_pair(io.get_executor());
    std::optional<StrResult> d;
    std::optional<base::Error> w;
    std::string tail;
    spawn(io, select_then_read(a.get(), {"/x", "/noise"}, 5, &tail), d);
    // A listener that answers at once, header and answers in one packet.
    base::Bytes reply = concat({encode_message(kProtocolId), encode_message("na"), encode_message("/noise"),
                                base::to_bytes("hello")});
    // The whole reply goes out in one write, so the dialer finds "na", the accepted "/noise" and
    // "hello" already buffered together.
    spawn(io, write_bytes(b.get(), reply), w);
    io.run();
    // run has returned, so the context must be restarted before the second block uses it.
    io.restart();
    ASSERT_TRUE(d && d->ok()) << d->error().message();
    EXPECT_EQ(**d, "/noise");
    EXPECT_EQ(tail, "hello");
  }
  {
    auto [a, b] = mem_stream_pair(io.get_executor());
    std::optional<StrResult> l;
    std::optional<base::Error> w;
    std::string tail;
    spawn(io, handle_then_read(b.get(), {"/noise"}, 5, &tail), l);
    // The listener must stop after the proposal and leave "world" for the five-byte read.
    base::Bytes req = concat({encode_message(kProtocolId), encode_message("/noise"), base::to_bytes("world")});
    spawn(io, write_bytes(a.get(), req), w);
    io.run();
    ASSERT_TRUE(l && l->ok()) << l->error().message();
    EXPECT_EQ(tail, "world");
  }
}

TEST(Mss, DialerPipelinesHeaderAndFirstProposal) {
  asio::io_context io;
  auto [a, b] = mem_stream_pair(io.get_executor());
  std::optional<StrResult> d;
  std::string tail;
  spawn(io, select_then_read(a.get(), {"/noise"}, 0, &tail), d);
  // Nothing answers: all the dialer sent is already there.
  io.poll();
  base::Bytes buf(64);
  std::optional<base::Result<size_t>> r;
  // The buffered bytes are expected to be exactly the header followed by "/noise", with nothing
  // else from the dialer.
  spawn(io, b->read_some(buf), r);
  io.poll();
  // Closing lets the dialer, still waiting for the listener's header, end with an error so io.run
  // returns.
  b->close();
  io.run();
  ASSERT_TRUE(r && r->ok());
  buf.resize(**r);
  EXPECT_TRUE(buf == concat({encode_message(kProtocolId), encode_message("/noise")}));
}

TEST(Mss, ListsProtocols) {
  asio::io_context io;
  auto [a, b] = mem_stream_pair(io.get_executor());
  std::optional<StrResult> l;
  std::optional<base::Result<base::Bytes>> got;
  std::string tail;
  spawn(io, handle_then_read(b.get(), {"/a", "/bc"}, 0, &tail), l);
  // Our header, then the list: one message holding each protocol as a message,
  // closed by a newline.
  base::Bytes want = concat({encode_message(kProtocolId), {0x0a, 0x03, '/', 'a', '\n', 0x04, '/', 'b', 'c', '\n', '\n'}});
  // want is the listener's header and then the list frame. Its 0x0a length counts the 9 bytes of
  // the two inner messages plus the closing newline.
  spawn(io, exchange(a.get(), concat({encode_message(kProtocolId), encode_message(kList)}), want.size()), got);
  io.poll();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(base::hex_encode(**got), base::hex_encode(want));
  EXPECT_FALSE(l);  // still listening for a proposal
  // Closing ends the waiting listener so io.run can return.
  a->close();
  io.run();
}

TEST(Mss, ListenerRejectsBadInput) {
  struct Case {
    const char* name;
    base::Bytes in;  // what the dialer sends before hanging up
    const base::Error* want;
  };
  base::Bytes hdr = encode_message(kProtocolId);
  base::Bytes many = hdr;
  // Exactly kMaxProposals refused proposals are sent, so the listener gives up without waiting for
  // the close.
  for (int i = 0; i < kMaxProposals; ++i) {
    auto m = encode_message("/nope");
    many.insert(many.end(), m.begin(), m.end());
  }
  // 0x81 0x08 decodes as 1 + 8*128 = 1025, one over kMaxMessage. The nine-byte huge length decodes
  // to 2^63 - 1, still a valid varint, so it too is rejected as too large. 0x83 0x00 encodes 3 in
  // two bytes. A cut inside the length or the body is expected to surface as EOF rather than a
  // protocol error.
  const Case cases[] = {
      {"wrong header", encode_message("/multistream/2.0.0"), &errProtocol},
      {"proposal before header", encode_message("/noise"), &errProtocol},
      {"no newline", concat({hdr, {0x03, '/', 'a', 'b'}}), &errProtocol},
      {"empty message", concat({hdr, {0x00}}), &errProtocol},
      {"too long", concat({hdr, {0x81, 0x08}}), &errMessageTooLarge},  // 1025
      {"huge length", concat({hdr, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}}), &errMessageTooLarge},
      {"length not minimal", concat({hdr, {0x83, 0x00}}), &errProtocol},
      {"endless length", concat({hdr, base::Bytes(10, 0xff)}), &errProtocol},
      {"ends inside length", concat({hdr, {0x85}}), &errEOF},
      {"ends inside message", concat({hdr, {0x07, '/', 'n'}}), &errEOF},
      {"too many proposals", many, &errProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = mem_stream_pair(io.get_executor());
    std::optional<StrResult> l;
    std::optional<base::Error> w;
    std::string tail;
    spawn(io, handle_then_read(b.get(), {"/noise"}, 0, &tail), l);
    spawn(io, write_bytes(a.get(), c.in), w);
    // poll delivers the input and lets the listener consume it; closing afterwards turns any wait
    // for more into EOF.
    io.poll();
    a->close();
    io.run();
    ASSERT_TRUE(l && !l->ok());
    EXPECT_TRUE(is(l->error(), *c.want)) << l->error().message();
  }
}

TEST(Mss, DialerRejectsBadAnswers) {
  struct Case {
    const char* name;
    base::Bytes reply;
    const base::Error* want;
  };
  base::Bytes hdr = encode_message(kProtocolId);
  // "hangs up" sends only a valid header, so the dialer meets the end of the stream while waiting
  // for its answer. "other protocol" answers with something that is neither "/noise" nor "na".
  const Case cases[] = {
      {"wrong header", encode_message("/other/1.0.0"), &errProtocol},
      {"other protocol", concat({hdr, encode_message("/tls/1.0.0")}), &errProtocol},
      {"hangs up", hdr, &errEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = mem_stream_pair(io.get_executor());
    std::optional<StrResult> d;
    std::optional<base::Error> w;
    std::string tail;
    spawn(io, select_then_read(a.get(), {"/noise"}, 0, &tail), d);
    spawn(io, write_bytes(b.get(), c.reply), w);
    io.poll();
    b->close();
    io.run();
    ASSERT_TRUE(d && !d->ok());
    EXPECT_TRUE(is(d->error(), *c.want)) << d->error().message();
  }
}

}  // namespace
}  // namespace p2p::mss
