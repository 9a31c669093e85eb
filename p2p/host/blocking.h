// The blocking face of the host for code that runs on its own threads (the core):
// streams with read and write deadlines, half-close and reset, opened with a
// context, and inbound streams handed to a thread of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "p2p/host/basic_host.h"

namespace p2p {

// Reads come from a read-ahead of the stream and writes go to a write-behind
// buffer, each kept by a coroutine on the stream's executor: a read of data
// already there, or a write with room left, takes no trip to the host's
// threads and back, so a thread that reads or writes in pieces keeps the
// stream as busy as a coroutine would. At most about 1 MiB is read ahead or
// held behind (a larger write waits for room, and for its deadline).
// A write that fails while held behind is reported by the next write,
// close_write() or read of the failure; close() sends what is held first.
class BlockingStream {
 public:
  BlockingStream(std::shared_ptr<BasicHost> host, std::shared_ptr<Stream> s);
  ~BlockingStream();
  BlockingStream(const BlockingStream&) = delete;
  BlockingStream& operator=(const BlockingStream&) = delete;

  // Reads at least one byte; errEOF at the end, errDeadline past the read
  // deadline. The first read starts the read-ahead.
  base::Result<size_t> read(base::MutBytesView buf);
  base::Error read_full(base::MutBytesView buf);
  // Returns once buf is held behind (or sent); errDeadline when room for all
  // of it did not come before the write deadline.
  base::Error write(base::BytesView buf);
  // Sends what is held behind, then half-closes.
  base::Error close_write();
  // Drops what is read ahead and held behind, and aborts the stream.
  void reset();
  // Closes once what is held behind is sent; never waits.
  void close();
  // Deadlines apply to the operations that follow; time_point::max() clears.
  void set_read_deadline(base::SteadyTime t);
  void set_write_deadline(base::SteadyTime t);
  void set_deadline(base::SteadyTime t) {
    set_read_deadline(t);
    set_write_deadline(t);
  }

  const std::string& protocol() const { return s_->protocol(); }
  std::shared_ptr<Conn> conn() const { return s_->conn(); }
  const PeerId& remote_peer() const { return s_->conn()->remote_peer(); }
  const std::shared_ptr<Stream>& stream() const { return s_; }

  // What the thread shares with the read-ahead and the write-behind.
  struct Pipe;

 private:
  template <class T>
  T run(Task<T> t, T on_closed);
  void read_on();
  std::weak_ptr<BasicHost> host_;
  std::shared_ptr<Stream> s_;
  std::shared_ptr<Pipe> p_;
  base::Context stopped_;
  uint64_t stop_token_ = 0;
};

// Opens a stream, bounded by ctx (its deadline, or its cancellation).
base::Result<std::unique_ptr<BlockingStream>> open_blocking_stream(const std::shared_ptr<BasicHost>& host,
                                                                   const base::Context& ctx, const PeerId& peer,
                                                                   std::vector<std::string> protos,
                                                                   NewStreamOptions opts = {});

// Runs handlers of inbound streams, each on a thread of its own; close() resets
// the streams still open and joins the threads.
class BlockingHandlers {
 public:
  using Handler = std::function<void(const base::Context&, BlockingStream&)>;
  explicit BlockingHandlers(std::shared_ptr<BasicHost> host);
  ~BlockingHandlers();
  void set(const std::string& proto, Handler h);
  void remove(const std::string& proto);
  void close();

 private:
  std::shared_ptr<BasicHost> host_;
  base::TaskGroup tasks_;
  std::mutex mu_;
  std::vector<std::string> protos_;
  bool closed_ = false;
};

}  // namespace p2p
