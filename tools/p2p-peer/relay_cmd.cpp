// p2p-peer relay: circuit relay v2, automatic relays and DCUtR on our host, for
// the relay tests. Every output is one JSON line; a failure is {"error": ...}
// and exit status 1.
//
//   p2p-peer relay listen --relay MA [--relay MA]... [--listen MA]... [--key FILE]
//                         [--no-hole-punch] [--any-addr]
//     Keeps a reservation on each of the (static) relays; serves the echo protocol.
//     Prints {"peerId","addrs"}, then events: {"event":"reservation","relay",
//     "expire","addrs","limited","protected"} for each reservation and renewal,
//     {"event":"relay-addrs","addrs"} when the relay addresses change,
//     {"event":"conn"|"disconn","peer","dir","limited","relayed","addr"} and
//     {"event":"holepunch","type",...} (the tracer's events). Commands on
//     stdin, one a line, each answered by one line:
//       echo PEER BYTES [limited]   {"event":"echo","ok","error"} (limited: allow a limited connection)
//       conns PEER                  {"event":"conns","conns":[{"addr","limited","dir"}]}
//       addrs                       {"event":"addrs","addrs"}
//     It ends when stdin does.
//   p2p-peer relay dial TARGET [--listen MA]... [--key FILE] [--echo BYTES]
//                       [--wait-direct SECONDS] [--no-hole-punch] [--any-addr]
//     Connects to TARGET (a /p2p-circuit address, or any other), then prints
//     {"peerId","limited","addr","refused" (the error of a stream that did not allow a
//     limited connection, or null),"echoLimited" (an echo that did),"direct"
//     (a direct connection's address once one exists, or null),"echoDirect"}.
//     Tracer events are printed as they come.
//
// --any-addr lets hole punching exchange and dial private addresses too;
// --direct-dial-timeout-ms MS bounds each direct and hole-punching dial.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <sodium.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/gotext.h"
#include "base/statefile.h"
#include "p2p/core/errors.h"
#include "p2p/host/basic_host.h"
#include "p2p/relay/circuit.h"

using namespace p2p;
using base::Error;

// The same echo handler as in main.cpp, registered here by make_host.
Task<void> serve_echo(std::shared_ptr<Stream> s);  // main.cpp
using json = nlohmann::ordered_json;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Equal to main.cpp's kEcho, so relay peers and plain listen peers serve the same echo.
constexpr std::string_view kEchoProto = "/tarnel-test/echo/1.0.0";
// out is called from the relay-addrs watcher thread as well as from host callbacks and the command
// loop; the lock keeps each line whole.
std::mutex g_mu;

void out(const json& j) {
  std::lock_guard lk(g_mu);
  std::cout << j.dump() << std::endl;
}

// Same contract as main's fail, but goes through out, so the error line also takes the lock.
[[noreturn]] void die(const std::string& what) {
  out(json{{"error", what}});
  std::exit(1);
}

std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> o;
  for (const auto& a : v) o.push_back(a.to_string());
  return o;
}

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Turns each hole-punch event into one JSON line: the type and remote peer, plus the fields of the
// event's variant. The final else covers every other alternative and reads success, elapsed and
// error from it.
struct PrintTracer final : relay::HolePunchTracer {
  void trace(const relay::HolePunchEvent& e) override {
    json j{{"event", "holepunch"}, {"type", e.type}, {"remote", e.remote.to_string()}};
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, relay::StartHolePunchEvt>) {
            j["remoteAddrs"] = v.remote_addrs;
            j["rttMs"] = ms(v.rtt);
          } else if constexpr (std::is_same_v<T, relay::HolePunchAttemptEvt>) {
            j["attempt"] = v.attempt;
          } else if constexpr (std::is_same_v<T, relay::ProtocolErrorEvt>) {
            j["error"] = v.error;
          } else {
            j["success"] = v.success;
            j["elapsedMs"] = ms(v.elapsed);
            j["error"] = v.error;
          }
        },
        e.evt);
    out(j);
  }
};

