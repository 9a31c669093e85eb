#include <algorithm>
#include <tuple>

#include "os/os.h"
#include "p2p/host/iface_watch.h"

namespace p2p::host {

namespace {

using Key = std::tuple<std::string, uint32_t, std::string, bool>;

std::vector<Key> snapshot() {
  std::vector<Key> out;
  auto ifs = os::interface_addresses();
  if (!ifs) return out;
  for (const auto& a : *ifs) out.emplace_back(a.name, a.index, a.address, a.is_up);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

base::Error watch_interfaces(const base::Context& ctx, const std::function<void()>& changed) {
  auto last = snapshot();
  while (!ctx.wait_for(kIfacePollInterval)) {
    auto now = snapshot();
    if (now == last) continue;
    last = std::move(now);
    changed();
  }
  return base::Error();
}

}  // namespace p2p::host
