// Fuzzes the DHT message decoder: whatever decodes must encode and decode
// again to the same message, and stay within the per-list limits.
#include <cstdlib>

#include "p2p/kad/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::kad;
  auto m = decode(base::BytesView(data, size));
  if (!m) return 0;
  if (m->closer.size() > kMaxPeersPerList || m->providers.size() > kMaxPeersPerList) std::abort();
  for (const auto* list : {&m->closer, &m->providers})
    for (const auto& p : *list)
      if (p.addrs.size() > kMaxAddrsPerPeer || p.id.empty()) std::abort();
  auto back = decode(encode(*m));
  if (!back || !(*back == *m)) std::abort();
  return 0;
}
