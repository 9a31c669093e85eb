// yamux ("/yamux/1.0.0"): streams multiplexed over one secure byte stream, with
// per-stream flow control. Interoperates with go-yamux and js-libp2p's yamux.
//
// A session and all its streams live on the executor of the underlying
// ByteStream; every method must be called there. The session is held by
// shared_ptr (make() returns one) and keeps itself alive while it reads; each
// stream keeps its session alive. Dropping the last reference to a stream that
// is not closed in both directions resets it.
//
// Flow control: each stream starts with the 256 KiB window the protocol fixes;
// a window update is sent once the application has read half of it, and when
// the updates come faster than four round trips the window doubles, up to
// Config::max_window, so that one stream can fill a fast link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "p2p/core/muxer.h"
#include "p2p/yamux/frame.h"

namespace p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";

// The peer announced it takes no new streams (a GoAway with the normal code).
inline const base::Error errRemoteGoAway = base::Error::sentinel("remote end is not accepting connections");
// We announced it (go_away()); opening a stream is refused.
inline const base::Error errLocalGoAway = base::Error::sentinel("session is going away");
inline const base::Error errKeepAliveTimeout = base::Error::sentinel("keepalive timeout");
inline const base::Error errWriteTimeout = base::Error::sentinel("connection write timeout");
inline const base::Error errStreamsExhausted = base::Error::sentinel("streams exhausted");

struct Config {
  // Receive window of a new stream (at least kInitialWindow; more is granted
  // with the SYN or ACK) and the most auto-tuning may grow it to.
  uint32_t initial_window = kInitialWindow;
  uint32_t max_window = 16 * 1024 * 1024;
  // Upper bound on the receive windows of all streams together: growth stops
  // there, so it bounds what a peer can make us buffer (each stream's initial
  // window is always granted).
  size_t max_session_window = 64 * 1024 * 1024;
  // Streams the peer may have open at once; more are refused with RST.
  uint32_t max_inbound_streams = 512;
  // Streams we may have open at once; open_stream fails with errTooManyStreams.
  uint32_t max_outbound_streams = 512;
  // Streams we opened that the peer has not acknowledged yet; open_stream waits
  // while there are this many.
  uint32_t accept_backlog = 256;
  // A ping every interval (0: only the first, which measures the round trip);
  // an answer later than ping_timeout closes the session (errKeepAliveTimeout).
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds ping_timeout = std::chrono::seconds(20);
  // Largest data payload per frame. The default makes header plus payload
  // exactly one Noise message (65519 bytes), so a run of full frames encrypts
  // without splitting.
  uint32_t max_frame_data = 65519 - kHeaderSize;
  // Bytes queued for the connection beyond which stream writes wait; the queue
  // is handed to the connection in one write, so bulk data leaves in large
  // writes. Streams with data and window take turns to fill it, a frame each,
  // so a stream's frame waits behind at most two queues of other data (the
  // batch being written and the next) and a frame of each busy stream; control
  // frames go ahead of all of it.
  size_t write_queue = 1024 * 1024;
  // A connection write (of at most 2 MiB) that takes longer closes the
  // session (errWriteTimeout); 0 disables.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  // Clock for round-trip times and window tuning; steady_clock when empty.
  std::function<base::SteadyTime()> clock;
};

class Stream : public MuxedStream {
 public:
  virtual uint32_t id() const = 0;
  // The window we currently grant the peer (grows by auto-tuning).
  virtual uint32_t receive_window() const = 0;
};

// MuxedConn::close() sends a GoAway, flushes what is queued (bounded by
// write_timeout) and then closes the connection; pending stream operations fail
// at once with errClosed. When the connection fails or the peer ends the session,
// they fail with errConnReset (the message names the cause) and on_closed gets
// the cause: errEOF, the connection's error, errKeepAliveTimeout, errWriteTimeout,
// or an error wrapping errProtocol (which we also announce with a GoAway).
class Session : public MuxedConn, public std::enable_shared_from_this<Session> {
 public:
  // Client sessions open odd stream ids, server sessions even ones.
  static std::shared_ptr<Session> make(std::unique_ptr<ByteStream> conn, bool is_client, Config cfg = {});

  // Measures one round trip (concurrent calls share one ping).
  virtual Task<base::Result<std::chrono::nanoseconds>> ping() = 0;
  // Tells the peer we take no new streams: its new streams are refused and our
  // open_stream fails with errLocalGoAway; open streams carry on.
  virtual void go_away() = 0;
  // Smoothed round-trip time of the pings so far; none before the first answer.
  virtual std::optional<std::chrono::nanoseconds> rtt() const = 0;
};

}  // namespace p2p::yamux
