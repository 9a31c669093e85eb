// HTTP/1.1 on any byte stream: a server that answers one connection's
// requests one after another (keep-alive and pipelining, sized and chunked
// request bodies, "Expect: 100-continue", "Connection: close"), with a bound on
// the request header and no time limits of any kind. The end of the stream
// ends the connection. Requests are parsed with Beast's parser; replies are
// written here and always carry their length.
//
//   StreamConn and OneConnListener put a peer stream behind the server:
//     OneConnListener l;
//     l.hand(std::make_unique<StreamConn>(stream, l));
//     webdav::serve(l, handler);   // returns once the connection closed
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/wire/stream.h"

namespace tarnel::webdav {

// A connection the server reads requests from and writes replies to.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte into buf; 0 at the end of the stream.
  virtual base::Result<size_t> read(base::MutBytesView buf) = 0;
  // Writes all of data.
  virtual base::Error write(base::BytesView data) = 0;
  virtual void close() = 0;
};

// Answered by a Listener that hands out no more connections.
inline const base::Error errListenerDone = base::Error::sentinel("listener closed");

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection, or errListenerDone.
  virtual base::Result<std::unique_ptr<Conn>> accept() = 0;
};

struct Header {
  std::string name, value;
};

// One request as read from the connection, its body still to come.
struct Request {
  std::string method;  // as sent
  std::string target;  // the request target as sent
  unsigned version = 11;  // 10 or 11
  std::vector<Header> headers;
  bool keep_alive = true;
  bool chunked = false;
  std::optional<uint64_t> content_length;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // The request carries body bytes (a length above 0, or chunked).
  bool has_body() const { return chunked || content_length.value_or(0) > 0; }
};

// The body of the request being served. Reading it answers a pending
// "Expect: 100-continue" first.
class Body {
 public:
  virtual ~Body() = default;
  // Bytes of the body, at least one; 0 at its end.
  virtual base::Result<size_t> read(base::MutBytesView buf) = 0;
  // The whole body, refusing more than limit bytes (errBodyTooLarge).
  base::Result<std::string> read_all(size_t limit);
};
inline const base::Error errBodyTooLarge = base::Error::sentinel("request body too large");

// The reply to the request being served. Headers first, then either send()
// or head() followed by write()s of exactly the announced length. A reply to
// HEAD keeps its length and sends no body bytes.
class Response {
 public:
  virtual ~Response() = default;
  virtual void set_header(std::string_view name, std::string_view value) = 0;
  // Status, headers and the whole body at once.
  virtual base::Error send(int status, std::string_view body = {}) = 0;
  // Status and headers, announcing length body bytes to follow.
  virtual base::Error head(int status, uint64_t length) = 0;
  virtual base::Error write(base::BytesView data) = 0;
  virtual bool started() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers one request. A handler that sends nothing gets a 500 sent for it;
  // body bytes it leaves unread are read and dropped, or the connection is
  // closed after the reply when there are many of them.
  virtual void serve(const Request& req, Body& body, Response& resp) = 0;
};

struct ServeOptions {
  // The most header bytes a request may have (request line included); a longer
  // one is answered 431 and the connection closed.
  uint32_t max_header = 32 * 1024;
};

// Serves one connection until the client ends it, asks for it to close, sends
// something that isn't HTTP/1.x, or a read or write fails. Does not close c.
void serve_conn(Conn& c, Handler& h, const ServeOptions& opts = {});

// Accepts connections until the listener is done, each served on a thread of
// its own; returns when the listener is done and every connection served
// (each closed when its serving ends). An accept error other than
// errListenerDone ends serving with that error.
base::Error serve(Listener& l, Handler& h, const ServeOptions& opts = {});

// "Tue, 15 Nov 1994 08:12:31 GMT" for Unix seconds.
std::string http_date(int64_t unix_seconds);
// The reason phrase of a status ("Not Found"); "Unknown" for others.
std::string_view status_text(int status);

// Hands out one connection: the first accept returns it, the next waits until
// it is closed and then reports errListenerDone.
class OneConnListener final : public Listener {
 public:
  // Fills the listener's slot; call once, before serving.
  void hand(std::unique_ptr<Conn> c);
  base::Result<std::unique_ptr<Conn>> accept() override;
  // The done signal; the connection fires it when it closes (once is enough).
  void done();

 private:
  std::mutex mu_;  // guards slot_, done_
  std::condition_variable cv_;
  std::unique_ptr<Conn> slot_;
  bool done_ = false;
};

// A peer stream as a connection: reads and writes pass to the stream (its end
// reads as 0); closing fires the listener's done signal (once), then closes the
// stream. Replies are gathered and sent when the server next reads (or when
// 256 KiB are waiting), so pipelined replies cost one stream write.
class StreamConn final : public Conn {
 public:
  StreamConn(tarnel::Stream& s, OneConnListener& l) : s_(s), l_(l) {}
  base::Result<size_t> read(base::MutBytesView buf) override;
  base::Error write(base::BytesView data) override;
  void close() override;

 private:
  base::Error flush();
  tarnel::Stream& s_;
  OneConnListener& l_;
  std::vector<uint8_t> out_;
  bool closed_ = false;
};

}  // namespace tarnel::webdav
