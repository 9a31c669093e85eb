// Fuzzes both roles of multistream-select with the input as everything the
// peer sends before it hangs up.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/core/memstream.h"
#include "p2p/mss/mss.h"

namespace {

using namespace p2p;

const std::vector<std::string> kProtos = {"/noise", "/yamux/1.0.0", "/tls/1.0.0"};

Task<void> peer(ByteStream* s, base::Bytes in) { (void)co_await s->write(in); }

Task<void> listener(ByteStream* s) { (void)co_await mss::handle(*s, kProtos); }
Task<void> dialer(ByteStream* s) { (void)co_await mss::select(*s, kProtos); }

void run(base::BytesView in, bool as_listener) {
  asio::io_context io;
  auto [a, b] = mem_stream_pair(io.get_executor());
  asio::co_spawn(io, peer(b.get(), base::Bytes(in.begin(), in.end())), asio::detached);
  asio::co_spawn(io, as_listener ? listener(a.get()) : dialer(a.get()), asio::detached);
  // Hang up once our side has consumed the input and waits for more.
  io.poll();
  b->close();
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An odd first byte puts a valid header in front, so the fuzzer reaches the
  // proposals and answers without having to find the header first.
  base::Bytes in(data, data + size);
  if (size > 0 && (data[0] & 1)) {
    base::Bytes hdr = mss::encode_message(mss::kProtocolId);
    in.erase(in.begin());
    in.insert(in.begin(), hdr.begin(), hdr.end());
  }
  run(in, true);
  run(in, false);
  return 0;
}
