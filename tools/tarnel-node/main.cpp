// tarnel-node: the node without the window, for trying the program and for tests.
//   tarnel-node --state DIR [--local-only] [--listen MULTIADDR]... [--no-mdns] [--verbose]
//               [--code XXXX-XXXX-XXXX] [--pairing-open] [--confirm-all]
//               [--share NAME=PATH]... [--share-ro NAME=PATH]...
//               [--bootstrap MULTIADDR|none]... [--no-nat]
// Prints one JSON line with the peer id and listen addresses, then runs until
// SIGTERM, SIGINT or the end of its standard input.
//
// --code starts sharing with that connecting code (as the application does at
// start-up), which installs the pair and SFTP handlers; --share and --share-ro
// (repeatable) are the shares every paired device sees, read-write or read-only
// (with shares and no code, a new code is made). The ready line then also
// carries "code". --pairing-open opens the pairing
// window. A held internet pairing prints {"event":"pending","peer","confirm"};
// --confirm-all confirms each at once (for tests).
//
// Lines on standard input:
//   pair MULTIADDR/p2p/ID CODE   dial and pair by that device's code; prints
//                                {"event":"pair","ok","name"|"error"}
//   paired                       prints {"event":"paired","devices":[{"id","name"}...]}
//   peers                        prints {"event":"peers","peers":[{"id","conns","protected","paired"}...]}
//   disconnect ID | reconnect ID the user's disconnect, and allowing reconnects again
//   pause | resume               pausing sharing; answered {"event":"pause"|"resume"}
//   confirm ID | reject ID       the user's answer to a held pairing: {"event","peer","ok"}
//   limited ID CLASS SIZE        the relay-only policy for traffic of a class
//                                (presence, pairing, clipboard, metadata, transfer,
//                                shares) and size: {"event":"limited","mode","allowed","limited","error"}
//
// Test options: --bootstrap (the DHT's bootstrap peers; "none" for none) and
// --no-nat (no port mapping) keep a node that is not local-only off the
// network outside a test's own namespaces.
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/log/corrlog.h"
#include "core/log/filelog.h"
#include "core/node/node.h"

namespace {

std::atomic<bool> g_stop{false};
std::mutex g_out;

void emit(const nlohmann::ordered_json& j) {
  std::lock_guard lk(g_out);
  std::cout << j.dump() << std::endl;
}

void pairCommand(const std::shared_ptr<tarnel::Node>& n, const std::string& addr, const std::string& code) {
  nlohmann::ordered_json out{{"event", "pair"}};
  auto ma = p2p::Multiaddr::parse(addr);
  std::optional<p2p::PeerId> id;
  if (ma) id = ma->peer_id();
  if (!ma || !id) {
    out["ok"] = false;
    out["error"] = "not an address with /p2p/: " + addr;
    return emit(out);
  }
  p2p::PeerInfo pi{*id, {ma->without_peer_id()}};
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(30));
  auto dial = [&](const base::Context& c) { return n->host()->run_blocking(n->host()->connect(c, pi)); };
  base::Result<std::string> r = base::Error();
  base::Error e = n->withPairDial(*id, [&] {
    r = n->connectAndPair(ctx, *id, code, dial);
    return r ? base::Error() : r.error();
  });
  cancel();
  if (e) n->dropIfStillBlocked(*id);
  out["ok"] = r.ok();
  if (r) out["name"] = *r;
  else out["error"] = r.error().message();
  emit(out);
}

