#include "core/shares/webdav/http.h"

#include <fmt/format.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/task.h"
#include "p2p/core/errors.h"

namespace tarnel::webdav {

namespace bhttp = boost::beast::http;

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (base::ascii_equal_fold(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

base::Result<std::string> Body::read_all(size_t limit) {
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto n = read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > limit) return errBodyTooLarge;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

std::string_view status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

std::string http_date(int64_t unix_seconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Civil date from days since the epoch (proleptic Gregorian, any year).
  int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  int64_t wd = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd], d, kMonths[m - 1], y, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

namespace {

// Unread body bytes up to this many are read and dropped after a reply; more
// close the connection instead.
constexpr uint64_t kDrainLimit = 256 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Reads inside a chunked body: a stream read takes in whatever has arrived
// while the handler was writing the last piece to disk.
constexpr size_t kBodyReadChunk = 1024 * 1024;

// The connection's input: what was read and not yet parsed.
class Input {
 public:
  explicit Input(Conn& c) : c_(c) {}
  const uint8_t* data() const { return buf_.data() + start_; }
  size_t size() const { return end_ - start_; }
  void consume(size_t n) { start_ += n; }
  // Reads more, up to chunk bytes; false at the end of the stream (or a read
  // error, which ends the connection just the same).
  bool fill(size_t chunk = kReadChunk) {
    if (start_ == end_) start_ = end_ = 0;
    if (start_ > 0 && buf_.size() - end_ < chunk) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < chunk) buf_.resize(end_ + chunk);
    auto n = c_.read(base::MutBytesView(buf_.data() + end_, buf_.size() - end_));
    if (!n || *n == 0) {
      failed_ = true;
      return false;
    }
    end_ += *n;
    return true;
  }
  // Up to buf's size into buf: what was read and not yet parsed first, else
  // one read of the connection straight into buf; 0 at the end of the stream
  // (or a read error, which ends the connection just the same).
  size_t read_into(base::MutBytesView buf) {
    if (size() > 0) {
      size_t n = std::min(size(), buf.size());
      std::memcpy(buf.data(), data(), n);
      consume(n);
      return n;
    }
    auto n = c_.read(buf);
    if (!n || *n == 0) {
      failed_ = true;
      return 0;
    }
    return *n;
  }
  bool failed() const { return failed_; }
  Conn& conn() { return c_; }

 private:
  Conn& c_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  bool failed_ = false;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// A body of known length (the header done, and not chunked) bypasses the
// parser: its bytes go from the connection straight into the reader's buffer,
// never past the body's end, so what follows stays for the next request.
class BodyImpl final : public Body {
 public:
  BodyImpl(Input& in, Parser& p, bool expect_continue) : in_(in), p_(p), continue_pending_(expect_continue) {
    if (!p_.chunked()) left_ = p_.content_length().value_or(0);
  }

  base::Result<size_t> read(base::MutBytesView buf) override {
    if (done() || buf.empty()) return size_t{0};
    if (broken_) return broken_;
    if (continue_pending_) {
      continue_pending_ = false;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto e = in_.conn().write(base::as_bytes(k100))) return fail(e);
    }
    if (left_) {
      size_t got = in_.read_into(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), *left_))));
      if (got == 0) return fail(base::Error::make("connection ended inside the request body"));
      *left_ -= got;
      return got;
    }
    for (;;) {
      if (in_.size() == 0 && !in_.fill(kBodyReadChunk))
        return fail(base::Error::make("connection ended inside the request body"));
      auto& b = p_.get().body();
      b.data = buf.data();
      b.size = buf.size();
      boost::beast::error_code ec;
      size_t used = p_.put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
      in_.consume(used);
      size_t got = buf.size() - b.size;
      b.data = nullptr;
      b.size = 0;
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) return fail(base::Error::make("bad request body: " + ec.message()));
      if (got > 0 || p_.is_done()) return got;
      if (used == 0 && in_.size() > 0 && !in_.fill(kBodyReadChunk))
        return fail(base::Error::make("connection ended inside the request body"));
    }
  }

  bool done() const { return left_ ? *left_ == 0 : p_.is_done(); }
  bool broken() const { return static_cast<bool>(broken_); }
  bool continue_pending() const { return continue_pending_; }
  // Body bytes still to come, when the length is known.
  std::optional<uint64_t> remaining() const { return left_; }

 private:
  base::Error fail(base::Error e) {
    broken_ = e;
    return e;
  }
  Input& in_;
  Parser& p_;
  bool continue_pending_;
  std::optional<uint64_t> left_;  // of a body of known length
  base::Error broken_;
};

class ResponseImpl final : public Response {
 public:
  ResponseImpl(Conn& c, const Request& req, BodyImpl* body) : c_(c), body_(body) {
    is_head_ = req.method == "HEAD";
    close_ = !req.keep_alive;
  }

  void set_header(std::string_view name, std::string_view value) override {
    for (auto& h : headers_)
      if (base::ascii_equal_fold(h.name, name)) {
        h.value = std::string(value);
        return;
      }
    headers_.push_back({std::string(name), std::string(value)});
  }

  base::Error send(int status, std::string_view body) override {
    std::string out = head_text(status, body.size());
    if (!is_head_) out.append(body);
    return put(base::as_bytes(out));
  }

  base::Error head(int status, uint64_t length) override {
    pending_ = head_text(status, length);
    left_ = is_head_ ? 0 : length;
    if (left_ == 0) {
      std::string h = std::move(pending_);
      pending_.clear();
      return put(base::as_bytes(h));
    }
    return {};
  }

