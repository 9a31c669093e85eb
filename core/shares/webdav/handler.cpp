/*
 * Serves WebDAV requests over a TarnelDav. serve decodes the target, and dispatch picks a handler
 * per method. Each handler sends its whole reply through Response and returns a base::Error only
 * so serve can log it and pass it to on_done. Changing methods first go through write_allowed,
 * which checks If header conditions against entity tags and against the locks kept in locks_ by
 * cleaned path. File-system failures become statuses through status_for, and removals drop the
 * locks_ entries of the paths they remove.
 */
#include "core/shares/webdav/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <cctype>
#include <charconv>
#include <utility>

#include "base/gotext.h"
#include "core/log/corrlog.h"
#include "core/shares/webdav/xml.h"

namespace tarnel::webdav {

namespace {

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
constexpr std::string_view kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";
// Listed in every supportedlock property: exclusive and shared write locks, the two scopes lock
// can create.
constexpr std::string_view kSupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
    "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";

// "/" or "/a/b", cleaned lexically; the form routed and compared.
std::string clean(std::string_view p) {
  // One leading slash is dropped before "/" is prefixed, so "a/b" and "/a/b" both give "/a/b", and
  // "" gives "/".
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  return clean_slash_path("/" + std::string(p));
}

// Expects a cleaned path: "/a/b" gives "/a", "/a" gives "/" (slash at index 0), and "/" is its own
// parent.
std::string parent_of(const std::string& clean_path) {
  size_t slash = clean_path.rfind('/');
  return slash == 0 ? std::string("/") : clean_path.substr(0, slash);
}

// Avoids a double slash under the root: join("/", "x") is "/x", join("/a", "x") is "/a/x".
std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

std::string href_of(const std::string& clean_path, bool dir) {
  std::string h = encode_path(clean_path);
  // A folder gets a trailing slash, "/docs" becoming "/docs/", except the root, which already is
  // "/".
  if (dir && h != "/") h += '/';
  return h;
}

// Depends only on modification time and size, in hex: time 255 and size 16 give "ff-10" in quotes,
// so a change that keeps both keeps the tag.
std::string etag_of(const EntryInfo& e) { return fmt::format("\"{:x}-{:x}\"", e.mod_unix(), e.size()); }

std::string_view content_type(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".txt", "text/plain; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".xml", "application/xml"},           {".pdf", "application/pdf"},
      {".zip", "application/zip"},           {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".svg", "image/svg+xml"},             {".heic", "image/heic"},
      {".mp3", "audio/mpeg"},                {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},           {".md", "text/markdown; charset=utf-8"},
  };
  // Only the text from the last dot counts, case-insensitively: "Photo.JPG" matches ".jpg".
  // "a.tar.gz" looks for ".gz", and a name with no match or no dot gets application/octet-stream.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, t] : kTypes)
      if (e == ext) return t;
  }
  return "application/octet-stream";
}

// A property element: DAV: names under the D prefix, others with their own
// namespace declared on the element.
std::string prop_xml(const PropName& n, std::string_view inner) {
  std::string open, close;
  if (n.ns == "DAV:") {
    open = "D:" + n.local;
    close = open;
  } else if (n.ns.empty()) {
    // xmlns="" puts the element explicitly in no namespace.
    open = n.local + " xmlns=\"\"";
    close = n.local;
  } else {
    // Any other namespace gets the prefix X declared on the element itself, so properties from
    // several namespaces never share one declaration.
    open = "X:" + n.local + " xmlns:X=\"" + xml_escape(n.ns) + "\"";
    close = "X:" + n.local;
  }
  // An empty value gives a self-closing element, which is also how names without values are
  // listed.
  if (inner.empty()) return "<" + open + "/>";
  return "<" + open + ">" + std::string(inner) + "</" + close + ">";
}

// The live properties of an entry, by local name in DAV:, with their values.
std::vector<std::pair<std::string, std::string>> live_props(const EntryInfo& e) {
  std::vector<std::pair<std::string, std::string>> out;
  // Folders get only resourcetype, displayname and getlastmodified, while files also get length,
  // etag and content type. Values are already XML text: names and tags escaped, resourcetype a
  // fragment.
  out.emplace_back("resourcetype", e.is_dir() ? "<D:collection/>" : "");
  out.emplace_back("displayname", xml_escape(e.name()));
  out.emplace_back("getlastmodified", http_date(e.mod_unix()));
  if (!e.is_dir()) {
    out.emplace_back("getcontentlength", std::to_string(e.size()));
    out.emplace_back("getetag", xml_escape(etag_of(e)));
    out.emplace_back("getcontenttype", std::string(content_type(e.name())));
  }
  return out;
}

