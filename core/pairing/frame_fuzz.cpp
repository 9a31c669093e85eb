// Fuzzes the frame reader and the pairing message decoders: any input is read
// as frames until the stream ends or fails; whatever decodes as a message
// encodes and decodes again to the same fields.
#include <cstdlib>
#include <cstring>

#include "core/pairing/pairing.h"
#include "core/wire/frame.h"
#include "p2p/core/errors.h"

namespace {

template <class M, class F>
void round_trip(const base::json& j, F from) {
  auto m = from(j);
  if (!m) return;
  auto again = from(tarnel::to_json(*m));
  if (!again || tarnel::to_json(*again) != tarnel::to_json(*m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  tarnel::FrameIO io{[&](base::MutBytesView b) -> base::Result<size_t> {
                       if (pos >= size) return p2p::errEOF;
                       // Short reads, to exercise reassembly.
                       size_t n = std::min({b.size(), size - pos, size_t(1) + (data[pos] & 7)});
                       std::memcpy(b.data(), data + pos, n);
                       pos += n;
                       return n;
                     },
                     [](base::BytesView) { return base::Error(); }};
  for (int frames = 0; frames < 8; ++frames) {
    base::json j;
    if (tarnel::read_json(io, j)) break;
    round_trip<tarnel::PairHello>(j, tarnel::pair_hello_from);
    round_trip<tarnel::PairResp>(j, tarnel::pair_resp_from);
    round_trip<tarnel::PairFinish>(j, tarnel::pair_finish_from);
    round_trip<tarnel::PairResult>(j, tarnel::pair_result_from);
  }
  return 0;
}
