// quic-probe: the QUIC transport on its own, for trying it against other
// libp2p implementations by hand. Every stream negotiates its protocol with
// multistream-select; the listener serves the echo and sink test protocols and
// answers identify and ping, so that a full libp2p peer can dial it.
//   quic-probe listen [--listen MULTIADDR] [--key FILE]
//   quic-probe dial MULTIADDR [--echo BYTES] [--streams N] [--key FILE]
//   quic-probe bench-dial MULTIADDR --bytes N [--key FILE]
// Results are JSON lines on stdout; "mbps" is 10^6 bytes/s.
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/statefile.h"
#include "p2p/core/errors.h"
#include "p2p/mss/mss.h"
#include "p2p/quic/quic.h"
#include "p2p/util/protobuf.h"

using namespace p2p;
using base::Bytes;
using base::Error;
using base::Result;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// The four protocol ids the listener answers; served() offers them in this order to mss::handle,
// and the dialer names one of them in each call to open().
constexpr std::string_view kEcho = "/tarnel-test/echo/1.0.0";
constexpr std::string_view kSink = "/tarnel-test/sink/1.0.0";
constexpr std::string_view kIdentify = "/ipfs/id/1.0.0";
constexpr std::string_view kPing = "/ipfs/ping/1.0.0";
// print_line is called from main and from the two io threads, so this lock keeps each JSON line
// whole on stdout.
std::mutex g_out;

void print_line(const json& j) {
  std::lock_guard lk(g_out);
  // std::endl flushes, so a process reading the pipe sees each result line as soon as it is
  // printed.
  std::cout << j.dump() << std::endl;
}

[[noreturn]] void fail(const std::string& what) {
  print_line(json{{"error", what}});
  std::exit(1);
}

struct Args {
  // Port 0 lets the OS pick a free UDP port; the listener prints the address it actually got, with
  // its /p2p/ suffix.
  std::string cmd, target, key, listen = "/ip4/127.0.0.1/udp/0/quic-v1";
  uint64_t echo = 0, bytes = 0;
  int streams = 1;
};

Args parse_args(int argc, char** argv) {
  Args a;
  if (argc < 2) fail("usage: quic-probe listen|dial|bench-dial ...");
  a.cmd = argv[1];
  // A flag's value is taken by next(), which advances i so the loop skips it; a flag given last
  // fails. The first bare argument becomes the target and any further one fails.
  for (int i = 2; i < argc; i++) {
    std::string s = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + s);
      return argv[++i];
    };
    if (s == "--key") a.key = next();
    else if (s == "--listen") a.listen = next();
    else if (s == "--echo") a.echo = std::stoull(next());
    else if (s == "--bytes") a.bytes = std::stoull(next());
    else if (s == "--streams") a.streams = std::stoi(next());
    else if (a.target.empty()) a.target = s;
    else fail("unexpected argument " + s);
  }
  return a;
}

PrivateKey load_key(const std::string& path) {
  // Without --key a fresh key is generated, so the peer id differs on every run.
  if (path.empty()) return *PrivateKey::generate();
  auto data = base::read_file(path);
  if (!data) fail("key: " + data.error().message());
  auto k = PrivateKey::unmarshal(*data);
  if (!k) fail("key: " + k.error().message());
  return *k;
}

// A function-local static builds the list once; identify sends the same list.
const std::vector<std::string>& served() {
  static const std::vector<std::string> p = {std::string(kEcho), std::string(kSink), std::string(kIdentify),
                                             std::string(kPing)};
  return p;
}

// ---- the protocols a listener serves ----

Task<void> serve_echo(std::shared_ptr<MuxedStream> s) {
  // Each chunk is written back before the next read. When a read fails or reaches the end, the
  // loop stops and the write side is closed, which gives the dialer's check_echo its end of
  // stream. A failed write resets the stream instead.
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) break;
    if (co_await s->write(base::BytesView(buf.data(), *n))) {
      s->reset();
      co_return;
    }
  }
  (void)co_await s->close_write();
}