// "relayed" comes from the remote address, while "limited" is the connection's own flag.
json conn_json(const std::shared_ptr<Conn>& c) {
  return json{{"peer", c->remote_peer().to_string()},
              {"dir", c->direction() == Direction::inbound ? "inbound" : "outbound"},
              {"limited", c->limited()},
              {"relayed", relay::is_relay_addr(c->remote_addr())},
              {"addr", c->remote_addr().to_string()}};
}

// Registered on the host by make_host; every connection opening and closing becomes a conn or
// disconn line.
struct ConnPrinter final : Notifiee {
  void connected(const std::shared_ptr<Conn>& c) override {
    auto j = conn_json(c);
    j["event"] = "conn";
    out(j);
  }
  void disconnected(const std::shared_ptr<Conn>& c) override {
    auto j = conn_json(c);
    j["event"] = "disconn";
    out(j);
  }
};


// One write for the whole buffer, then a half-close so the echo server finishes.
Task<Error> send_all(std::shared_ptr<Stream> s, std::shared_ptr<const base::Bytes> data) {
  if (auto e = co_await s->write(*data)) co_return e;
  co_return co_await s->close_write();
}

// Reads exactly as many bytes as were sent and compares the whole buffer at once.
Task<Error> read_back(std::shared_ptr<Stream> s, std::shared_ptr<const base::Bytes> data) {
  base::Bytes got(data->size());
  if (auto e = co_await read_full(*s, got)) co_return e;
  if (got != *data) co_return Error::make("echo mismatch");
  co_return Error();
}

// The pattern is exactly n bytes, and reads get a 30 s deadline, so a stalled relay ends the echo
// with an error.
Task<Error> echo_on(std::shared_ptr<Stream> s, size_t n) {
  auto data = std::make_shared<base::Bytes>(n);
  randombytes_buf(data->data(), data->size());
  s->set_read_deadline(std::chrono::steady_clock::now() + 30s);
  auto [we, re] = co_await (send_all(s, data) && read_back(s, data));
  s->close();
  co_return we ? we : re;
}

// allow_limited is passed to new_stream; callers test the result against errLimitedConn to tell a
// refused limited connection from other failures.
Task<Error> echo(std::shared_ptr<BasicHost> h, PeerId peer, size_t n, bool allow_limited) {
  std::vector<std::string> protos{std::string(kEchoProto)};
  NewStreamOptions o;
  o.allow_limited = allow_limited;
  // The 20 s bound covers opening the stream only; cancel releases it right after.
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 20s);
  auto s = co_await h->new_stream(ctx, peer, protos, o);
  cancel();
  if (!s) co_return s.error();
  co_return co_await asio::co_spawn((*s)->executor(), echo_on(*s, n), asio::use_awaitable);
}

struct Opts {
  std::vector<std::string> relays, listen;
  std::string key, target;
  size_t echo = 1000;
  // Seconds; relay_dial checks for a direct connection ten times per second during this time.
  int wait_direct = 0;
  // 0 leaves the hole-punch default dial timeout in place.
  int direct_dial_ms = 0;
  bool hole_punch = true, any_addr = false;
};

// argv starts after the subcommand. The first argument not starting with "--" becomes the target;
// any other unknown argument is fatal.
Opts parse(int argc, char** argv) {
  Opts o;
  for (int i = 0; i < argc; ++i) {
    std::string s = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + s);
      return argv[++i];
    };
    if (s == "--relay") o.relays.push_back(next());
    else if (s == "--listen") o.listen.push_back(next());
    else if (s == "--key") o.key = next();
    else if (s == "--echo") o.echo = std::stoull(next());
    else if (s == "--wait-direct") o.wait_direct = std::stoi(next());
    else if (s == "--direct-dial-timeout-ms") o.direct_dial_ms = std::stoi(next());
    else if (s == "--no-hole-punch") o.hole_punch = false;
    else if (s == "--any-addr") o.any_addr = true;
    else if (o.target.empty() && s.rfind("--", 0) != 0) o.target = s;
    else die("unexpected argument " + s);
  }
  return o;
}

// Like main's load_or_make_key, but it dies instead of returning an error, and any read failure,
// not only a missing file, leads to generating and writing a key.
PrivateKey key_of(const std::string& path) {
  if (path.empty()) return *PrivateKey::generate();
  auto data = base::read_file(path);
  if (data) {
    auto k = PrivateKey::unmarshal(*data);
    if (!k) die("key: " + k.error().message());
    return *k;
  }
  auto k = PrivateKey::generate();
  if (auto e = base::write_private_in_place(path, k->marshal())) die("key: " + e.message());
  return *k;
}