void command(const std::shared_ptr<tarnel::Node>& n, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, a, b;
  in >> cmd >> a >> b;
  if (cmd == "pair") return pairCommand(n, a, b);
  if (cmd == "paired") {
    auto devices = nlohmann::ordered_json::array();
    for (const auto& d : n->ListPaired()) devices.push_back({{"id", d.ID.to_string()}, {"name", d.Name}});
    return emit({{"event", "paired"}, {"devices", devices}});
  }
  if (cmd == "peers") {
    auto peers = nlohmann::ordered_json::array();
    auto* cm = n->host()->conn_manager();
    for (const auto& p : n->host()->peers())
      peers.push_back({{"id", p.to_string()},
                       {"conns", n->host()->conns_to_peer(p).size()},
                       {"protected", cm && cm->is_protected(p, std::string(tarnel::kPinnedTag))},
                       {"paired", n->isPinned(p)}});
    return emit({{"event", "peers"}, {"peers", peers}});
  }
  if (cmd == "confirm" || cmd == "reject") {
    auto p = p2p::PeerId::parse(a);
    if (!p) return emit({{"event", "error"}, {"error", "not a peer id: " + a}});
    bool ok = cmd == "confirm" ? n->ConfirmPairing(*p) : n->RejectPairing(*p);
    return emit({{"event", cmd}, {"peer", a}, {"ok", ok}});
  }
  if (cmd == "limited") {
    auto p = p2p::PeerId::parse(a);
    std::string sizeText;
    in >> sizeText;
    static const std::map<std::string, tarnel::TrafficClass> classes{
        {"presence", tarnel::TrafficClass::presence}, {"pairing", tarnel::TrafficClass::pairing},
        {"clipboard", tarnel::TrafficClass::clipboard}, {"metadata", tarnel::TrafficClass::metadata},
        {"transfer", tarnel::TrafficClass::transfer},   {"shares", tarnel::TrafficClass::shares}};
    auto c = classes.find(b);
    if (!p || c == classes.end() || sizeText.empty())
      return emit({{"event", "error"}, {"error", "usage: limited ID CLASS SIZE"}});
    auto mode = n->linkModeOf(*p);
    auto g = n->limitedStreamCtx(base::Context::background(), *p, c->second, std::stoll(sizeText));
    nlohmann::ordered_json out{{"event", "limited"},
                               {"mode", mode == tarnel::LinkMode::none ? "none"
                                        : mode == tarnel::LinkMode::usable ? "usable" : "limited-only"},
                               {"allowed", g.ok()}};
    out["limited"] = g.ok() && g->opts.allow_limited;
    out["error"] = g.ok() ? nlohmann::ordered_json() : nlohmann::ordered_json(g.error().message());
    return emit(out);
  }
  if (cmd == "pause" || cmd == "resume") {
    if (cmd == "pause") n->Pause();
    else n->Resume();
    return emit({{"event", cmd}});
  }
  if (cmd == "disconnect" || cmd == "reconnect") {
    auto p = p2p::PeerId::parse(a);
    if (!p) return emit({{"event", "error"}, {"error", "not a peer id: " + a}});
    if (cmd == "disconnect") (void)n->Disconnect(*p);
    else n->allowReconnect(*p);
    return emit({{"event", cmd}, {"peer", a}});
  }
  if (!cmd.empty()) emit({{"event", "error"}, {"error", "unknown command " + cmd}});
}

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "tarnel-node: " << why << "\n"
            << "usage: tarnel-node --state DIR [--local-only] [--listen MULTIADDR]... [--no-mdns] [--verbose]\n"
               "                   [--code XXXX-XXXX-XXXX] [--pairing-open] [--confirm-all]\n"
               "                   [--share NAME=PATH]... [--share-ro NAME=PATH]...\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string state;
  bool localOnly = false, verbose = false, listenGiven = false, testOpts = false, pairingOpen = false, confirmAll = false;
  std::optional<std::string> code;
  std::vector<tarnel::SharedFolder> shares;
  tarnel::NodeOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--state") state = next();
    else if (a == "--local-only") localOnly = true;
    else if (a == "--verbose") verbose = true;
    else if (a == "--code") code = next();
    else if (a == "--share" || a == "--share-ro") {
      std::string v = next();
      auto eq = v.find('=');
      if (eq == std::string::npos) usage(a + " wants NAME=PATH");
      tarnel::SharedFolder f;
      f.Name = v.substr(0, eq);
      f.Path = v.substr(eq + 1);
      f.ReadWrite = a == "--share";
      shares.push_back(std::move(f));
    }
    else if (a == "--pairing-open") pairingOpen = true;
    else if (a == "--confirm-all") confirmAll = true;
    else if (a == "--pair-read-timeout-ms") {  // for tests: the responder's wait per message
      opts.pairReadTimeout = std::chrono::milliseconds(std::stoi(next()));
      testOpts = true;
    }
    else if (a == "--bootstrap") {
      std::string v = next();
      if (!opts.bootstrapPeers) opts.bootstrapPeers.emplace();
      if (v != "none") opts.bootstrapPeers->push_back(v);
      testOpts = true;
    } else if (a == "--no-nat") {
      opts.natMapping = false;
      testOpts = true;
    } else if (a == "--no-mdns") {
      opts.mdns = false;
      testOpts = true;
    } else if (a == "--listen") {
      if (!listenGiven) opts.listen.clear();
      listenGiven = testOpts = true;
      opts.listen.push_back(next());
    } else usage("unknown argument " + a);
  }
  if (state.empty()) usage("--state is required");

  // The log file as the application writes it; --verbose copies lines to stderr.
  auto [logFn, closeLog] = tarnel::OpenLogFile(tarnel::fs::path(state) / "tarnel-win.log");
  tarnel::LogFn sink = logFn;
  if (verbose)
    sink = [logFn](std::string_view m) {
      logFn(m);
      std::cerr << m << std::endl;
    };
  tarnel::EnableInfoLogging(sink);
  if (const char* d = std::getenv("TARNEL_DEBUG"); d && std::string(d) == "1") tarnel::EnableDebugLogging(sink);

  auto node = testOpts ? tarnel::newNodeWithOptions(state, localOnly, opts) : tarnel::NewNode(state, localOnly);
  if (!node) {
    std::cerr << "tarnel-node: " << node.error().message() << std::endl;
    closeLog();
    return 1;
  }
  auto n = *node;
  n->SetVersion("4.20.57");
  n->SetProduct("tarnel");
  tarnel::ilog("{}", n->StartupSummary());
  n->SetSupportIdentity("4.20.57", "");
  n->LogSessionHeader("startup");
  std::weak_ptr<tarnel::Node> weak = n;
  n->SetOnPendingPair([weak, confirmAll](const p2p::PeerId& p) {
    auto node = weak.lock();
    if (!node) return;
    for (const auto& pc : node->PendingConfirmations())
      if (pc.ID == p) emit({{"event", "pending"}, {"peer", p.to_string()}, {"confirm", pc.Confirm}});
    if (confirmAll) node->ConfirmPairing(p);
  });
  if (code || !shares.empty()) {
    auto c = n->StartSharingWithCode(shares, code.value_or(""));
    if (!c) {
      std::cerr << "tarnel-node: " << c.error().message() << std::endl;
      (void)n->Close();
      closeLog();
      return 1;
    }
    code = *c;
  }
  if (pairingOpen) n->OpenForPairing();

  nlohmann::ordered_json out;
  out["peerId"] = n->PeerID().to_string();
  std::vector<std::string> addrs;
  for (const auto& a : n->host()->addrs()) addrs.push_back(a.to_string() + "/p2p/" + n->PeerID().to_string());
  out["addrs"] = addrs;
  if (code) out["code"] = *code;
  emit(out);

  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::signal(SIGINT, [](int) { g_stop = true; });
  char buf[4096];
  std::string pending;
  while (!g_stop) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t got = ::read(0, buf, sizeof buf);
    if (got <= 0) break;
    pending.append(buf, static_cast<size_t>(got));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      command(n, line);
    }
  }
  auto err = n->Close();
  closeLog();
  return err ? 1 : 0;
}
