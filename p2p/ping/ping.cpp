/*
 * Implements the ping protocol's two sides. serve echoes each fixed-size payload it reads back on
 * the same stream, renewing the read deadline before every read, and closes the stream once a read
 * or write fails. round_trip sends one random payload, waits for the identical echo and returns
 * the elapsed steady-clock time.
 */
#include "p2p/ping/ping.h"

#include <sodium.h>

#include <array>

#include "p2p/core/errors.h"

namespace p2p::ping {

Task<void> serve(std::shared_ptr<Stream> s) {
  std::array<uint8_t, kPayloadSize> buf;
  for (;;) {
    // A dialer that goes quiet for a minute is gone.
    s->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (co_await read_full(*s, buf)) break;
    if (co_await s->write(buf)) break;
  }
  s->close();
}

Task<base::Result<std::chrono::nanoseconds>> round_trip(ByteStream& s) {
  std::array<uint8_t, kPayloadSize> out, in;
  randombytes_buf(out.data(), out.size());
  auto start = std::chrono::steady_clock::now();
  if (auto e = co_await s.write(out)) co_return base::wrap("ping", e);
  if (auto e = co_await read_full(s, in)) co_return base::wrap("ping", e);
  if (in != out) co_return base::wrap("ping", base::Error::wrapped("ping: wrong payload echoed", errProtocol));
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace p2p::ping
