// The asynchronous byte pipe every layer of a connection is written against: a
// TCP socket, a Noise channel over one, a yamux or QUIC stream. Operations are
// Asio coroutines and must be awaited on the object's executor (the strand of
// its connection); at most one read and one write may be outstanding at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace p2p {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual Executor executor() const = 0;
  // Reads at least one byte into buf (buf is not empty). The end of the stream
  // is errEOF; nothing else yields 0 bytes.
  virtual Task<base::Result<size_t>> read_some(base::MutBytesView buf) = 0;
  // Writes all of buf, or fails. A stream may return while the last of a
  // large write is still on its way down (a later write or flush() then
  // reports its failure).
  virtual Task<base::Error> write(base::BytesView buf) = 0;
  // Waits until everything written so far has been handed to the layer below.
  virtual Task<base::Error> flush() { co_return base::Error(); }
  // Ends both directions at once; outstanding operations complete with an error.
  // Synchronous, idempotent, callable only on executor().
  virtual void close() = 0;
};

// Reads exactly buf.size() bytes (errEOF if the stream ends first, even part-way).
Task<base::Error> read_full(ByteStream& s, base::MutBytesView buf);

// Reads one unsigned varint byte by byte, so nothing after it is consumed.
Task<base::Result<uint64_t>> read_uvarint(ByteStream& s);
// Reads a varint length and then that many bytes; a length above max fails
// with errMessageTooLarge before anything more is read.
Task<base::Result<base::Bytes>> read_delimited(ByteStream& s, size_t max);
// Writes a varint length and the message in one write.
Task<base::Error> write_delimited(ByteStream& s, base::BytesView msg);

}  // namespace p2p
