// The one blocking stream the core's exchanges are written against: a peer
// stream of the host (HostStream) or one end of an in-memory pair
// (mem_stream_pair) for tests that need no host.
//
// The wire/ room: the frame (read_json/write_json: 4-byte big-endian length,
// JSON body of at most 1 MiB; read_full, the exact read under every fixed-size
// field, ending in errUnexpectedEOF part of the way); Stream, the one blocking
// stream every exchange is written against (read and write deadlines,
// half-close, reset, bind_context), HostStream over the host's BlockingStream,
// mem_stream_pair for tests; PeerHost, the host as the services see it (open a
// stream, connect, connect at exactly given addresses, a peer's live
// connections as ConnViews, close one or all, the peer's addresses in the
// address book (add, set, read), inbound handlers), HostPeers over the libp2p
// host and FakeHost over in-memory pairs (with an address book for tests).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "p2p/host/blocking.h"
#include "p2p/peer/peer_id.h"

namespace tarnel {

// Reads and writes block the calling thread; never call them on an I/O thread.
// Errors are the host's sentinels: p2p::errEOF at the end of the stream,
// p2p::errDeadline past a deadline, p2p::errStreamReset once either side reset.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte.
  virtual base::Result<size_t> read(base::MutBytesView buf) = 0;
  virtual base::Error write(base::BytesView buf) = 0;
  // Half-close: the peer reads the end of the stream; reads go on.
  virtual base::Error close_write() = 0;
  // Closes both directions gracefully.
  virtual void close() = 0;
  // Aborts both directions; blocked reads and writes on either side fail.
  virtual void reset() = 0;
  // Deadlines apply to the operations that follow; time_point::max() clears.
  virtual void set_read_deadline(base::SteadyTime t) = 0;
  virtual void set_write_deadline(base::SteadyTime t) = 0;
  void set_deadline(base::SteadyTime t) {
    set_read_deadline(t);
    set_write_deadline(t);
  }
  virtual const p2p::PeerId& remote_peer() const = 0;
  // The stream rides a limited (relay-only) connection.
  virtual bool limited() const = 0;
  // The remote address of the stream's connection; empty where there is none.
  virtual std::string remote_addr() const { return {}; }
  // Ends the stream with a reset when ctx ends (safe from any thread).
  // Returns a token for unbind_context.
  virtual uint64_t bind_context(const base::Context& ctx) = 0;
};

// Binds a stream to a context for a scope: the context's deadline becomes the
// stream's, and its end resets the stream.
class StreamBound {
 public:
  StreamBound(const base::Context& ctx, Stream& s) : ctx_(ctx) {
    if (auto d = ctx.deadline()) s.set_deadline(*d);
    token_ = s.bind_context(ctx);
  }
  ~StreamBound() { ctx_.remove_callback(token_); }
  StreamBound(const StreamBound&) = delete;
  StreamBound& operator=(const StreamBound&) = delete;

 private:
  base::Context ctx_;
  uint64_t token_;
};

// A host stream; owns the blocking stream when given one to own.
class HostStream final : public Stream {
 public:
  explicit HostStream(p2p::BlockingStream& s) : s_(s) {}
  explicit HostStream(std::unique_ptr<p2p::BlockingStream> owned) : owned_(std::move(owned)), s_(*owned_) {}

  base::Result<size_t> read(base::MutBytesView buf) override { return s_.read(buf); }
  base::Error write(base::BytesView buf) override { return s_.write(buf); }
  base::Error close_write() override { return s_.close_write(); }
  void close() override { s_.close(); }
  void reset() override { s_.reset(); }
  void set_read_deadline(base::SteadyTime t) override { s_.set_read_deadline(t); }
  void set_write_deadline(base::SteadyTime t) override { s_.set_write_deadline(t); }
  const p2p::PeerId& remote_peer() const override { return s_.remote_peer(); }
  bool limited() const override { return s_.conn()->limited(); }
  std::string remote_addr() const override { return s_.conn()->remote_addr().to_string(); }
  uint64_t bind_context(const base::Context& ctx) override;

  p2p::BlockingStream& blocking() { return s_; }

 private:
  std::unique_ptr<p2p::BlockingStream> owned_;
  p2p::BlockingStream& s_;
};

// Options of an in-memory pair: the peer ids each end reports as its remote,
// whether the pair counts as a limited link, and how many bytes a direction
// holds before a write waits for the reader (its window).
struct MemPairOptions {
  p2p::PeerId a_sees;  // remote_peer() of end a
  p2p::PeerId b_sees;  // remote_peer() of end b
  bool limited = false;
  size_t window = 1 << 20;
};

// Two connected ends: what one writes the other reads, with deadlines,
// half-close and reset as over the host.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> mem_stream_pair(MemPairOptions o = {});

}  // namespace tarnel