void propstat(std::string& out, const std::string& props, int status) {
  // An empty group is left out, so a response never carries an empty propstat.
  if (props.empty()) return;
  out += "<D:propstat><D:prop>" + props + "</D:prop><D:status>HTTP/1.1 " + std::to_string(status) + " " +
         std::string(status_text(status)) + "</D:status></D:propstat>";
}

void prop_response(std::string& out, const std::string& href, const std::vector<std::pair<std::string, std::string>>& live,
                   const PropFind& pf) {
  std::string found, missing;
  // For named properties, only DAV: names are looked up among live properties; any other namespace
  // always lands in the 404 group.
  if (pf.kind == PropFind::kProp) {
    for (const auto& n : pf.props) {
      const std::pair<std::string, std::string>* hit = nullptr;
      if (n.ns == "DAV:")
        for (const auto& l : live)
          if (l.first == n.local) hit = &l;
      if (hit)
        found += prop_xml(n, hit->second);
      else
        missing += prop_xml(n, "");
    }
  } else {
    // allprop and propname both list every live property; propname drops the values, so each
    // becomes an empty element.
    for (const auto& l : live) found += prop_xml({"DAV:", l.first}, pf.kind == PropFind::kAllProp ? l.second : "");
  }
  out += "<D:response><D:href>" + xml_escape(href) + "</D:href>";
  propstat(out, found, 200);
  propstat(out, missing, 404);
  out += "</D:response>";
}

// The send result is ignored; err passes through unchanged so it reaches serve for logging.
base::Error reply_status(Response& resp, int status, base::Error err = {}) {
  (void)resp.send(status);
  return err;
}

base::Error fail(Response& resp, const base::Error& err) { return reply_status(resp, status_for(err), err); }

// A DAV:error body with one precondition element.
base::Error reply_error(Response& resp, int status, std::string_view inner) {
  // Returns no error, so a refusal answered this way is not logged by serve.
  resp.set_header("Content-Type", "application/xml; charset=utf-8");
  (void)resp.send(status, std::string(kXmlHead) + "<D:error xmlns:D=\"DAV:\">" + std::string(inner) + "</D:error>");
  return {};
}