  base::Error write(base::BytesView data) override {
    if (!started_) return base::Error::make("reply written before its head");
    if (is_head_) return {};
    if (data.size() > left_) return base::Error::make("reply longer than announced");
    left_ -= data.size();
    if (!pending_.empty()) {
      std::string h = std::move(pending_);
      pending_.clear();
      if (data.size() <= 64 * 1024) {
        h.append(reinterpret_cast<const char*>(data.data()), data.size());
        return put(base::as_bytes(h));
      }
      if (auto e = put(base::as_bytes(h))) return e;
    }
    return put(data);
  }

  bool started() const override { return started_; }
  bool close_after() const { return close_; }
  bool failed() const { return failed_; }
  // The announced body was written whole.
  bool complete() const { return left_ == 0 && pending_.empty(); }
  void force_close() { close_ = true; }

 private:
  std::string head_text(int status, uint64_t length) {
    started_ = true;
    // Body bytes the handler left unread: a few are dropped after the reply,
    // more (or a body the client still waits to send) close the connection.
    if (body_ && !body_->done()) {
      auto rem = body_->remaining();
      if (body_->broken() || body_->continue_pending() || !rem || *rem > kDrainLimit) close_ = true;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, status_text(status));
    out += "Date: " + http_date(static_cast<int64_t>(std::time(nullptr))) + "\r\n";
    for (const auto& h : headers_) {
      if (base::ascii_equal_fold(h.name, "Content-Length") || base::ascii_equal_fold(h.name, "Connection")) continue;
      out += h.name + ": " + h.value + "\r\n";
    }
    // A 204 carries no length at all (RFC 9110, 8.6).
    if (status != 204) out += fmt::format("Content-Length: {}\r\n", length);
    if (close_) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }
  base::Error put(base::BytesView data) {
    auto e = c_.write(data);
    if (e) failed_ = true;
    return e;
  }

  Conn& c_;
  BodyImpl* body_;
  std::vector<Header> headers_;
  std::string pending_;
  uint64_t left_ = 0;
  bool is_head_ = false;
  bool started_ = false;
  bool close_ = false;
  bool failed_ = false;
};

// Answers a request that never reached the handler, and ends the connection.
void refuse(Conn& c, int status) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                                status_text(status));
  (void)c.write(base::as_bytes(out));
}

}  // namespace

void serve_conn(Conn& c, Handler& h, const ServeOptions& opts) {
  Input in(c);
  for (;;) {
    Parser p;
    p.header_limit(opts.max_header);
    p.body_limit(boost::none);
    // The header, read until whole.
    for (;;) {
      if (in.size() == 0 && !in.fill()) return;  // the client ended the connection
      boost::beast::error_code ec;
      size_t used = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      in.consume(used);
      if (p.is_header_done()) break;
      if (ec == bhttp::error::need_more) {
        if (!in.fill()) return;
        continue;
      }
      if (ec == bhttp::error::header_limit) return refuse(c, 431);
      if (ec) return refuse(c, 400);
    }
    const auto& m = p.get();
    Request req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    req.version = m.version();
    for (const auto& f : m) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    if (req.version != 10 && req.version != 11) return refuse(c, 505);
    req.keep_alive = m.keep_alive();
    req.chunked = p.chunked();
    if (auto cl = p.content_length()) req.content_length = *cl;
    bool expect_continue = false;
    if (auto e = req.header("Expect")) {
      if (!base::ascii_equal_fold(*e, "100-continue")) return refuse(c, 417);
      expect_continue = req.version == 11 && !p.is_done();
    }

    BodyImpl body(in, p, expect_continue);
    ResponseImpl resp(c, req, &body);
    h.serve(req, body, resp);
    if (!resp.started()) (void)resp.send(500, {});
    if (resp.failed() || !resp.complete() || resp.close_after() || in.failed()) return;
    // Drop what the handler left of the body (a few bytes at most, see head_text).
    uint8_t sink[16 * 1024];
    while (!body.done()) {
      auto n = body.read(sink);
      if (!n || *n == 0) return;
    }
  }
}

base::Error serve(Listener& l, Handler& h, const ServeOptions& opts) {
  base::TaskGroup tasks;
  for (;;) {
    auto c = l.accept();
    if (!c) {
      tasks.close();
      return is(c.error(), errListenerDone) ? base::Error() : c.error();
    }
    std::shared_ptr<Conn> conn(std::move(*c));
    bool started = tasks.spawn([conn, &h, opts](const base::Context&) {
      serve_conn(*conn, h, opts);
      conn->close();
    });
    if (!started) conn->close();
  }
}

void OneConnListener::hand(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> g(mu_);
  slot_ = std::move(c);
}

base::Result<std::unique_ptr<Conn>> OneConnListener::accept() {
  std::unique_lock<std::mutex> g(mu_);
  if (slot_) return std::move(slot_);
  cv_.wait(g, [&] { return done_; });
  return errListenerDone;
}

void OneConnListener::done() {
  {
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

base::Result<size_t> StreamConn::read(base::MutBytesView buf) {
  if (auto e = flush()) return e;
  auto n = s_.read(buf);
  if (!n && is(n.error(), p2p::errEOF)) return size_t{0};
  return n;
}

base::Error StreamConn::write(base::BytesView data) {
  constexpr size_t kFlushAt = 256 * 1024;
  if (out_.empty() && data.size() >= kFlushAt) return s_.write(data);
  out_.insert(out_.end(), data.begin(), data.end());
  return out_.size() >= kFlushAt ? flush() : base::Error();
}

base::Error StreamConn::flush() {
  if (out_.empty()) return {};
  base::Error e = s_.write(out_);
  out_.clear();
  return e;
}

void StreamConn::close() {
  if (closed_) return;
  closed_ = true;
  (void)flush();
  l_.done();
  s_.close();
}

}  // namespace tarnel::webdav
