// p2p-peer: a small peer on the host library, for interop tests and benchmarks.
//   p2p-peer listen [--key FILE] [--listen MULTIADDR]...
//   p2p-peer dial MULTIADDR [--echo BYTES] [--streams N] [--key FILE]
//   p2p-peer bench-dial MULTIADDR... --bytes N [--streams N] [--duplex]
//   p2p-peer keygen FILE | keyid FILE | maddr | maddr-bytes
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/statefile.h"
#include "p2p/core/errors.h"
#include "p2p/host/basic_host.h"
#include "p2p/mdns/mdns.h"
#include "os/os.h"
#include "tools/common/stdin_lines.h"

using namespace p2p;
using base::Error;
using json = nlohmann::ordered_json;
using namespace boost::asio::experimental::awaitable_operators;

// The echo test protocol's handler: every byte goes back; our write side
// closes once the remote's has. Shared by the relay commands.
Task<void> serve_echo(std::shared_ptr<Stream> s) {
  // Each read_some fills at most this 256 KiB buffer, and whatever it returned is written back
  // before the next read, so the echo never holds more than one buffer of the remote's data.
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    // Any read failure ends the loop, the remote's end of stream included, so the write side is
    // half-closed only after everything read has been sent back.
    if (!n) break;
    // A failed write leaves the stream unable to carry the echo further, so it is reset instead of
    // going through the close_write and close sequence below.
    if (co_await s->write(base::BytesView(buf.data(), *n))) {
      s->reset();
      co_return;
    }
  }
  (void)co_await s->close_write();
  // The full close comes after close_write, so the remote first sees the end of our data and then
  // the stream is released.
  s->close();
}

namespace {

// The echo id equals kEchoProto in relay_cmd.cpp, so streams opened by the relay commands reach
// the same serve_echo handler.
constexpr std::string_view kEcho = "/tarnel-test/echo/1.0.0";
constexpr std::string_view kSink = "/tarnel-test/sink/1.0.0";
// Set by the signal handler installed in wait_for_stop and polled by its loop; atomic so the
// handler's store is seen there.
std::atomic<bool> g_stop{false};
// Held by print_line for the whole dump and endl, so two events never interleave within a line.
std::mutex g_out_mu;

// One JSON line on stdout; lines from different threads never mix.
void print_line(const json& j) {
  std::lock_guard lk(g_out_mu);
  std::cout << j.dump() << std::endl;
}

// Prints {"error": what} and exits with status 1; being noreturn, it can end any branch, including
// inside parse_args' next lambda.
[[noreturn]] void fail(const std::string& what) {
  json j;
  j["error"] = what;
  std::cout << j.dump() << std::endl;
  std::exit(1);
}

// An empty path gives a fresh key held only in memory. An existing file is parsed as a marshalled
// key. A missing file gets a new key written to it. Any other read error is returned unchanged.
base::Result<PrivateKey> load_or_make_key(const std::string& path) {
  if (path.empty()) return PrivateKey::generate();
  auto data = base::read_file(path);
  if (data) return PrivateKey::unmarshal(*data);
  // Only "does not exist" leads to generating a key, so a permission or I/O error never replaces
  // the contents of an existing key file.
  if (!base::is(data.error(), base::errNotExist)) return data.error();
  auto k = PrivateKey::generate();
  if (!k) return k;
  // The key is returned only after it was written, so a later run with the same path loads it and
  // keeps the same peer id.
  if (auto e = base::write_private_in_place(path, k->marshal())) return e;
  return k;
}

// The sink protocol counts every byte until the remote ends its side, then answers with the total
// as 8 bytes, most significant first. Example: 1,000,000 bytes is 0x0F4240 and goes out as 00 00
// 00 00 00 0F 42 40.
Task<void> serve_sink(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) break;
    total += *n;
  }
  uint8_t out[8];
  // Byte i takes bits 63-8i down to 56-8i, so out[0] holds the top byte; sink_on decodes the count
  // by shifting left 8 bits per byte in the same order.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(total >> (56 - 8 * i));
  (void)co_await s->write(out);
  (void)co_await s->close_write();
  s->close();
}

std::vector<std::string> addr_texts(const std::vector<Multiaddr>& v, const PeerId* with) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string() + (with ? "/p2p/" + with->to_string() : ""));
  return out;
}

