// nat-probe: NAT port mapping and the AutoNAT client on a host of their own,
// for the tests in network namespaces.
//   nat-probe map --listen MA... [--lease-ms N] [--multicast-if IF] [--no-upnp] [--no-natpmp] [--seconds N]
//                 [--exit-on-mapped N]
//   nat-probe autonat --listen MA... [--connect MA]... [--boot-ms N] [--retry-ms N] [--refresh-ms N]
//                 [--throttle-ms N] [--nat] [--lease-ms N] [--seconds N] [--exit-on REACHABILITY[:CONFIDENCE]]
//   nat-probe nft FILE      applies an nftables script (through libnftables; for the test gateway)
//
// Every result is a JSON line on stdout:
//   {"event":"listening","peerId":…,"listen":[…]}
//   {"event":"baseline","threads":N}                  before the NAT manager / AutoNAT start
//   {"event":"mapped","gateway":…,"externalIp":…,"addrs":[…]}     map, and autonat --nat
//   {"event":"probe","peer":…,"addrs":[…],"status":…,"text":…,"addr":…}  or with "error"
//   {"event":"reachability","reachability":"Public","confidence":N}       from the event bus
//   {"event":"addrs","reachable":[…],"unreachable":[…],"unknown":[…]}    from the event bus
//   {"event":"log","line":…}
//   {"event":"closed","threads":N,"mapped":[…]}        after closing them (the host still runs)
// `map` runs for --seconds (default 30) or until SIGTERM/SIGINT, or until N
// addresses are mapped (--exit-on-mapped; then it exits 0, else 1).
// `autonat` runs likewise, or until the reachability (and at least the
// confidence) given with --exit-on is reached (exit 0; 1 if not in time).
// Exit status 2: usage or start error.
#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "p2p/host/basic_host.h"
#include "p2p/nat/autonat.h"
#include "p2p/nat/nat.h"

using namespace p2p;
using json = nlohmann::ordered_json;

