// What a stream multiplexer (yamux over a secure channel, or QUIC) offers the host.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "p2p/core/bytestream.h"

namespace p2p {

// One multiplexed stream. Besides ByteStream's read/write/close (close() here is
// a reset-free full close: it ends our writing and stops reading):
// - close_write(): half-close; the peer reads EOF, we may still read.
// - reset(): abort both directions; the peer's operations fail with errStreamReset.
// - deadlines: an operation still pending at its deadline fails with errDeadline;
//   a deadline in the past fails the next operation at once; time_point::max()
//   (the default) means none.
class MuxedStream : public ByteStream {
 public:
  virtual Task<base::Error> close_write() = 0;
  virtual void reset() = 0;
  virtual void set_read_deadline(base::SteadyTime t) = 0;
  virtual void set_write_deadline(base::SteadyTime t) = 0;
};

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;
  virtual Executor executor() const = 0;
  // Starts reading; each stream the peer opens is handed to on_stream (on the
  // executor). on_closed runs once when the connection ends for any reason.
  virtual void start(std::function<void(std::shared_ptr<MuxedStream>)> on_stream,
                     std::function<void(base::Error)> on_closed) = 0;
  virtual Task<base::Result<std::shared_ptr<MuxedStream>>> open_stream() = 0;
  // Closes the connection and every stream on it.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  virtual size_t num_streams() const = 0;
};

}  // namespace p2p