// Serves until stdin ends or a signal comes; each input line is a command.
void wait_for_stop(const std::function<void(const std::string&)>& on_line) {
  (void)os::install_signal_handler([](int) { g_stop = true; });
  // next waits at most 200 ms, so the loop rechecks g_stop at least that often even while stdin is
  // silent.
  tools::StdinLines input;
  while (!g_stop && !input.ended()) {
    if (auto line = input.next(std::chrono::milliseconds(200))) on_line(*line);
  }
}

// Refuses every inbound connection once the handshake has named the peer.
struct RefuseInbound : ConnectionGater {
  // Outbound connections always pass. An inbound one is reported as a "refused" event with the
  // peer's id and then rejected, which is possible only once the security handshake has named the
  // peer.
  bool intercept_secured(Direction d, const PeerId& p, const ConnAddrs&) override {
    if (d != Direction::inbound) return true;
    print_line(json{{"event", "refused"}, {"peer", p.to_string()}});
    return false;
  }
};

// Flags for listen, dial, bench-dial, keygen, keyid and the maddr commands; kad and relay read
// their own arguments.
struct Args {
  std::string cmd, target, key;
  std::vector<std::string> more_targets;  // bench-dial: one connection to each
  bool duplex = false;
  std::vector<std::string> listen;
  uint64_t echo = 0, bytes = 0;
  int streams = 1;
  bool refuse_inbound = false;
  std::string mdns;  // service name: discover peers by mDNS and connect to them
};

// Flags may come anywhere after the command. The first bare word becomes target, later bare words
// are extra targets for bench-dial only, and any other command fails on a second one. Numeric
// values go through stoull and stoi, which throw on text that is not a number.
Args parse_args(int argc, char** argv) {
  Args a;
  if (argc < 2) fail("usage: p2p-peer listen|dial|bench-dial|keygen|keyid|maddr|maddr-bytes ...");
  a.cmd = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    // Takes the next argv entry as the flag's value and advances i, so the loop does not read that
    // value again as an argument.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + s);
      return argv[++i];
    };
    if (s == "--key") a.key = next();
    else if (s == "--listen") a.listen.push_back(next());
    else if (s == "--echo") a.echo = std::stoull(next());
    else if (s == "--bytes") a.bytes = std::stoull(next());
    else if (s == "--streams") a.streams = std::stoi(next());
    else if (s == "--refuse-inbound") a.refuse_inbound = true;
    else if (s == "--mdns") a.mdns = next();
    else if (s == "--duplex") a.duplex = true;
    else if (a.target.empty()) a.target = s;
    else if (a.cmd == "bench-dial") a.more_targets.push_back(s);
    else fail("unexpected argument " + s);
  }
  return a;
}

// Weak, so print_identify, which runs from a host callback, never keeps the host alive; start_host
// sets it.
std::weak_ptr<BasicHost> g_host;

// Prints what identify left in the peerstore for the remote peer: protocols, listen addresses and
// agent. Does nothing once the host is gone.
void print_identify(const std::shared_ptr<Conn>& c) {
  auto h = g_host.lock();
  if (!h) return;
  const PeerId& p = c->remote_peer();
  json j;
  j["event"] = "identify";
  j["peer"] = p.to_string();
  j["protocols"] = h->peerstore().protocols(p);
  j["listenAddrs"] = addr_texts(h->peerstore().addrs(p), nullptr);
  j["agentVersion"] = h->peerstore().agent(p);
  print_line(j);
}

// With listen, the host also gets the identify printer, the optional refusing gater and listen
// addresses. Without it, no listen addresses are added here. The echo and sink handlers are
// registered in both cases.
std::shared_ptr<BasicHost> start_host(const Args& a, bool listen) {
  auto key = load_or_make_key(a.key);
  if (!key) fail("key: " + key.error().message());
  HostConfig cfg;
  cfg.key = *key;
  if (listen) {
    cfg.on_identified = [](std::shared_ptr<Conn> c) { print_identify(c); };
    if (a.refuse_inbound) cfg.gater = std::make_shared<RefuseInbound>();
    std::vector<std::string> l = a.listen;
    // Port 0 lets the OS pick a free port; cmd_listen prints the address that results.
    if (l.empty()) l = {"/ip4/127.0.0.1/tcp/0"};
    for (const auto& t : l) {
      auto m = Multiaddr::parse(t);
      if (!m) fail("listen address " + t + ": " + m.error().message());
      cfg.listen.push_back(*m);
    }
  }
  auto h = make_basic_host(std::move(cfg));
  if (!h) fail("host: " + h.error().message());
  auto host = *h;
  g_host = host;
  host->set_stream_handler(std::string(kEcho), [](std::shared_ptr<Stream> s) {
    // Detached: the handler returns at once, and the coroutine keeps the stream alive through its
    // own shared_ptr until it ends.
    asio::co_spawn(s->executor(), serve_echo(s), asio::detached);
  });
  host->set_stream_handler(std::string(kSink), [](std::shared_ptr<Stream> s) {
    asio::co_spawn(s->executor(), serve_sink(s), asio::detached);
  });
  return host;
}