Task<void> serve_sink(std::shared_ptr<MuxedStream> s) {
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) break;
    total += *n;
  }
  uint8_t out[8];
  // Big-endian count: 300 bytes (0x12C) becomes 00 00 00 00 00 00 01 2C, which bench-dial decodes
  // back by shifting each byte in.
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(total >> (56 - 8 * i));
  (void)co_await s->write(out);
  (void)co_await s->close_write();
}

Task<void> serve_ping(std::shared_ptr<MuxedStream> s) {
  uint8_t buf[32];
  // read_full yields an error value that is empty on success, so each full 32-byte payload is sent
  // back unchanged until a read or a write fails.
  while (!co_await read_full(*s, buf))
    if (co_await s->write(buf)) break;
  s->close();
}

// identify: our key, protocols and the address the peer came from.
Task<void> serve_identify(std::shared_ptr<MuxedStream> s, std::shared_ptr<quic::QuicConn> c, PublicKey key,
                          Multiaddr listen) {
  // Field numbers follow the identify message: 1 public key, 2 listen address, 3 one entry per
  // protocol, 4 the address observed for the peer, 5 protocol version, 6 agent version.
  pb::Writer w;
  w.bytes(1, key.marshal());
  w.bytes(2, listen.to_bytes());
  for (const auto& p : served()) w.string(3, p);
  w.bytes(4, c->remote_addr().to_bytes());
  w.string(5, "ipfs/0.1.0");
  w.string(6, "tarnel-quic-probe/0.1.0");
  (void)co_await write_delimited(*s, w.data());
  (void)co_await s->close_write();
}

// The first callback runs once per inbound stream and spawns a detached coroutine for it; the
// shared_ptr captures keep the stream and the connection alive until that coroutine ends.
void serve(std::shared_ptr<quic::QuicConn> c, const PublicKey& key, const Multiaddr& listen) {
  c->start(
      [c, key, listen](std::shared_ptr<MuxedStream> s) {
        asio::co_spawn(
            s->executor(),
            [s, c, key, listen]() -> Task<void> {
              auto proto = co_await mss::handle(*s, served());
              if (!proto) {
                s->reset();
                co_return;
              }
              // mss::handle only agrees on a member of served(), so the final else is the identify
              // case.
              if (*proto == kEcho) co_await serve_echo(s);
              else if (*proto == kSink) co_await serve_sink(s);
              else if (*proto == kPing) co_await serve_ping(s);
              else co_await serve_identify(s, c, key, listen);
            },
            asio::detached);
      },
      [peer = c->remote_peer()](Error e) {
        // The peer id is captured by value when serve runs, so this callback does not need the
        // connection object.
        print_line(json{{"event", "closed"}, {"peer", peer.to_string()}, {"reason", e.message()}});
      });
}

// Serves until stdin ends or a signal comes.
void wait_for_stop() {
  // Static so the captureless signal handlers, which must convert to plain function pointers, can
  // set it.
  static std::atomic<bool> stop{false};
  std::signal(SIGTERM, [](int) { stop = true; });
  std::signal(SIGINT, [](int) { stop = true; });
  char buf[256];
  while (!stop) {
    pollfd p{0, POLLIN, 0};
    // The 200 ms poll timeout means the stop flag is checked at least that often. A read returning
    // 0 (stdin at its end) or less (an error) stops serving; any input that is read is discarded.
    if (::poll(&p, 1, 200) > 0 && ::read(0, buf, sizeof buf) <= 0) break;
  }
}

// ---- the dialer's side ----

Task<Result<std::shared_ptr<MuxedStream>>> open(quic::QuicConn& c, std::string_view proto) {
  // Opens an outbound stream and proposes only this protocol through multistream-select, so a
  // listener that lacks it yields an error.
  auto s = co_await c.open_stream();
  if (!s) co_return s.error();
  std::vector<std::string> want = {std::string(proto)};
  auto r = co_await mss::select(**s, want);
  if (!r) co_return r.error();
  co_return *s;
}

