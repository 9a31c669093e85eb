// tarnel-node: the node without the window, for trying the program and for tests.
//   tarnel-node --state DIR [--local-only] [--listen MULTIADDR]... [--no-mdns] [--verbose]
// Prints one JSON line with the peer id and listen addresses, then runs until
// SIGTERM, SIGINT or the end of its standard input.
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "core/corrlog.h"
#include "core/filelog.h"
#include "core/node.h"

namespace {

std::atomic<bool> g_stop{false};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "tarnel-node: " << why << "\n"
            << "usage: tarnel-node --state DIR [--local-only] [--listen MULTIADDR]... [--no-mdns] [--verbose]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string state;
  bool localOnly = false, verbose = false, listenGiven = false;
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
    else if (a == "--no-mdns") {
      // Multicast discovery is not part of the node yet; the flag is accepted for scripts.
    } else if (a == "--listen") {
      if (!listenGiven) opts.listen.clear();
      listenGiven = true;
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

  auto node = listenGiven ? tarnel::newNodeWithOptions(state, localOnly, opts) : tarnel::NewNode(state, localOnly);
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

  nlohmann::ordered_json out;
  out["peerId"] = n->PeerID().to_string();
  std::vector<std::string> addrs;
  for (const auto& a : n->host()->addrs()) addrs.push_back(a.to_string() + "/p2p/" + n->PeerID().to_string());
  out["addrs"] = addrs;
  std::cout << out.dump() << std::endl;

  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::signal(SIGINT, [](int) { g_stop = true; });
  char buf[256];
  while (!g_stop) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0 && ::read(0, buf, sizeof buf) <= 0) break;
  }
  auto err = n->Close();
  closeLog();
  return err ? 1 : 0;
}