// Coroutines here take their arguments by value and are plain functions: GCC 12
// mishandles the captures of lambda coroutines.
Task<Error> send_pattern(std::shared_ptr<Stream> s, std::shared_ptr<const base::Bytes> data, uint64_t n) {
  // Sends n bytes by repeating the pattern in chunks of min(remaining, pattern size). Example: 2.5
  // MiB with a 1 MiB pattern goes out as 1 MiB, 1 MiB and 0.5 MiB, so stream byte j is pattern[j %
  // size], which check_pattern relies on.
  for (uint64_t sent = 0; sent < n;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n - sent, data->size()));
    if (auto e = co_await s->write(base::BytesView(data->data(), k))) co_return e;
    sent += k;
  }
  // Half-closing tells the echo server the input is over, so it closes its side and the reader
  // gets EOF.
  co_return co_await s->close_write();
}

// Each byte must equal pattern[offset % size], and exactly n bytes must arrive before EOF. Only
// EOF ends the loop cleanly; any other read error is returned.
Task<Error> check_pattern(std::shared_ptr<Stream> s, std::shared_ptr<const base::Bytes> data, uint64_t n) {
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto r = co_await s->read_some(buf);
    if (!r) {
      if (base::is(r.error(), errEOF)) break;
      co_return r.error();
    }
    for (size_t i = 0; i < *r; ++i)
      if (buf[i] != (*data)[(got + i) % data->size()]) co_return Error::make("echo mismatch");
    got += *r;
  }
  if (got != n) co_return base::errorf("echoed {} of {} bytes", got, n);
  co_return Error();
}

Task<Error> echo_on(std::shared_ptr<Stream> s, uint64_t n) {
  // The pattern is n clamped to between 1 byte and 1 MiB. Example: n = 0 gives 1 byte, so the
  // modulo in check_pattern has a non-zero divisor; n = 5,000,000 gives 1,048,576 bytes, reused by
  // send_pattern.
  auto data = std::make_shared<base::Bytes>(std::min<uint64_t>(std::max<uint64_t>(n, 1), 1 << 20));
  randombytes_buf(data->data(), data->size());
  // Sending and checking run concurrently, and the tuple holds both results; a write error is
  // reported ahead of a read error.
  auto [we, re] = co_await (send_pattern(s, data, n) && check_pattern(s, data, n));
  s->close();
  co_return we ? we : re;
}

// Sends n random bytes on a fresh echo stream and checks that they come back.
Task<Error> echo_once(std::shared_ptr<BasicHost> h, PeerId peer, uint64_t n) {
  std::vector<std::string> protos{std::string(kEcho)};
  // Opens a stream to peer that negotiates the echo protocol, using a connection to it.
  auto sr = co_await h->new_stream(base::Context::background(), peer, protos);
  if (!sr) co_return sr.error();
  // The exchange runs on the stream's own executor and this coroutine awaits its Error, so all of
  // the stream's I/O stays on that executor.
  co_return co_await asio::co_spawn((*sr)->executor(), echo_on(*sr, n), asio::use_awaitable);
}