// Only space, tab, CR and LF count; an empty string is blank.
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// "W/" dropped: the If header compares entity tags weakly.
std::string_view strong(std::string_view etag) { return etag.substr(0, 2) == "W/" ? etag.substr(2) : etag; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts only a whole non-negative decimal. "", "12x" and "-5" fail, and so does a value too big
// for int64_t, which from_chars reports as an error.
bool parse_i64(std::string_view s, int64_t* v) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && *v >= 0;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads the body into buf until it is full or the body ends.
base::Result<size_t> fill(Body& body, base::MutBytesView buf) {
  // A result shorter than buf means the body ended; a full buffer says nothing about whether more
  // follows.
  size_t got = 0;
  while (got < buf.size()) {
    auto n = body.read(buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Eight hex digits, telling apart the uploads of one moment.
std::string random_tag() {
  static std::atomic<uint32_t> counter{0};
  static const uint32_t seed = std::random_device{}();
  // Multiplying by an odd constant and XORing with a per-process seed are both one-to-one on
  // 32-bit values, so tags in one process repeat only after 2^32 calls. The atomic counter keeps
  // concurrent calls apart.
  uint32_t v = seed ^ (counter.fetch_add(1) * 2654435761u);
  return fmt::format("{:08x}", v);
}

}  // namespace

base::Result<std::string> target_path(std::string_view t) {
  size_t scheme = t.find("://");
  if (scheme != std::string_view::npos && t.substr(0, 1) != "/") {
    size_t slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  // A fragment never belongs in a request: refused rather than cut off, so a
  // client's "a/#b" never acts on "a/".
  if (t.find('#') != std::string_view::npos) return base::Error::make("bad request path");
  // The query is cut before decoding, so an encoded "%3F" stays part of the path.
  t = t.substr(0, t.find('?'));
  if (t.empty() || t[0] != '/') return base::Error::make("bad request path");
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '%') {
      // A '%' needs two more characters: with i at the '%', i + 2 must still lie inside t.
      if (i + 2 >= t.size()) return base::Error::make("bad percent-encoding");
      int hi = hex_value(t[i + 1]), lo = hex_value(t[i + 2]);
      if (hi < 0 || lo < 0) return base::Error::make("bad percent-encoding");
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL is refused, literal or from "%00". The result is not cleaned here; callers clean it,
    // so a decoded "%2F" then acts as an ordinary separator.
    if (c == '\0') return base::Error::make("bad request path");
    out += c;
  }
  return out;
}

std::string encode_path(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Works byte by byte: letters, digits, "-._~" and '/' stay, and every other byte becomes %XX
    // in upper-case hex. "a b" gives "a%20b", and a two-byte UTF-8 character gives two escapes.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Errors of none of these four kinds become 500.
int status_for(const base::Error& e) {
  if (is_not_exist(e)) return 404;
  if (is_permission(e)) return 403;
  if (is(e, errExist)) return 412;
  if (is(e, errInvalid)) return 405;
  return 500;
}

ByteRange parse_range(std::string_view h, int64_t size) {
  h = trim(h);
  // Anything but a single "bytes=" range, including comma lists, gives the default ByteRange,
  // which get serves as the whole file with 200.
  if (h.substr(0, 6) != "bytes=") return {};
  std::string_view ranges = trim(h.substr(6));
  if (ranges.find(',') != std::string_view::npos) return {};
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
  int64_t first = 0, last = 0;
  // A suffix "-N" asks for the last N bytes, capped at the size. Size 1000 with "-300" gives start
  // 700, length 300, and "-5000" gives start 0, length 1000. "-0", or an empty file, is
  // unsatisfiable.
  if (a.empty()) {
    if (!parse_i64(b, &last)) return {};
    if (last == 0 || size == 0) return {ByteRange::kUnsatisfiable};
    int64_t n = std::min(last, size);
    return {ByteRange::kPart, size - n, n};
  }
  if (!parse_i64(a, &first)) return {};
  // An open end runs to the last byte, and a closed end is capped there. Size 1000 with "500-1999"
  // gives start 500, length 500. An end before the start is ignored as if no Range came.
  if (b.empty()) {
    last = size - 1;
  } else {
    if (!parse_i64(b, &last) || last < first) return {};
    last = std::min(last, size - 1);
  }
  // A start at or past the size is unsatisfiable, so no range of an empty file is ever served.
  if (first >= size) return {ByteRange::kUnsatisfiable};
  return {ByteRange::kPart, first, last - first + 1};
}

void DavHandler::serve(const Request& req, Body& body, Response& resp) {
  base::Error err;
  // The server-wide "OPTIONS *" has no path to decode and is answered directly.
  if (req.method == "OPTIONS" && req.target == "*") {
    (void)options(resp);
    if (opts_.on_done) opts_.on_done(req, err);
    return;
  }
  auto path = target_path(req.target);
  if (!path)
    err = reply_status(resp, 400, path.error());
  else
    err = dispatch(req, *path, body, resp);
  // A handler's error is logged after its reply was sent; on_done then gets that error, once per
  // request.
  if (err)
    dlog("webdav: {} {} → {} ({})", req.method, base::go_quote(path ? *path : req.target), status_for(err),
         err.message());
  if (opts_.on_done) opts_.on_done(req, err);
}

base::Error DavHandler::dispatch(const Request& req, const std::string& path, Body& body, Response& resp) {
  const std::string& m = req.method;
  if (m == "OPTIONS") return options(resp);
  if (m == "GET" || m == "HEAD") return get(req, path, resp);
  if (m == "PUT") {
    std::string p = clean(path);
    // When the file doesn't exist yet, the parent's locks are guarded too, since creating it adds
    // a member to the parent folder.
    if (!write_allowed(req, p, {{p, false, !fs_.stat(p)}}, resp)) return {};
    return put(path, body, resp);
  }
  if (m == "DELETE") {
    std::string p = clean(path);
    // DELETE guards the path, every lock beneath it and the parent's locks.
    if (!write_allowed(req, p, {{p, true, true}}, resp)) return {};
    return del(req, path, resp);
  }
  if (m == "MKCOL") {
    std::string p = clean(path);
    if (!write_allowed(req, p, {{p, false, true}}, resp)) return {};
    return mkcol(req, path, resp);
  }
  if (m == "COPY" || m == "MOVE") return copy_move(req, path, m == "MOVE", resp);
  if (m == "PROPFIND") return propfind(req, path, body, resp);
  if (m == "PROPPATCH") {
    // PROPPATCH guards only the locks covering the path itself.
    if (!write_allowed(req, clean(path), {{clean(path)}}, resp)) return {};
    return proppatch(path, body, resp);
  }
  if (m == "LOCK") return lock(req, path, body, resp);
  if (m == "UNLOCK") return unlock(req, path, resp);
  // Unknown methods get the Allow list; POST gets 405 and every other method 501.
  resp.set_header("Allow", kAllow);
  if (m == "POST") return reply_status(resp, 405);
  return reply_status(resp, 501);
}

base::Error DavHandler::options(Response& resp) {
  // "1, 2" announces locking support besides the basic class.
  resp.set_header("DAV", "1, 2");
  resp.set_header("Allow", kAllow);
  return reply_status(resp, 200);
}

base::Error DavHandler::get(const Request& req, const std::string& path, Response& resp) {
  auto st = fs_.stat(path);
  if (!st) return fail(resp, st.error());
  // GET and HEAD on a folder are refused with the methods a folder does allow.
  if (st->is_dir()) {
    resp.set_header("Allow", "OPTIONS, HEAD, PROPFIND, PROPPATCH, DELETE, COPY, MOVE, MKCOL");
    return reply_status(resp, 405);
  }
  auto f = fs_.open_file(path, {.read = true});
  if (!f) return fail(resp, f.error());
  int64_t size = st->size();
  std::string etag = etag_of(*st), modified = http_date(st->mod_unix());
  resp.set_header("Content-Type", content_type(st->name()));
  resp.set_header("ETag", etag);
  resp.set_header("Last-Modified", modified);
  resp.set_header("Accept-Ranges", "bytes");
  ByteRange r;
  if (auto h = req.header("Range")) {
    r = parse_range(*h, size);
    // If-Range must equal the ETag or the Last-Modified text exactly after trimming; anything else
    // drops the range, and the whole file goes out with 200.
    if (auto ir = req.header("If-Range"); ir && trim(*ir) != etag && trim(*ir) != modified) r = {};
  }
  int status = 200;
  int64_t start = 0, length = size;
  if (r.kind == ByteRange::kUnsatisfiable) {
    resp.set_header("Content-Range", fmt::format("bytes */{}", size));
    return reply_status(resp, 416);
  }
  if (r.kind == ByteRange::kPart) {
    status = 206;
    start = r.start;
    length = r.length;
    resp.set_header("Content-Range", fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
  }
  // A failed send of the headers, or later of a piece, ends the handler without an error, so it is
  // not logged.
  if (auto e = resp.head(status, static_cast<uint64_t>(length))) return {};
  if (req.method == "HEAD" || length == 0) return {};
  f->seek(start, DavFile::kSet);
  // The buffer is at most one piece and no larger than the reply, so a small file doesn't allocate
  // a full piece; length is above zero here.
  base::Bytes buf(static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(opts_.piece))));
  int64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto n = f->read(base::MutBytesView(buf.data(), want));
    // A read that fails or comes short (the file shrank) can't keep the
    // announced length: the connection ends with the reply unfinished.
    if (!n) return n.error();
    if (n->n == 0) return base::Error::make("file shrank while it was sent");
    if (auto e = resp.write(base::BytesView(buf.data(), n->n))) return {};
    left -= static_cast<int64_t>(n->n);
  }
  return {};
}

base::Error DavHandler::put(const std::string& raw, Body& body, Response& resp) {
  std::string path = clean(raw);
  auto st = fs_.stat(path);
  if (st && st->is_dir()) return reply_status(resp, 405);
  // Any stat error other than not-exist ends the request before anything is written.
  if (!st && !is_not_exist(st.error())) return fail(resp, st.error());
  std::string parent = parent_of(path);
  // The root holds only shares, so nothing is ever put directly under it.
  if (parent == "/") return reply_status(resp, 403, errPermission);
  auto pst = fs_.stat(parent);
  if (!pst || !pst->is_dir()) return reply_status(resp, 409, pst ? base::Error::make("parent is not a folder") : pst.error());
  // The body goes to a hidden sibling that takes the file's place once it is
  // complete: a failed or cut upload leaves the old content (or nothing).
  std::string tmp = join(parent, "." + path.substr(path.rfind('/') + 1) + "." + random_tag() + ".upload");
  auto f = fs_.open_file(tmp, {.write = true, .create = true, .truncate = true});
  if (!f) return fail(resp, f.error());
  // Removes the partial upload and passes the reply's error on; the reply has already been sent.
  auto dropped = [&](base::Error e) {
    (void)fs_.remove_all(tmp);
    return e;
  };
  base::Bytes buf(opts_.piece);
  for (;;) {
    auto n = fill(body, buf);
    if (!n) return dropped(reply_status(resp, 400, n.error()));
    if (*n == 0) break;
    WriteResult w = f->write(base::BytesView(buf.data(), *n));
    if (w.err) return dropped(fail(resp, w.err));
    // A short fill means the body ended, so no further read is made; a last full piece is followed
    // by one more fill that returns 0.
    if (*n < buf.size()) break;
  }
  // The target changes only through this rename, and the upload is removed when it fails.
  if (auto e = fs_.rename(tmp, path)) return dropped(fail(resp, e));
  auto after = fs_.stat(path);
  if (!after) return fail(resp, after.error());
  resp.set_header("ETag", etag_of(*after));
  // 204 when a file was replaced, 201 when it was created.
  return reply_status(resp, st ? 204 : 201);
}

base::Error DavHandler::del(const Request& req, const std::string& path, Response& resp) {
  auto st = fs_.stat(path);
  if (!st) return fail(resp, st.error());
  // A Depth other than infinity is refused only on folders; for a file Depth is ignored.
  if (auto d = req.header("Depth"); d && st->is_dir() && !base::ascii_equal_fold(trim(*d), "infinity"))
    return reply_status(resp, 400);
  if (auto e = fs_.remove_all(path)) return fail(resp, e);
  locks_.drop(clean(path));
  return reply_status(resp, 204);
}

base::Error DavHandler::mkcol(const Request& req, const std::string& raw, Response& resp) {
  // Any request body is refused with 415.
  if (req.has_body()) return reply_status(resp, 415);
  std::string path = clean(raw);
  auto st = fs_.stat(path);
  // An existing path, file or folder, gives 405.
  if (st) return reply_status(resp, 405);
  if (!is_not_exist(st.error())) return fail(resp, st.error());
  std::string parent = parent_of(path);
  // Directly under the root the parent check is skipped, so "/name" goes to fs_.mkdir, which
  // refuses it with 403 when name is no share.
  if (parent != "/") {
    auto pst = fs_.stat(parent);
    if (!pst || !pst->is_dir())
      return reply_status(resp, 409, pst ? base::Error::make("parent is not a folder") : pst.error());
  }
  if (auto e = fs_.mkdir(path)) return fail(resp, e);
  return reply_status(resp, 201);
}

base::Error DavHandler::copy_tree(const std::string& from, const std::string& to, bool deep) {
  auto st = fs_.stat(from);
  if (!st) return st.error();
  if (st->is_dir()) {
    if (auto e = fs_.mkdir(to)) return e;
    // Depth 0 copies only the folder, made empty at the destination. On the first error the copy
    // stops, and whatever was made so far stays.
    if (!deep) return {};
    auto dir = fs_.open_file(from, {.read = true});
    if (!dir) return dir.error();
    auto list = dir->readdir();
    if (!list) return list.error();
    for (const auto& e : *list)
      if (auto err = copy_tree(join(from, e.name()), join(to, e.name()), true)) return err;
    return {};
  }
  auto src = fs_.open_file(from, {.read = true});
  if (!src) return src.error();
  auto dst = fs_.open_file(to, {.write = true, .create = true, .truncate = true});
  if (!dst) return dst.error();
  // The buffer holds at least one byte. An empty buffer would read 0 bytes without eof (0 is not
  // below 0), and the loop would never end. An empty file instead gets one read of 0 that reports
  // eof.
  base::Bytes buf(static_cast<size_t>(std::clamp<int64_t>(st->size(), 1, static_cast<int64_t>(opts_.piece))));
  for (;;) {
    auto n = src->read(buf);
    if (!n) return n.error();
    if (n->n > 0)
      if (auto w = dst->write(base::BytesView(buf.data(), n->n)); w.err) return w.err;
    // The loop ends on a short read, not on the size from stat.
    if (n->eof) return {};
  }
}

base::Error DavHandler::copy_move(const Request& req, const std::string& raw, bool move, Response& resp) {
  std::string from = clean(raw);
  auto dh = req.header("Destination");
  if (!dh) return reply_status(resp, 400);
  std::string_view d = trim(*dh);
  // For an absolute Destination the authority must match the Host header, ignoring case, or the
  // reply is 502; without a Host header nothing is compared.
  if (size_t scheme = d.find("://"); scheme != std::string_view::npos && d.substr(0, 1) != "/") {
    size_t slash = d.find('/', scheme + 3);
    std::string_view authority = d.substr(scheme + 3, slash == std::string_view::npos ? d.npos : slash - scheme - 3);
    if (auto host = req.header("Host"); host && !base::ascii_equal_fold(trim(*host), authority))
      return reply_status(resp, 502);
  }
  auto dp = target_path(d);
  if (!dp) return reply_status(resp, 400, dp.error());
  std::string to = clean(*dp);

  // The destination is guarded deeply and with its parent, and a move also guards the source it
  // removes. Untagged If lists are checked against the source.
  std::vector<Guard> guards{{to, true, true}};
  if (move) guards.push_back({from, true, true});
  if (!write_allowed(req, from, guards, resp)) return {};

  bool deep = true;
  if (auto depth = req.header("Depth")) {
    // Infinity is the default. Depth 0 is accepted only for a copy, and any other value, 1
    // included, gives 400.
    std::string_view v = trim(*depth);
    if (base::ascii_equal_fold(v, "infinity"))
      deep = true;
    else if (v == "0" && !move)
      deep = false;
    else
      return reply_status(resp, 400);
  }
  bool overwrite = true;
  if (auto o = req.header("Overwrite")) {
    std::string_view v = trim(*o);
    if (v == "F" || v == "f")
      overwrite = false;
    else if (v != "T" && v != "t")
      return reply_status(resp, 400);
  }

  auto st = fs_.stat(from);
  if (!st) return fail(resp, st.error());
  // Copying or moving onto itself is refused.
  if (from == to) return reply_status(resp, 403, errPermission);
  // Never a folder into itself, nor over a folder that holds the source (the
  // overwrite would remove the source first).
  if (st->is_dir() && (from == "/" || to.compare(0, from.size() + 1, from + "/") == 0))
    return reply_status(resp, 403, errPermission);
  // A source inside the destination is refused as well: moving "/docs/a/b" onto "/docs/a" would
  // remove its own source during the overwrite. The appended '/' keeps "/docs/ab" from counting as
  // inside "/docs/a".
  if (from.compare(0, to.size() + 1, to + "/") == 0) return reply_status(resp, 403, errPermission);
  std::string parent = parent_of(to);
  // Destinations directly under the root are refused, as only shares live there.
  if (parent == "/") return reply_status(resp, 403, errPermission);
  auto pst = fs_.stat(parent);
  if (!pst || !pst->is_dir()) return reply_status(resp, 409, pst ? base::Error::make("parent is not a folder") : pst.error());
  // The share check for a move runs before an existing destination is removed, so a move across
  // shares or into a read-only share leaves the destination untouched.
  if (move)
    if (auto e = fs_.rename_allowed(from, to)) return fail(resp, e);

  auto dst = fs_.stat(to);
  bool existed = static_cast<bool>(dst);
  if (existed) {
    // Overwrite F with an existing destination gives 412; otherwise the destination and its locks
    // go first.
    if (!overwrite) return reply_status(resp, 412);
    if (auto e = fs_.remove_all(to)) return fail(resp, e);
    locks_.drop(to);
  } else if (!is_not_exist(dst.error())) {
    return fail(resp, dst.error());
  }
  // A copy may cross shares, as copy_tree works path by path through fs_; a move can't,
  // rename_allowed having refused it.
  base::Error e = move ? fs_.rename(from, to) : copy_tree(from, to, deep);
  if (e) return fail(resp, e);
  // Locks stay with their URLs: the moved resource leaves its own behind.
  if (move) locks_.drop(from);
  return reply_status(resp, existed ? 204 : 201);
}

base::Error DavHandler::propfind(const Request& req, const std::string& raw, Body& body, Response& resp) {
  std::string path = clean(raw);
  // With no Depth header, the depth counts as infinity (-1).
  int depth = -1;
  if (auto d = req.header("Depth")) {
    std::string_view v = trim(*d);
    if (v == "0")
      depth = 0;
    else if (v == "1")
      depth = 1;
    else if (!base::ascii_equal_fold(v, "infinity"))
      return reply_status(resp, 400);
  }
  // Body and resource are checked before an infinite depth is refused, so a bad body still gives
  // 400 and a missing resource 404 first.
  auto text = body.read_all(opts_.max_xml_body);
  if (!text) return reply_status(resp, is(text.error(), errBodyTooLarge) ? 413 : 400, text.error());
  auto pf = parse_propfind(*text);
  if (!pf) return reply_status(resp, 400, pf.error());
  auto st = fs_.stat(path);
  if (!st) return fail(resp, st.error());
  if (depth < 0) {
    resp.set_header("Content-Type", "application/xml; charset=utf-8");
    (void)resp.send(403, std::string(kXmlHead) +
                             "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
    // The 403 body is already sent; the returned error only makes serve log the request.
    return base::Error::make("propfind of infinite depth");
  }
  std::string out(kXmlHead);
  out += "<D:multistatus xmlns:D=\"DAV:\">";
  prop_response(out, href_of(path, st->is_dir()), props_of(path, *st), *pf);
  // Depth 1 on a file gives only the file's own response. Children take their properties from the
  // listing entries, with no stat each.
  if (depth == 1 && st->is_dir()) {
    auto dir = fs_.open_file(path, {.read = true});
    if (!dir) return fail(resp, dir.error());
    auto list = dir->readdir();
    if (!list) return fail(resp, list.error());
    for (const auto& e : *list) {
      std::string p = join(path, e.name());
      prop_response(out, href_of(p, e.is_dir()), props_of(p, e), *pf);
    }
  }
  out += "</D:multistatus>";
  resp.set_header("Content-Type", "application/xml; charset=utf-8");
  (void)resp.send(207, out);
  return {};
}

base::Error DavHandler::proppatch(const std::string& raw, Body& body, Response& resp) {
  std::string path = clean(raw);
  auto text = body.read_all(opts_.max_xml_body);
  if (!text) return reply_status(resp, is(text.error(), errBodyTooLarge) ? 413 : 400, text.error());
  auto pp = parse_proppatch(*text);
  if (!pp) return reply_status(resp, 400, pp.error());
  auto st = fs_.stat(path);
  if (!st) return fail(resp, st.error());
  // No dead property is kept, and the live ones are not set this way: every
  // property named is refused (and so the whole request, as one).
  std::string props;
  // With no property named, props stays empty and the response carries only the href and the
  // description.
  for (const auto& op : pp->ops) props += prop_xml(op.name, "");
  std::string out(kXmlHead);
  out += "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + xml_escape(href_of(path, st->is_dir())) +
         "</D:href>";
  propstat(out, props, 403);
  out += "<D:responsedescription>properties are not stored here</D:responsedescription></D:response></D:multistatus>";
  resp.set_header("Content-Type", "application/xml; charset=utf-8");
  (void)resp.send(207, out);
  return {};
}

std::vector<std::pair<std::string, std::string>> DavHandler::props_of(const std::string& path, const EntryInfo& e) {
  auto out = live_props(e);
  std::string active;
  // One activelock per lock covering the path; with none, lockdiscovery is an empty element.
  for (const auto& l : locks_.covering(path)) active += activelock(l);
  out.emplace_back("lockdiscovery", active);
  out.emplace_back("supportedlock", std::string(kSupportedLock));
  return out;
}

std::string DavHandler::activelock(const Lock& l) {
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += l.shared ? "<D:shared/>" : "<D:exclusive/>";
  out += "</D:lockscope><D:depth>";
  out += l.infinite ? "infinity" : "0";
  out += "</D:depth>";
  // owner_xml goes in as XML without escaping, while token and root are escaped.
  if (!l.owner_xml.empty()) out += "<D:owner>" + l.owner_xml + "</D:owner>";
  out += "<D:timeout>" + locks_.timeout_text(l) + "</D:timeout>";
  out += "<D:locktoken><D:href>" + xml_escape(l.token) + "</D:href></D:locktoken>";
  out += "<D:lockroot><D:href>" + xml_escape(encode_path(l.root)) + "</D:href></D:lockroot></D:activelock>";
  return out;
}

bool DavHandler::write_allowed(const Request& req, const std::string& path, const std::vector<Guard>& guards,
                               Response& resp) {
  // Sends any refusal itself and returns false, so callers only stop. With an If header, at least
  // one list must hold, each condition checked against the resource's entity tag or the tokens of
  // locks covering it. Then every lock in each guard's scope needs a submitted token.
  std::vector<std::string> submitted;
  if (auto h = req.header("If")) {
    auto lists = parse_if(*h);
    if (!lists) {
      (void)reply_status(resp, 400);
      return false;
    }
    bool any = false;
    for (const auto& l : *lists) {
      std::string res = path;
      // A tagged list applies to its own resource, and one whose tag won't parse is skipped and
      // can't make the header pass; untagged lists apply to path.
      if (!l.resource.empty()) {
        auto p = target_path(l.resource);
        if (!p) continue;
        res = clean(*p);
      }
      auto held = locks_.covering(res);
      std::optional<std::string> etag;
      // Folders get no entity tag, so an entity-tag condition never holds on a folder.
      if (auto st = fs_.stat(res); st && !st->is_dir()) etag = etag_of(*st);
      bool all = true;
      for (const auto& c : l.conditions) {
        bool hit;
        if (c.etag)
          hit = etag && strong(*etag) == strong(c.value);
        else
          hit = std::any_of(held.begin(), held.end(), [&](const Lock& k) { return k.token == c.value; });
        // A condition fails when hit equals negate: a plain one that misses, or a negated one that
        // hits.
        if (hit == c.negate) all = false;
        // Plain lock tokens count as submitted from any list, whether or not that list held.
        if (!c.negate && !c.etag) submitted.push_back(c.value);
      }
      if (all) any = true;
    }
    if (!any) {
      (void)reply_status(resp, 412);
      return false;
    }
  }
  // Without an If header nothing is submitted, so any lock in a guard's scope refuses the request.
  auto has = [&](const std::string& token) {
    return std::find(submitted.begin(), submitted.end(), token) != submitted.end();
  };
  for (const auto& g : guards) {
    auto scope = locks_.covering(g.path);
    // deep adds the locks below the path; members adds those covering its parent, which the root
    // lacks.
    if (g.deep) {
      auto below = locks_.beneath(g.path);
      scope.insert(scope.end(), below.begin(), below.end());
    }
    if (g.members && g.path != "/") {
      auto above = locks_.covering(parent_of(g.path));
      scope.insert(scope.end(), above.begin(), above.end());
    }
    for (const auto& l : scope) {
      // Of several shared locks on one resource, any one's token will do.
      bool ok = std::any_of(scope.begin(), scope.end(), [&](const Lock& k) { return k.root == l.root && has(k.token); });
      // Shared locks T1 and T2 rooted at "/docs/a": a submitted T2 satisfies both entries in
      // scope.
      if (ok) continue;
      (void)reply_error(resp, 423,
                        "<D:lock-token-submitted><D:href>" + xml_escape(encode_path(l.root)) +
                            "</D:href></D:lock-token-submitted>");
      // The 423 body names the root of the first lock left unmatched.
      return false;
    }
  }
  return true;
}

base::Error DavHandler::lock(const Request& req, const std::string& raw, Body& body, Response& resp) {
  std::string path = clean(raw);
  auto text = body.read_all(opts_.max_xml_body);
  if (!text) return reply_status(resp, is(text.error(), errBodyTooLarge) ? 413 : 400, text.error());
  // An absent Timeout is parsed as an empty string.
  auto timeout = parse_timeout(req.header("Timeout").value_or(""));
  auto reply = [&](const Lock& l, int status) {
    resp.set_header("Content-Type", "application/xml; charset=utf-8");
    resp.set_header("Lock-Token", "<" + l.token + ">");
    (void)resp.send(status, std::string(kXmlHead) + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + activelock(l) +
                                "</D:lockdiscovery></D:prop>");
    return base::Error();
  };
  // A blank or missing body asks for a refresh. Only plain, non-entity-tag tokens of locks
  // covering the path are tried, and the first match is refreshed and returned with 200.
  if (blank(*text)) {
    // A refresh: the If header names the lock.
    auto h = req.header("If");
    if (!h) return reply_status(resp, 400);
    auto lists = parse_if(*h);
    if (!lists) return reply_status(resp, 400, lists.error());
    auto held = locks_.covering(path);
    for (const auto& l : *lists)
      for (const auto& c : l.conditions) {
        if (c.etag || c.negate) continue;
        if (std::none_of(held.begin(), held.end(), [&](const Lock& k) { return k.token == c.value; })) continue;
        auto fresh = locks_.refresh(c.value, timeout);
        return reply(*fresh, 200);
      }
    // No plain token in the If header names a lock covering the path.
    return reply_error(resp, 412, "<D:lock-token-matches-request-uri/>");
  }
  bool infinite = true;
  // Depth defaults to infinity, and only 0 and infinity are accepted.
  if (auto d = req.header("Depth")) {
    std::string_view v = trim(*d);
    if (v == "0")
      infinite = false;
    else if (!base::ascii_equal_fold(v, "infinity"))
      return reply_status(resp, 400);
  }
  auto info = parse_lockinfo(*text);
  if (!info) return reply_status(resp, 400, info.error());
  auto st = fs_.stat(path);
  if (!st && !is_not_exist(st.error())) return fail(resp, st.error());
  std::vector<Guard> guards;
  // An unmapped URL gets an empty file below, so the put rules hold: not at the root, only in a
  // known read-write share, under an existing folder.
  if (!st) {
    std::string parent = parent_of(path);
    if (parent == "/") return reply_status(resp, 403, errPermission);
    // Opening with create makes nothing in a read-only share: refused here,
    // so no lock stands for a file that isn't there.
    Routed r = fs_.route(path);
    if (r.share < 0 || !fs_.shares()[static_cast<size_t>(r.share)].read_write)
      return reply_status(resp, 403, errPermission);
    auto pst = fs_.stat(parent);
    if (!pst || !pst->is_dir())
      return reply_status(resp, 409, pst ? base::Error::make("parent is not a folder") : pst.error());
    // Only a new file is guarded, with its parent's locks. For an existing resource only the If
    // header is checked, and conflicts are left to locks_.create.
    guards.push_back({path, false, true});
  }
  if (!write_allowed(req, path, guards, resp)) return {};
  auto l = locks_.create(path, info->shared, infinite, info->owner_xml, timeout);
  // A conflicting lock makes create return nothing, answered with 423.
  if (!l) return reply_error(resp, 423, "<D:no-conflicting-lock/>");
  if (!st) {
    // The empty file a lock of an unmapped URL stands for.
    auto f = fs_.open_file(path, {.write = true, .create = true});
    if (!f) {
      // The lock is released again so it doesn't outlive the file it was meant for.
      locks_.unlock(l->token);
      return fail(resp, f.error());
    }
  }
  // 201 when the lock created the file, 200 otherwise.
  return reply(*l, st ? 200 : 201);
}

base::Error DavHandler::unlock(const Request& req, const std::string& raw, Response& resp) {
  std::string path = clean(raw);
  auto h = req.header("Lock-Token");
  if (!h) return reply_status(resp, 400);
  std::string_view t = trim(*h);
  // The token must come in angle brackets, which are stripped.
  if (t.size() < 2 || t.front() != '<' || t.back() != '>') return reply_status(resp, 400);
  t = t.substr(1, t.size() - 2);
  const Lock* l = locks_.find(t);
  // The token must name a lock rooted at this path, or an infinite-depth lock covering it; no If
  // header is needed.
  if (!l || !(l->root == path || (l->infinite && path_within(path, l->root))))
    return reply_error(resp, 409, "<D:lock-token-matches-request-uri/>");
  locks_.unlock(t);
  return reply_status(resp, 204);
}

}  // namespace tarnel::webdav
