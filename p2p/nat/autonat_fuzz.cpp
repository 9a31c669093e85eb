// The AutoNAT message decoder on arbitrary input: it never crashes, and what
// it accepts encodes to bytes that decode to the same message.
#include <cstdint>
#include <cstdlib>

#include "p2p/nat/autonat_pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::autonat;
  auto m = decode(base::BytesView(data, size));
  if (!m) return 0;
  auto again = decode(encode(*m));
  if (!again || !(*again == *m)) std::abort();
  (void)status_name(m->dial_response ? m->dial_response->status : 0);
  return 0;
}