namespace {

std::mutex g_out_mu;
void emit(const json& j) {
  std::lock_guard lk(g_out_mu);
  std::cout << j.dump() << std::endl;
}

[[noreturn]] void fail(const std::string& what, int code = 2) {
  emit(json{{"error", what}});
  std::exit(code);
}

json addrs_json(const std::vector<Multiaddr>& v) {
  json a = json::array();
  for (const auto& m : v) a.push_back(m.to_string());
  return a;
}

size_t thread_count(size_t want = 0) {
  auto count = [] {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  // A joined thread may stay listed for a moment while the kernel ends it.
  size_t n = count();
  for (int i = 0; i < 200 && want > 0 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = count();
  }
  return n;
}

// libnftables has no development package here; its two calls are looked up.
int apply_nft(const std::string& file) {
  void* lib = dlopen("libnftables.so.1", RTLD_NOW);
  if (!lib) fail(std::string("libnftables: ") + dlerror());
  using NewFn = void* (*)(uint32_t);
  using RunFn = int (*)(void*, const char*);
  using FreeFn = void (*)(void*);
  auto ctx_new = reinterpret_cast<NewFn>(dlsym(lib, "nft_ctx_new"));
  auto run = reinterpret_cast<RunFn>(dlsym(lib, "nft_run_cmd_from_filename"));
  auto ctx_free = reinterpret_cast<FreeFn>(dlsym(lib, "nft_ctx_free"));
  if (!ctx_new || !run || !ctx_free) fail("libnftables: missing symbols");
  void* ctx = ctx_new(0);
  int rc = run(ctx, file.c_str());
  ctx_free(ctx);
  dlclose(lib);
  return rc == 0 ? 0 : 1;
}

struct Args {
  std::vector<std::string> listen, connect;
  std::chrono::milliseconds lease = nat::kMappingDuration;
  std::string multicast_if;
  bool upnp = true, natpmp = true, with_nat = false;
  int seconds = 30;
  size_t exit_on_mapped = 0;
  autonat::Options an;
  std::optional<Reachability> exit_on;
  int exit_confidence = 0;
};

Args parse(const std::vector<std::string>& args) {
  Args a;
  a.an.boot_delay = std::chrono::milliseconds(500);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& o = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) fail("missing value for " + o);
      return args[++i];
    };
    auto ms = [&] { return std::chrono::milliseconds(std::stoll(next())); };
    if (o == "--listen") a.listen.push_back(next());
    else if (o == "--connect") a.connect.push_back(next());
    else if (o == "--lease-ms") a.lease = ms();
    else if (o == "--multicast-if") a.multicast_if = next();
    else if (o == "--no-upnp") a.upnp = false;
    else if (o == "--no-natpmp") a.natpmp = false;
    else if (o == "--nat") a.with_nat = true;
    else if (o == "--seconds") a.seconds = std::stoi(next());
    else if (o == "--exit-on-mapped") a.exit_on_mapped = std::stoul(next());
    else if (o == "--boot-ms") a.an.boot_delay = ms();
    else if (o == "--retry-ms") a.an.retry_interval = ms();
    else if (o == "--refresh-ms") a.an.refresh_interval = ms();
    else if (o == "--throttle-ms") a.an.throttle_peer_period = ms();
    else if (o == "--exit-on") {
      std::string v = next();
      auto colon = v.find(':');
      std::string name = v.substr(0, colon);
      if (colon != std::string::npos) a.exit_confidence = std::stoi(v.substr(colon + 1));
      if (name == "Public") a.exit_on = Reachability::public_;
      else if (name == "Private") a.exit_on = Reachability::private_;
      else fail("--exit-on takes Public or Private");
    } else fail("unknown option " + o);
  }
  return a;
}

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false, done = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "nft") return apply_nft(args[1]);
  if (args.empty() || (args[0] != "map" && args[0] != "autonat")) fail("usage: nat-probe map|autonat [options]");
  const bool mapping = args[0] == "map";
  Args a = parse(args);

  HostConfig cfg;
  auto key = PrivateKey::generate();
  if (!key) fail(key.error().message());
  cfg.key = *key;
  for (const auto& l : a.listen) {
    auto m = Multiaddr::parse(l);
    if (!m) fail("listen address " + l + ": " + m.error().message());
    cfg.listen.push_back(*m);
  }
  auto h = make_basic_host(std::move(cfg));
  if (!h) fail("host: " + h.error().message());
  auto host = *h;
  emit(json{{"event", "listening"}, {"peerId", host->id().to_string()}, {"listen", addrs_json(host->listen_addrs())}});

  State st;
  if (auto e = os::install_signal_handler([&st](int) {
        std::lock_guard lk(st.mu);
        st.stop = true;
        st.cv.notify_all();
      }))
    fail(e.message());

  {
    // The first context with a deadline starts the process's one deadline
    // thread; start it before counting.
    auto [c, cancel] = base::with_timeout(base::Context::background(), std::chrono::hours(1));
    cancel();
  }
  const size_t base_threads = thread_count();
  emit(json{{"event", "baseline"}, {"threads", base_threads}});

  std::unique_ptr<nat::NatManager> nm;
  std::unique_ptr<autonat::AutoNat> an;
  if (mapping || a.with_nat) {
    nat::NatOptions no;
    no.lease = a.lease;
    no.multicast_if = a.multicast_if;
    no.upnp = a.upnp;
    no.natpmp = a.natpmp;
    no.log = [](const std::string& line) { emit(json{{"event", "log"}, {"line", line}}); };
    no.on_change = [&st, &a, &nm, &an, mapping](std::vector<Multiaddr> addrs) {
      emit(json{{"event", "mapped"}, {"gateway", nm->gateway_type()}, {"externalIp", nm->external_ip()},
                {"addrs", addrs_json(addrs)}});
      // As the host's address events would, once the mappings are among its addresses.
      if (an) an->addrs_changed();
      if (mapping && a.exit_on_mapped > 0 && addrs.size() >= a.exit_on_mapped) {
        std::lock_guard lk(st.mu);
        st.done = true;
        st.cv.notify_all();
      }
    };
    nm = std::make_unique<nat::NatManager>(host, no);
  }

  std::unique_ptr<Subscription> sub;
  std::thread bus_reader;
  auto [bus_ctx, bus_cancel] = base::with_cancel(base::Context::background());
  if (!mapping) {
    if (nm) {
      a.an.addrs = [host, &nm] {
        auto v = host->addrs();
        for (auto& m : nm->mapped_addrs()) v.push_back(m);
        return v;
      };
    }
    an = std::make_unique<autonat::AutoNat>(host, a.an);
    autonat::AutoNat* self = an.get();
    an->on_probe([](const autonat::ProbeResult& r) {
      json j{{"event", "probe"}, {"peer", r.peer.to_string()}, {"addrs", addrs_json(r.addrs)}};
      if (r.error) {
        j["error"] = r.error.message();
      } else {
        j["status"] = autonat::status_name(r.status);
        j["text"] = r.status_text;
        j["addr"] = r.addr.empty() ? "" : r.addr.to_string();
      }
      emit(j);
    });
    sub = host->event_bus().subscribe<EvtLocalReachabilityChanged, EvtHostReachableAddrsChanged>();
    bus_reader = std::thread([&, self, ctx = bus_ctx] {
      for (;;) {
        auto ev = sub->next(ctx);
        if (!ev) return;
        if (auto* r = std::get_if<EvtLocalReachabilityChanged>(&*ev)) {
          emit(json{{"event", "reachability"},
                    {"reachability", std::string(reachability_name(r->reachability))},
                    {"confidence", self->confidence()}});
        } else if (auto* x = std::get_if<EvtHostReachableAddrsChanged>(&*ev)) {
          emit(json{{"event", "addrs"},
                    {"reachable", addrs_json(x->reachable)},
                    {"unreachable", addrs_json(x->unreachable)},
                    {"unknown", addrs_json(x->unknown)}});
        }
      }
    });
    if (auto e = an->start()) fail("autonat: " + e.message());
  }
  if (nm)
    if (auto e = nm->start()) fail("nat: " + e.message());

  // Dials the peers to ask, retrying while they come up.
  for (const auto& c : a.connect) {
    auto m = Multiaddr::parse(c);
    if (!m || !m->peer_id()) fail("--connect needs a multiaddr ending in /p2p/<id>: " + c);
    base::Error err;
    for (int i = 0; i < 50; ++i) {
      auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(5));
      err = host->run_blocking(host->connect(ctx, PeerInfo{*m->peer_id(), {m->without_peer_id()}}));
      cancel();
      if (!err) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    emit(json{{"event", "connect"}, {"addr", c}, {"ok", !err}, {"error", err ? err.message() : ""}});
  }

  int code = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(a.seconds);
  for (;;) {
    std::unique_lock lk(st.mu);
    if (st.cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return st.stop || st.done; })) break;
    if (an && a.exit_on && an->status() == *a.exit_on && an->confidence() >= a.exit_confidence) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (a.exit_on || a.exit_on_mapped > 0) code = 1;
      break;
    }
  }

  if (an) an->close();
  if (sub) sub->close();
  bus_cancel();
  if (bus_reader.joinable()) bus_reader.join();
  json closed{{"event", "closed"}};
  if (nm) {
    nm->close();
    closed["mapped"] = addrs_json(nm->mapped_addrs());
  }
  closed["threads"] = thread_count(base_threads);
  if (an) closed["reachability"] = std::string(reachability_name(an->status()));
  emit(closed);
  (void)host->close();
  return code;
}
