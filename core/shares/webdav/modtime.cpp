/*
 * Wraps another Handler so the client's modification times survive uploads. A PUT with a usable
 * X-OC-Mtime is served through a StatusRecorder, which passes every call on and keeps the last
 * status, and the time is set only after a 2xx. A PROPPATCH body is read ahead into a buffer; when
 * it sets DAV:lastmodified and set_mod_time succeeds, a fixed 207 goes out instead, and otherwise
 * a PrefixBody gives the inner handler the buffered bytes again before the rest. Other methods
 * pass straight through.
 */
#include "core/shares/webdav/modtime.h"

#include <charconv>
#include <cstring>

#include "core/shares/webdav/handler.h"
#include "core/shares/webdav/xml.h"

namespace tarnel::webdav {

namespace {

constexpr int64_t kLatest = 4102444800;  // 2100-01-01T00:00:00Z

// Remembers the status of the reply written through it (200 until one is).
class StatusRecorder final : public Response {
 public:
  explicit StatusRecorder(Response& r) : r_(r) {}
  void set_header(std::string_view name, std::string_view value) override { r_.set_header(name, value); }
  base::Error send(int status, std::string_view body) override {
    status_ = status;
    return r_.send(status, body);
  }
  base::Error head(int status, uint64_t length) override {
    status_ = status;
    return r_.head(status, length);
  }
  base::Error write(base::BytesView data) override { return r_.write(data); }
  bool started() const override { return r_.started(); }
  int status() const { return status_; }

 private:
  Response& r_;
  int status_ = 200;
};

// A body whose first bytes were already read: they come again, then the rest.
class PrefixBody final : public Body {
 public:
  PrefixBody(std::string head, Body& rest) : head_(std::move(head)), rest_(rest) {}
  // A read serves only buffered bytes while any remain, so it may return fewer than buf holds;
  // once they are used up, reads go straight to the rest.
  base::Result<size_t> read(base::MutBytesView buf) override {
    if (off_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - off_);
      std::memcpy(buf.data(), head_.data() + off_, n);
      off_ += n;
      return n;
    }
    return rest_.read(buf);
  }

 private:
  std::string head_;
  size_t off_ = 0;
  Body& rest_;
};

// The path of a request target as it was sent (still percent-encoded).
std::string_view escaped_path(std::string_view t) {
  // An absolute-form target is cut to the path after the authority, or to "/" when there is none;
  // a target starting with '/' is kept whole even if it holds "://".
  size_t scheme = t.find("://");
  if (scheme != std::string_view::npos && t.substr(0, 1) != "/") {
    size_t slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return t.substr(0, t.find('?'));
}

}  // namespace

std::optional<int64_t> parse_unix(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // The fraction is cut before parsing: "+5.9" gives 5, while ".5" leaves nothing and fails.
  s = s.substr(0, s.find('.'));
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (v < 1 || v > kLatest) return std::nullopt;
  return v;
}

std::optional<int64_t> last_modified_from_proppatch(std::string_view body) {
  auto text = dav_set_text(body, "lastmodified");
  if (!text) return std::nullopt;
  return parse_unix(*text);
}

base::Error set_mod_time(TarnelDav& fs, std::string_view path, int64_t unix_seconds) {
  Routed r = fs.route(path);
  // Paths outside any share, and a share's own folder (empty rel), are refused as permission
  // errors.
  if (r.share < 0 || r.rel.empty()) return errPermission;
  if (!fs.shares()[static_cast<size_t>(r.share)].read_write) return errPermission;
  FileSource& src = fs.storage(r.share);
  if (!src.abilities().set_mod_time) return errUnsupported;
  return src.set_mod_time(r.rel, unix_seconds);
}

std::string modtime_multistatus(std::string_view href) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>";
  out += xml_escape(href);
  out += "</d:href><d:propstat><d:prop><d:lastmodified/></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
         "</d:propstat></d:response></d:multistatus>";
  return out;
}

void KeepModTime::serve(const Request& req, Body& body, Response& resp) {
  if (req.method == "PUT") {
    auto h = req.header("X-OC-Mtime");
    auto t = h ? parse_unix(*h) : std::nullopt;
    if (!t) return inner_.serve(req, body, resp);
    // Set before serving, so it goes out with whatever reply the upload gets.
    resp.set_header("X-OC-Mtime", "accepted");
    StatusRecorder rec(resp);
    inner_.serve(req, body, rec);
    // The time is applied after the reply has been written, so a failure to apply it is ignored.
    if (rec.status() >= 200 && rec.status() <= 299)
      if (auto path = target_path(req.target)) (void)set_mod_time(fs_, *path, *t);
    return;
  }
  if (req.method != "PROPPATCH") return inner_.serve(req, body, resp);

  // Reads until the buffer is full or the body ends (a read of 0); a failed read is answered 400
  // without the inner handler.
  std::string head(kPropPatchPeek, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = body.read(base::MutBytesView(reinterpret_cast<uint8_t*>(head.data()) + got, head.size() - got));
    if (!n) {
      resp.set_header("Content-Type", "text/plain; charset=utf-8");
      (void)resp.send(400, "bad request\n");
      return;
    }
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  if (auto t = last_modified_from_proppatch(head)) {
    auto path = target_path(req.target);
    // A falsy Error means success; on failure the request falls through to the inner handler with
    // the whole body.
    if (path && !set_mod_time(fs_, *path, *t)) {
      resp.set_header("Content-Type", "application/xml; charset=utf-8");
      (void)resp.send(207, modtime_multistatus(escaped_path(req.target)));
      return;
    }
  }
  PrefixBody again(std::move(head), body);
  inner_.serve(req, again, resp);
}

}  // namespace tarnel::webdav