PeerInfo info_of(const std::string& text) {
  auto m = Multiaddr::parse(text);
  if (!m) die("address " + text + ": " + m.error().message());
  auto id = m->peer_id();
  if (!id) die("address " + text + " has no /p2p/ part");
  return PeerInfo{*id, {m->without_peer_id()}};
}

std::shared_ptr<BasicHost> make_host(const Opts& o, bool reserve) {
  HostConfig cfg;
  cfg.key = key_of(o.key);
  std::vector<std::string> l = o.listen;
  if (l.empty()) l = {"/ip4/127.0.0.1/tcp/0"};
  for (const auto& t : l) {
    auto m = Multiaddr::parse(t);
    if (!m) die("listen address " + t + ": " + m.error().message());
    cfg.listen.push_back(*m);
  }
  cfg.relay_client = true;
  cfg.tcp_reuse_port = true;
  cfg.connmgr = std::make_shared<ConnManager>(32, 64, 1min);
  if (o.hole_punch) {
    relay::HolePunchConfig hp;
    hp.tracer = std::make_shared<PrintTracer>();
    // --any-addr: the filter accepts every address, private ones included.
    if (o.any_addr) hp.addr_filter = [](const Multiaddr&) { return true; };
    // Only a positive value replaces the default dial timeout.
    if (o.direct_dial_ms > 0) hp.direct_dial_timeout = std::chrono::milliseconds(o.direct_dial_ms);
    cfg.hole_punching = hp;
  }
  if (reserve) {
    relay::AutoRelayConfig ar;
    for (const auto& r : o.relays) ar.static_relays.push_back(info_of(r));
    // One relay per static relay, so a reservation is kept on each of them.
    ar.num_relays = static_cast<int>(ar.static_relays.size());
    // The callback keeps its own reference to the connection manager so it can report whether the
    // relay is protected under the auto-relay tag.
    auto cm = cfg.connmgr;
    ar.on_reservation = [cm](const PeerId& relay, const relay::Reservation& r) {
      out(json{{"event", "reservation"},
               {"relay", relay.to_string()},
               {"expire", std::chrono::duration_cast<std::chrono::seconds>(r.expire.time_since_epoch()).count()},
               {"addrs", texts(r.addrs)},
               {"limited", r.limit.has_value()},
               {"protected", cm->is_protected(relay, std::string(relay::kAutoRelayTag))}});
    };
    cfg.auto_relay = ar;
  }
  auto h = make_basic_host(std::move(cfg));
  if (!h) die("host: " + h.error().message());
  (*h)->add_notifiee(std::make_shared<ConnPrinter>());
  (*h)->set_stream_handler(std::string(kEchoProto), [](std::shared_ptr<Stream> s) {
    asio::co_spawn(s->executor(), serve_echo(s), asio::detached);
  });
  return *h;
}

// Needs at least one --relay. Starts a thread that prints relay address updates, prints identity,
// then answers stdin commands until EOF.
int relay_listen(const Opts& o) {
  if (o.relays.empty()) die("listen needs --relay");
  auto h = make_host(o, true);
  auto sub = h->event_bus().subscribe<EvtAutoRelayAddrsUpdated>();
  // The thread blocks in sub->next; closing sub after stdin ends makes next fail, so the thread
  // returns and join completes.
  std::thread watch([&sub] {
    for (;;) {
      auto ev = sub->next(base::Context::background());
      if (!ev) return;
      if (auto* r = std::get_if<EvtAutoRelayAddrsUpdated>(&*ev)) out(json{{"event", "relay-addrs"}, {"addrs", texts(r->relay_addrs)}});
    }
  });
  out(json{{"peerId", h->id().to_string()}, {"addrs", texts(h->addrs())}});
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    // "addrs" needs no peer; every other command parses its second word as a peer id first.
    std::string cmd, peer, arg;
    in >> cmd >> peer;
    if (cmd == "addrs") {
      out(json{{"event", "addrs"}, {"addrs", texts(h->addrs())}});
      continue;
    }
    auto pid = PeerId::parse(peer);
    if (!pid) {
      out(json{{"event", cmd}, {"error", "bad peer id " + peer}});
      continue;
    }
    if (cmd == "echo") {
      size_t n = 1000;
      // Example: "echo <id> 5000 limited" sends 5000 bytes and allows a limited connection;
      // without a size, 1000 bytes are sent.
      if (in >> arg) n = std::stoull(arg);
      bool limited = (in >> arg) && arg == "limited";
      auto e = h->run_blocking(echo(h, *pid, n, limited));
      // limitedConn shows whether the failure was a refused limited connection.
      out(json{{"event", "echo"}, {"ok", !e}, {"error", e.message()}, {"limitedConn", base::is(e, errLimitedConn)}});
    } else if (cmd == "conns") {
      json cs = json::array();
      for (const auto& c : h->conns_to_peer(*pid)) cs.push_back(conn_json(c));
      out(json{{"event", "conns"}, {"conns", cs}});
    } else {
      out(json{{"event", cmd}, {"error", "unknown command"}});
    }
  }
  sub->close();
  watch.join();
  (void)h->close();
  return 0;
}