// The sink sends nothing until our write side is closed, so the send finishes first and only then
// is the 8-byte count read.
Task<Error> sink_on(std::shared_ptr<Stream> s, uint64_t n) {
  auto data = std::make_shared<base::Bytes>(1 << 20);
  randombytes_buf(data->data(), data->size());
  if (auto e = co_await send_pattern(s, data, n)) co_return e;
  uint8_t cnt[8];
  if (auto e = co_await read_full(*s, cnt)) co_return e;
  uint64_t got = 0;
  // Undoes serve_sink's encoding: each byte shifts the total left 8 bits. Example: 00 00 00 00 00
  // 0F 42 40 gives 1,000,000.
  for (uint8_t b : cnt) got = got << 8 | b;
  s->close();
  if (got != n) co_return base::errorf("sink counted {} of {} bytes", got, n);
  co_return Error();
}

Task<Error> sink_once(std::shared_ptr<BasicHost> h, PeerId peer, uint64_t n) {
  std::vector<std::string> protos{std::string(kSink)};
  auto sr = co_await h->new_stream(base::Context::background(), peer, protos);
  if (!sr) co_return sr.error();
  co_return co_await asio::co_spawn((*sr)->executor(), sink_on(*sr, n), asio::use_awaitable);
}

// The address must end in /p2p/<id>; the id is taken out and the rest becomes the peer's only dial
// address.
PeerInfo target_info(const std::string& text) {
  auto m = Multiaddr::parse(text);
  if (!m) fail("address " + text + ": " + m.error().message());
  auto pid = m->peer_id();
  if (!pid) fail("address " + text + " has no /p2p/ part");
  return PeerInfo{*pid, {m->without_peer_id()}};
}

// Dials with a 20 s timeout, gives identify up to 10 s, pings once, then runs --streams concurrent
// echoes of --echo bytes each. Prints one JSON object and returns 1 only when an echo failed.
int cmd_dial(const Args& a) {
  auto pi = target_info(a.target);
  auto h = start_host(a, false);
  using clock = std::chrono::steady_clock;
  json out;
  out["peerId"] = h->id().to_string();
  out["remotePeer"] = pi.id.to_string();
  // The timeout covers only the connect; cancel releases it as soon as connect returns.
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(20));
  if (auto e = h->run_blocking(h->connect(ctx, pi))) fail(e.message());
  cancel();
  auto conns = h->conns_to_peer(pi.id);
  if (conns.empty()) fail("no connection after dial");
  (void)h->run_blocking(h->wait_identified(conns[0], clock::now() + std::chrono::seconds(10)));
  // The ping gets no timeout of its own.
  auto rtt = h->run_blocking(h->ping(base::Context::background(), pi.id));
  if (!rtt) fail("ping: " + rtt.error().message());
  // The round trip is printed in fractional milliseconds.
  out["rttMs"] = std::chrono::duration<double, std::milli>(*rtt).count();
  // wait_identified's result is ignored, so these fields are whatever the peerstore holds once
  // that wait ends.
  out["identify"] = {{"protocols", h->peerstore().protocols(pi.id)},
                     {"listenAddrs", addr_texts(h->peerstore().addrs(pi.id), nullptr)},
                     {"agentVersion", h->peerstore().agent(pi.id)}};
  bool ok = true;
  if (a.echo > 0) {
    auto start = clock::now();
    // Futures let this thread block on each result while the coroutines run on the host's
    // executor.
    std::vector<std::future<Error>> fs;
    for (int i = 0; i < a.streams; ++i)
      fs.push_back(asio::co_spawn(h->executor(), echo_once(h, pi.id, a.echo), asio::use_future));
    std::string err;
    for (auto& f : fs)
      if (auto e = f.get(); e && err.empty()) err = e.message();
    double secs = std::chrono::duration<double>(clock::now() - start).count();
    // Example: --echo 1000000 --streams 4 without errors reports 4,000,000 echoed; any failure
    // reports 0.
    out["echoed"] = err.empty() ? a.echo * a.streams : 0;
    out["match"] = err.empty();
    // Counts one direction's bytes over the wall time of all streams together. Example: 4,000,000
    // bytes in 2 s gives 2.
    out["mbps"] = static_cast<double>(a.echo * a.streams) / 1e6 / secs;
    if (!err.empty()) out["error"] = err;
    ok = err.empty();
  }
  std::cout << out.dump() << std::endl;
  (void)h->close();
  return ok ? 0 : 1;
}

// Reads to the end, counting.
Task<Error> count_until_end(std::shared_ptr<Stream> s, uint64_t n) {
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto r = co_await s->read_some(buf);
    if (!r) {
      if (base::is(r.error(), errEOF)) break;
      co_return r.error();
    }
    got += *r;
  }
  if (got != n) co_return base::errorf("echoed {} of {} bytes", got, n);
  co_return Error();
}