Task<Error> send_all(MuxedStream& s, const Bytes& data) {
  constexpr size_t kChunk = 256 * 1024;
  // Writes in 256 KiB slices: 600 KiB goes out as 256, 256 and 88 KiB. Closing the write side ends
  // the echo server's read loop. Empty data only closes.
  for (size_t off = 0; off < data.size(); off += kChunk)
    if (auto e = co_await s.write(base::BytesView(data).subspan(off, std::min(kChunk, data.size() - off)))) co_return e;
  co_return co_await s.close_write();
}

Task<Result<bool>> check_echo(MuxedStream& s, const Bytes& data) {
  std::vector<uint8_t> buf(256 * 1024);
  size_t got = 0;
  bool match = true;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      if (is(n.error(), errEOF)) break;
      co_return n.error();
    }
    // Each chunk is compared against the same offset of the sent data. Once more bytes arrive than
    // were sent, short-circuiting skips memcmp and the mismatch sticks, but reading continues
    // until the end of stream.
    if (got + *n > data.size() || std::memcmp(buf.data(), data.data() + got, *n) != 0) match = false;
    got += *n;
  }
  // A short echo fails as well: every byte must match and the count must equal the size sent.
  co_return match && got == data.size();
}

Task<Result<bool>> echo_once(std::shared_ptr<quic::QuicConn> c, const Bytes& data) {
  using namespace asio::experimental::awaitable_operators;
  auto s = co_await open(*c, kEcho);
  if (!s) co_return s.error();
  // The awaitable && runs the sender and the checker together on one stream, so the echoed bytes
  // are read while sending is still going on.
  auto [werr, ok] = co_await (send_all(**s, data) && check_echo(**s, data));
  if (werr) co_return werr;
  co_return ok;
}

Bytes random_bytes(size_t n) {
  Bytes b(n);
  std::mt19937_64 rng(std::random_device{}());
  // Only whole 8-byte words come from the generator; for n = 20 the first 16 bytes are random and
  // the last 4 are not set here.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&b[i], &v, 8);
  }
  return b;
}

