// mdns-probe: runs the mDNS service for tests in network namespaces.
//   mdns-probe run [--service NAME] [--seed N] [--addr MULTIADDR]... [--iface NAME]...
//                  [--loopback] [--no-ipv4] [--no-ipv6] [--interval-ms N]
//                  [--seconds N] [--exit-on PEER] [--restarts N]
//   mdns-probe id N        prints the peer id that --seed N gives
//
// `run` advertises the peer (key from --seed, else a new one) with the given
// addresses on the given interfaces (default: every up, multicast-capable one;
// --loopback adds loopback ones) and prints one JSON line per event:
//   {"event":"baseline","fds":N,"threads":N}        before the first start
//   {"event":"started","peerId":…,"service":…,"instance":…}
//   {"event":"peer","peerId":…,"addrs":[…]}          each sighting
//   {"event":"closed","fds":N,"threads":N}           after each close
// With --exit-on it stops once that peer was seen, after first restarting
// --restarts times (each restart waits for a new sighting); otherwise it runs
// for --seconds (default 30) or until SIGTERM/SIGINT. Exit status: 0 done,
// 1 the --exit-on peer was not seen in time, 2 usage or start error.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "p2p/mdns/mdns.h"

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

size_t count_entries(const char* dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

json resources(const char* event, size_t want_threads = 0) {
  // A joined thread may stay listed for a moment while the kernel ends it.
  size_t threads = count_entries("/proc/self/task");
  for (int i = 0; i < 200 && threads > want_threads && want_threads > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    threads = count_entries("/proc/self/task");
  }
  return json{{"event", event}, {"fds", count_entries("/proc/self/fd")}, {"threads", threads}};
}

PrivateKey key_from_seed(const std::string& seed) {
  int n = std::stoi(seed);
  if (n < 0 || n > 255) fail("--seed takes 0 to 255");
  auto k = PrivateKey::from_seed(base::Bytes(32, static_cast<uint8_t>(n)));
  if (!k) fail(k.error().message());
  return std::move(*k);
}

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool target_seen = false;
  bool stop = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "id") {
    std::cout << PeerId::from_public_key(key_from_seed(args[1]).public_key()).to_string() << std::endl;
    return 0;
  }
  if (args.empty() || args[0] != "run") fail("usage: mdns-probe run [options] | mdns-probe id N");

  mdns::Options o;
  o.service_name = "orvane-tarnel";
  std::vector<Multiaddr> addrs;
  std::vector<std::string> iface_names;
  bool loopback = false;
  int seconds = 30, restarts = 0;
  std::optional<PeerId> exit_on;
  std::optional<PrivateKey> key;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) fail("missing value for " + a);
      return args[++i];
    };
    if (a == "--service") o.service_name = next();
    else if (a == "--seed") key = key_from_seed(next());
    else if (a == "--addr") {
      auto m = Multiaddr::parse(next());
      if (!m) fail(m.error().message());
      addrs.push_back(*m);
    } else if (a == "--iface") iface_names.push_back(next());
    else if (a == "--loopback") loopback = true;
    else if (a == "--no-ipv4") o.ipv4 = false;
    else if (a == "--no-ipv6") o.ipv6 = false;
    else if (a == "--interval-ms") o.query_interval = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--seconds") seconds = std::stoi(next());
    else if (a == "--restarts") restarts = std::stoi(next());
    else if (a == "--exit-on") {
      auto p = PeerId::parse(next());
      if (!p) fail(p.error().message());
      exit_on = *p;
    } else fail("unknown option " + a);
  }
  if (!key) {
    auto k = PrivateKey::generate();
    if (!k) fail(k.error().message());
    key = std::move(*k);
  }
  o.peer_id = PeerId::from_public_key(key->public_key());
  o.report_interval = o.query_interval;
  o.addrs = [addrs] { return addrs; };
  if (!iface_names.empty() || loopback) {
    auto all = mdns::system_interfaces(true);
    if (!all) fail(all.error().message());
    std::vector<mdns::Interface> chosen;
    for (const auto& i : *all) {
      bool named = std::find(iface_names.begin(), iface_names.end(), i.name) != iface_names.end();
      bool is_lo = i.name == "lo" || i.name.starts_with("lo0");
      if (iface_names.empty() ? (loopback || !is_lo) : named) chosen.push_back(i);
    }
    o.interfaces = chosen;
  }

  State st;
  o.on_peer = [&st, exit_on](const PeerInfo& p) {
    json addrs_j = json::array();
    for (const auto& a : p.addrs) addrs_j.push_back(a.to_string());
    emit(json{{"event", "peer"}, {"peerId", p.id.to_string()}, {"addrs", addrs_j}});
    if (exit_on && p.id == *exit_on) {
      std::lock_guard lk(st.mu);
      st.target_seen = true;
      st.cv.notify_all();
    }
  };
  if (auto e = os::install_signal_handler([&st](int) {
        std::lock_guard lk(st.mu);
        st.stop = true;
        st.cv.notify_all();
      }))
    fail(e.message());

  json baseline = resources("baseline");
  emit(baseline);
  size_t base_threads = baseline["threads"];
  mdns::MdnsService svc(o);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int code = 0;
  for (int round = 0;; ++round) {
    {
      std::lock_guard lk(st.mu);
      st.target_seen = false;  // only a sighting of this round counts
    }
    if (auto e = svc.start()) fail("mdns: " + e.message());
    emit(json{{"event", "started"}, {"peerId", o.peer_id.to_string()}, {"service", svc.service()},
              {"instance", svc.instance()}});
    bool seen = false, stopped = false;
    {
      std::unique_lock lk(st.mu);
      st.cv.wait_until(lk, deadline, [&] { return st.stop || (exit_on && st.target_seen); });
      seen = st.target_seen;
      stopped = st.stop;
    }
    svc.close();
    emit(resources("closed", base_threads));
    if (stopped || !exit_on) break;
    if (!seen) {
      code = 1;
      break;
    }
    if (round >= restarts) break;
  }
  return code;
}