// n bytes out on an echo stream while they come back: both directions at once.
Task<Error> duplex_on(std::shared_ptr<Stream> s, uint64_t n) {
  // A fixed 1 MiB pattern, which send_pattern repeats for any n.
  auto data = std::make_shared<base::Bytes>(1 << 20);
  randombytes_buf(data->data(), data->size());
  auto [we, re] = co_await (send_pattern(s, data, n) && count_until_end(s, n));
  s->close();
  // The wrap tells which direction failed first in the result.
  if (we) co_return base::wrap("sending", we);
  if (re) co_return base::wrap("receiving", re);
  co_return Error();
}

Task<Error> duplex_once(std::shared_ptr<BasicHost> h, PeerId peer, uint64_t n) {
  std::vector<std::string> protos{std::string(kEcho)};
  auto sr = co_await h->new_stream(base::Context::background(), peer, protos);
  if (!sr) co_return sr.error();
  co_return co_await asio::co_spawn((*sr)->executor(), duplex_on(*sr, n), asio::use_awaitable);
}

// VmRSS or VmHWM of this process, in KiB.
long self_status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return 0;
}

// One connection to each target, then --streams streams on each at once, each
// carrying --bytes (to a sink, or with --duplex to an echo and back).
int cmd_bench_dial(const Args& a) {
  // Every target is parsed before the host starts, so a bad address fails before any dialling.
  std::vector<PeerInfo> peers{target_info(a.target)};
  for (const auto& t : a.more_targets) peers.push_back(target_info(t));
  auto h = start_host(a, false);
  // new_stream is given only a peer id, so the addresses go into the peerstore first.
  for (const auto& pi : peers) h->peerstore().add_addrs(pi.id, pi.addrs);
  using clock = std::chrono::steady_clock;
  double setup_ms = 0;
  for (const auto& pi : peers) {
    auto t0 = clock::now();
    // The first stream to each peer sets up its connection; setupMs records only the first peer's
    // time.
    auto sr = h->run_blocking(h->new_stream(base::Context::background(), pi.id, {std::string(kEcho)}));
    if (!sr) fail("first stream: " + sr.error().message());
    if (setup_ms == 0) setup_ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    // On the stream's strand, never from this thread.
    auto s = *sr;
    // Only this stream is reset; the measured streams to the same peer open after it.
    asio::post(s->executor(), [s] { s->reset(); });
  }
  // rssBeforeKiB is sampled after every connection exists, and rssPeakKiB is the process's peak
  // (VmHWM) after all streams finished.
  long rss_before = self_status_kib("VmRSS:");
  auto t1 = clock::now();
  std::vector<std::future<Error>> fs;
  for (const auto& pi : peers)
    for (int i = 0; i < a.streams; ++i)
      fs.push_back(asio::co_spawn(h->executor(), a.duplex ? duplex_once(h, pi.id, a.bytes) : sink_once(h, pi.id, a.bytes),
                                  asio::use_future));
  for (auto& f : fs)
    if (auto e = f.get()) fail(e.message());
  double secs = std::chrono::duration<double>(clock::now() - t1).count();
  // Example: --bytes 10000000, --streams 8 and 2 targets give 160,000,000.
  uint64_t total = a.bytes * static_cast<uint64_t>(a.streams) * peers.size();
  json out;
  out["bytes"] = total;  // in each direction
  out["seconds"] = secs;
  out["mbps"] = static_cast<double>(total) / 1e6 / secs;
  out["setupMs"] = setup_ms;
  out["rssBeforeKiB"] = rss_before;
  out["rssPeakKiB"] = self_status_kib("VmHWM:");
  std::cout << out.dump() << std::endl;
  (void)h->close();
  return 0;
}

