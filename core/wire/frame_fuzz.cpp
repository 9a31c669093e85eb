// Fuzzes the frame reader and the pairing message decoders: any input is read
// as frames until the stream ends or fails; whatever decodes as a message
// encodes and decodes again to the same fields.
#include <cstdlib>
#include <cstring>

#include "core/wire/frame.h"
#include "core/pairing/pairing.h"
#include "p2p/core/errors.h"

namespace {

template <class M, class F>
void roundTrip(const base::json& j, F from) {
  auto m = from(j);
  if (!m) return;
  auto again = from(tarnel::toJSON(*m));
  if (!again || tarnel::toJSON(*again) != tarnel::toJSON(*m)) std::abort();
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
    if (tarnel::readJSON(io, j)) break;
    roundTrip<tarnel::PairHello>(j, tarnel::pairHelloFrom);
    roundTrip<tarnel::PairResp>(j, tarnel::pairRespFrom);
    roundTrip<tarnel::PairFinish>(j, tarnel::pairFinishFrom);
    roundTrip<tarnel::PairResult>(j, tarnel::pairResultFrom);
  }
  return 0;
}
