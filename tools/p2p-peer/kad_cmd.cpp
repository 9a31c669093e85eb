// p2p-peer kad: a Kademlia DHT client on our host, for the interop tests.
//   p2p-peer kad --bootstrap MA [--bootstrap MA]... [--listen MA]...
//                [--query-timeout MS] [--lookup-timeout MS]
// Bootstraps, prints {"peerId","addrs","protocols","bootstrap":{"ok","error","table"}},
// then runs commands from stdin, one a line, each answered by one JSON line
// {"event": <command>, ...} ("error" set when it failed):
//   find-peer ID             {"peer":{"peerId","addrs"}}
//   find-providers NS [N]    {"providers":[{"peerId","addrs"}]} (routing discovery)
//   advertise NS             {"ttl"} (routing discovery)
//   table                    {"peers":[...]} (the routing table)
//   key NS                   {"cid"} (the namespace's key)
// It ends when stdin does.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "p2p/host/basic_host.h"
#include "p2p/kad/dht.h"
#include "p2p/kad/discovery.h"

using namespace p2p;
using json = nlohmann::ordered_json;

namespace {

// Runs a Kademlia DHT client on a fresh host, set up by flags and then driven line by line from
// standard input. cmd_kad reads flag/value pairs, builds the host with a new key, and layers a
// routing discovery over the DHT. It then bootstraps and prints one JSON line about the peer and
// the bootstrap outcome. Each later non-empty input line goes to run_command, which blocks on the
// host for the DHT or discovery call and returns one JSON line. out writes every line, and die
// writes an error line and exits with status 1.
void out(const json& j) { std::cout << j.dump() << std::endl; }

[[noreturn]] void die(const std::string& what) {
  out(json{{"error", what}});
  std::exit(1);
}

json peer_json(const PeerInfo& p) {
  std::vector<std::string> addrs;
  for (const auto& a : p.addrs) addrs.push_back(a.to_string());
  return json{{"peerId", p.id.to_string()}, {"addrs", addrs}};
}

Multiaddr parse_addr(const std::string& s) {
  auto m = Multiaddr::parse(s);
  if (!m) die("address " + s + ": " + m.error().message());
  return *m;
}

json with_error(json j, const std::string& e) {
  j["error"] = e;
  return j;
}

// Splits the line into at most three words; missing ones stay empty. A failed command is reported
// in the returned JSON's "error" field instead of ending the process.
json run_command(BasicHost& h, kad::Dht& dht, kad::RoutingDiscovery& disc, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg, extra;
  in >> cmd >> arg >> extra;
  json j{{"event", cmd}};
  auto ctx = base::Context::background();
  if (cmd == "find-peer") {
    auto id = PeerId::parse(arg);
    if (!id) return with_error(j, id.error().message());
    auto r = h.run_blocking(dht.find_peer(ctx, *id));
    if (!r) return with_error(j, r.error().message());
    j["peer"] = peer_json(*r);
  } else if (cmd == "find-providers") {
    // Without a third word the limit is 0, so "find-providers ns" passes 0 and "find-providers ns
    // 5" passes 5.
    size_t limit = extra.empty() ? 0 : std::stoul(extra);
    auto r = h.run_blocking(disc.find_peers(ctx, arg, limit));
    if (!r) return with_error(j, r.error().message());
    j["providers"] = json::array();
    for (const auto& p : *r) j["providers"].push_back(peer_json(p));
  } else if (cmd == "advertise") {
    // The returned duration is printed in Go's duration text form by base::go_duration.
    auto r = h.run_blocking(disc.advertise(ctx, arg, std::chrono::nanoseconds(0)));
    if (!r) return with_error(j, r.error().message());
    j["ttl"] = base::go_duration(*r);
  } else if (cmd == "table") {
    std::vector<std::string> ids;
    for (const auto& p : dht.routing_table_peers()) ids.push_back(p.to_string());
    j["peers"] = ids;
  } else if (cmd == "key") {
    j["cid"] = kad::namespace_cid_text(arg);
  } else {
    j["error"] = "unknown command " + cmd;
  }
  return j;
}

}  // namespace

int cmd_kad(int argc, char** argv) {
  kad::Config cfg;
  std::vector<Multiaddr> listen;
  // Every flag takes a value, so i advances by two per flag, and a flag in last place with no
  // value ends the run.
  for (int i = 0; i < argc; ++i) {
    std::string s = argv[i];
    if (i + 1 >= argc) die("missing value for " + s);
    std::string v = argv[++i];
    if (s == "--bootstrap") cfg.bootstrap_peers.push_back(parse_addr(v));
    else if (s == "--listen") listen.push_back(parse_addr(v));
    else if (s == "--query-timeout") cfg.query_timeout = std::chrono::milliseconds(std::stoll(v));
    else if (s == "--lookup-timeout") cfg.lookup_timeout = std::chrono::milliseconds(std::stoll(v));
    else die("unexpected argument " + s);
  }
  // Port 0 lets the system pick a free TCP port on loopback.
  if (listen.empty()) listen.push_back(parse_addr("/ip4/127.0.0.1/tcp/0"));
  auto key = PrivateKey::generate();
  if (!key) die("key: " + key.error().message());
  HostConfig hc;
  hc.key = *key;
  hc.listen = listen;
  auto hr = make_basic_host(std::move(hc));
  if (!hr) die("host: " + hr.error().message());
  auto h = *hr;
  {
    auto dht = kad::Dht::make(h, cfg);
    kad::RoutingDiscovery disc(dht);
    // A failed bootstrap does not stop the tool; its error goes into the first JSON line and
    // commands still run.
    auto err = h->run_blocking(dht->bootstrap(base::Context::background()));
    std::vector<std::string> addrs;
    // Each address gets /p2p/<id> appended so it can be dialed as given.
    for (const auto& a : h->addrs()) addrs.push_back(a.to_string() + "/p2p/" + h->id().to_string());
    out(json{{"peerId", h->id().to_string()},
             {"addrs", addrs},
             {"protocols", h->protocols()},
             {"bootstrap", {{"ok", !err}, {"error", err.message()}, {"table", dht->routing_table_size()}}}});
    std::string line;
    // Blank lines produce no output; the loop ends with standard input.
    while (std::getline(std::cin, line))
      if (!line.empty()) out(run_command(*h, *dht, disc, line));
    dht->close();
  }
  (void)h->close();
  return 0;
}