// Prints the peer id and dialable addresses, optionally starts mDNS discovery, then serves until
// stdin ends or a signal arrives. The input line "stats" prints connection count and byte totals,
// overall and for echo.
int cmd_listen(const Args& a) {
  auto h = start_host(a, true);
  json out;
  out["peerId"] = h->id().to_string();
  auto id = h->id();
  out["addrs"] = addr_texts(h->addrs(), &id);
  print_line(out);
  std::unique_ptr<mdns::MdnsService> md;
  if (!a.mdns.empty()) {
    // A weak capture keeps the mDNS callback from holding the host alive; peers we already have a
    // connection to are skipped.
    std::weak_ptr<BasicHost> w = h;
    md = std::make_unique<mdns::MdnsService>(mdns::options_for_host(h, a.mdns, [w](const PeerInfo& pi) {
      auto host = w.lock();
      if (!host || !host->conns_to_peer(pi.id).empty()) return;
      // The completion handler prints one mdns-connect event per attempt, with ok true when
      // connect returned no error.
      asio::co_spawn(host->executor(), host->connect(base::Context::background(), pi), [pi](std::exception_ptr, Error e) {
        print_line(json{{"event", "mdns-connect"}, {"peer", pi.id.to_string()}, {"ok", !e}, {"error", e.message()}});
      });
    }));
    if (auto e = md->start()) fail("mdns: " + e.message());
  }
  wait_for_stop([&](const std::string& cmd) {
    // Every line other than "stats" is ignored.
    if (cmd != "stats") return;
    auto all = h->bandwidth().totals();
    auto echo = h->bandwidth().for_protocol(kEcho);
    print_line(json{{"event", "stats"},
                    {"conns", h->conns().size()},
                    {"in", all.total_in},
                    {"out", all.total_out},
                    {"echoIn", echo.total_in},
                    {"echoOut", echo.total_out}});
  });
  // mDNS stops before the host its callback refers to.
  if (md) md->close();
  (void)h->close();
  return 0;
}

// One JSON line per non-empty stdin line until EOF. With from_hex the line is decoded from hex
// into a multiaddr; otherwise it is parsed as text, encoded to hex and decoded back, so "back" can
// be compared with "text".
int cmd_maddr(bool from_hex) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json j;
    if (from_hex) {
      j["hex"] = line;
      auto b = base::hex_decode(line);
      // A hex error is carried in the same Result type, so one check covers both failures.
      auto m = b ? Multiaddr::from_bytes(*b) : base::Result<Multiaddr>(b.error());
      if (m) j["text"] = m->to_string();
      else j["error"] = m.error().message();
    } else {
      j["text"] = line;
      auto m = Multiaddr::parse(line);
      if (m) {
        j["bytes"] = base::hex_encode(m->to_bytes());
        auto back = Multiaddr::from_bytes(m->to_bytes());
        j["back"] = back ? back->to_string() : "error: " + back.error().message();
      } else {
        j["error"] = m.error().message();
      }
    }
    std::cout << j.dump() << std::endl;
  }
  return 0;
}

}  // namespace

int cmd_kad(int argc, char** argv);  // kad_cmd.cpp
int cmd_relay(int argc, char** argv);  // relay_cmd.cpp

int main(int argc, char** argv) {
  if (sodium_init() < 0) fail("libsodium init failed");
  // kad and relay are dispatched before parse_args and get argv after their subcommand, since they
  // parse their own flags.
  if (argc >= 2 && std::string(argv[1]) == "kad") return cmd_kad(argc - 2, argv + 2);
  if (argc >= 2 && std::string(argv[1]) == "relay") return cmd_relay(argc - 2, argv + 2);
  Args a = parse_args(argc, argv);
  if (a.cmd == "listen") return cmd_listen(a);
  if (a.cmd == "dial") return cmd_dial(a);
  if (a.cmd == "bench-dial") return cmd_bench_dial(a);
  // keygen creates FILE if it is missing; keyid needs FILE to exist. Both print the peer id of the
  // file's key.
  if (a.cmd == "keygen" || a.cmd == "keyid") {
    if (a.target.empty()) fail("missing FILE");
    Args k = a;
    k.key = a.target;
    // This check keeps keyid from ever creating a key file.
    if (a.cmd == "keyid" && !base::read_file(a.target)) fail("cannot read " + a.target);
    auto key = load_or_make_key(k.key);
    if (!key) fail(key.error().message());
    std::cout << json{{"peerId", PeerId::from_public_key(key->public_key()).to_string()}}.dump() << std::endl;
    return 0;
  }
  if (a.cmd == "maddr") return cmd_maddr(false);
  if (a.cmd == "maddr-bytes") return cmd_maddr(true);
  fail("unknown command " + a.cmd);
}