// Order: connect (20 s), echo without a limited connection, up to 10 s for identify, echo allowing
// one, poll for a direct connection for --wait-direct seconds, then echo over it.
int relay_dial(const Opts& o) {
  if (o.target.empty()) die("dial needs a target address");
  auto m = Multiaddr::parse(o.target);
  if (!m) die("address " + o.target + ": " + m.error().message());
  auto pid = m->peer_id();
  if (!pid) die("address " + o.target + " has no /p2p/ part");
  auto h = make_host(o, false);
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 20s);
  auto e = h->run_blocking(h->connect(ctx, PeerInfo{*pid, {*m}}));
  cancel();
  if (e) die("connect: " + e.message());
  json res;
  res["peerId"] = h->id().to_string();
  auto conns = h->conns_to_peer(*pid);
  if (conns.empty()) die("no connection after connect");
  // The connection just made is the first one to the peer.
  res["limited"] = conns[0]->limited();
  res["addr"] = conns[0]->remote_addr().to_string();
  // The refusal is checked at once: the peer starts hole punching as soon as
  // identify has run, and once a direct connection is up the stream would
  // rightly take it.
  auto refused = h->run_blocking(echo(h, *pid, o.echo, false));
  // Null means the stream opened even though a limited connection was not allowed.
  res["refused"] = refused ? json(refused.message()) : json(nullptr);
  res["refusedLimited"] = base::is(refused, errLimitedConn);
  (void)h->run_blocking(h->wait_identified(conns[0], std::chrono::steady_clock::now() + 10s));
  // Run after identify, with a limited connection allowed.
  auto el = h->run_blocking(echo(h, *pid, o.echo, true));
  res["echoLimited"] = el ? json(el.message()) : json(true);
  json direct = nullptr;
  // Example: --wait-direct 5 gives up to 50 checks 100 ms apart, ending at the first open
  // connection whose remote address is not a relay address.
  for (int i = 0; i < o.wait_direct * 10 && direct.is_null(); ++i) {
    for (const auto& c : h->conns_to_peer(*pid))
      if (!c->is_closed() && !relay::is_relay_addr(c->remote_addr())) direct = c->remote_addr().to_string();
    if (direct.is_null()) std::this_thread::sleep_for(100ms);
  }
  res["direct"] = direct;
  if (!direct.is_null()) {
    // A limited connection is not allowed, so this echo does not use a limited connection.
    auto ed = h->run_blocking(echo(h, *pid, o.echo, false));
    res["echoDirect"] = ed ? json(ed.message()) : json(true);
  }
  out(res);
  (void)h->close();
  return 0;
}

}  // namespace

// argv starts after "relay"; the first word picks listen or dial, and the rest goes to parse.
int cmd_relay(int argc, char** argv) {
  if (argc < 1) die("usage: p2p-peer relay listen|dial ...");
  std::string sub = argv[0];
  Opts o = parse(argc - 1, argv + 1);
  if (sub == "listen") return relay_listen(o);
  if (sub == "dial") return relay_dial(o);
  die("unknown relay command " + sub);
}