std::pair<quic::udp::endpoint, PeerId> target(const std::string& text) {
  auto ma = Multiaddr::parse(text);
  if (!ma) fail("address: " + ma.error().message());
  auto ep = quic::to_endpoint(*ma);
  // The text must parse, map to a UDP endpoint and be dialable as QUIC; without a /p2p/ part, the
  // expected peer passed to dial is a default PeerId.
  if (!ep || !quic::can_dial(*ma)) fail("not a QUIC address: " + text);
  return {*ep, ma->peer_id().value_or(PeerId())};
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse_args(argc, argv);
  asio::io_context io;
  // The work guard keeps io.run() from returning while idle, so both threads stay up until finish
  // resets it, stops the context and joins them.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) threads.emplace_back([&] { io.run(); });
  auto finish = [&](int code) {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return code;
  };
  PrivateKey key = load_key(a.key);
  PeerId self = PeerId::from_public_key(key.public_key());

  if (a.cmd == "listen") {
    auto ma = Multiaddr::parse(a.listen);
    auto local = ma ? quic::to_endpoint(*ma) : std::nullopt;
    if (!local) fail("listen address: " + a.listen);
    auto ep = quic::Endpoint::make(io.get_executor(), *local, key);
    if (!ep) fail(ep.error().message());
    Multiaddr addr = (*ep)->local_multiaddr();
    (*ep)->listen([key, addr](std::shared_ptr<quic::QuicConn> c) {
      print_line(json{{"event", "connected"}, {"peer", c->remote_peer().to_string()},
                      {"remoteAddr", c->remote_addr().to_string()}});
      serve(c, key.public_key(), addr);
    });
    print_line(json{{"peerId", self.to_string()}, {"addrs", {addr.to_string() + "/p2p/" + self.to_string()}}});
    wait_for_stop();
    (*ep)->close();
    return finish(0);
  }

  if (a.cmd != "dial" && a.cmd != "bench-dial") fail("unknown command " + a.cmd);
  if (a.target.empty()) fail(a.cmd + ": missing multiaddr");
  auto [remote, expected] = target(a.target);
  // The local socket binds the wildcard address of the remote's family, v4 or v6, on port 0.
  auto ep = quic::Endpoint::make(
      io.get_executor(),
      quic::udp::endpoint(remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                   : asio::ip::address(asio::ip::address_v6::any()),
                          0),
      key);
  if (!ep) fail(ep.error().message());
  auto t0 = Clock::now();
  // main blocks on the future until the handshake ends, so handshakeMs covers address resolution
  // through the completed dial.
  auto conn = asio::co_spawn(io, (*ep)->dial(remote, expected), asio::use_future).get();
  if (!conn) fail("dial: " + conn.error().message());
  auto c = *conn;
  double handshake_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // serve is called from a coroutine on the connection's executor and main waits for it, so the
  // dialer also answers streams the remote opens, such as identify or ping.
  asio::co_spawn(c->executor(), [&]() -> Task<void> { serve(c, key.public_key(), (*ep)->local_multiaddr()); co_return; },
                 asio::use_future)
      .get();

  json out{{"peerId", self.to_string()}, {"remotePeer", c->remote_peer().to_string()},
           {"handshakeMs", handshake_ms}};
  int code = 0;
  if (a.cmd == "dial") {
    Bytes data = random_bytes(a.echo);
    auto start = Clock::now();
    std::vector<std::future<Result<bool>>> runs;
    // With --echo 0 no stream opens, so echoed and mbps are 0. Every stream echoes the same
    // buffer, and the first failure exits.
    for (int i = 0; a.echo > 0 && i < a.streams; i++)
      runs.push_back(asio::co_spawn(c->executor(), echo_once(c, data), asio::use_future));
    bool match = true;
    for (auto& f : runs) {
      auto r = f.get();
      if (!r) fail("echo: " + r.error().message());
      match = match && *r;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // For example, --echo 1000000 --streams 4 gives 4000000 echoed bytes; if that took 2 s, mbps
    // is 2.0.
    uint64_t echoed = runs.empty() ? 0 : a.echo * static_cast<uint64_t>(a.streams);
    out["echoed"] = echoed;
    out["match"] = match;
    out["mbps"] = echoed ? static_cast<double>(echoed) / secs / 1e6 : 0.0;
    code = match ? 0 : 1;
  } else {
    auto count = asio::co_spawn(
                     c->executor(),
                     [&]() -> Task<Result<uint64_t>> {
                       auto s = co_await open(*c, kSink);
                       if (!s) co_return s.error();
                       Bytes chunk = random_bytes(256 * 1024);
                       // One random 256 KiB chunk is resent; 600000 bytes go out as 262144, 262144
                       // and 75712.
                       for (uint64_t left = a.bytes; left > 0;) {
                         size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
                         if (auto e = co_await (*s)->write(base::BytesView(chunk).first(n))) co_return e;
                         left -= n;
                       }
                       if (auto e = co_await (*s)->close_write()) co_return e;
                       uint8_t reply[8];
                       if (auto e = co_await read_full(**s, reply)) co_return e;
                       uint64_t v = 0;
                       // Decodes the sink's big-endian 8-byte count, the reverse of serve_sink's
                       // encoding.
                       for (uint8_t b : reply) v = v << 8 | b;
                       co_return v;
                     }(),
                     asio::use_future);
    // The measured time runs until the count arrives, so it includes opening the stream and
    // negotiating it.
    auto start = Clock::now();
    auto r = count.get();
    if (!r) fail("bench: " + r.error().message());
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    out["bytes"] = a.bytes;
    out["seconds"] = secs;
    out["mbps"] = static_cast<double>(a.bytes) / secs / 1e6;
    // A count that differs from the bytes sent is still reported, with an error field and exit
    // status 1.
    if (*r != a.bytes) {
      out["error"] = fmt::format("sink counted {} bytes", *r);
      code = 1;
    }
  }
  print_line(out);
  // The connection is closed on its own executor, waiting for that to finish before the endpoint
  // closes and finish joins the threads.
  asio::co_spawn(c->executor(), [&]() -> Task<void> { c->close(); co_return; }, asio::use_future).get();
  (*ep)->close();
  return finish(code);
}
