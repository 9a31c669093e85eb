// Release files: where they may come from, their download and their check.
#include <sodium.h>

#include <algorithm>
#include <fstream>

#include "app/update/updateinfo.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "core/net/https.h"
#include "os/os.h"

namespace tarnel::app::update {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

namespace {

// Lower-cases ASCII letters only, so the result does not depend on the locale and bytes of UTF-8
// text pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The value of one hex digit in either case, or -1 for any other byte, which parse_url treats as a
// malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// What check_url needs of a URL, read as Go's net/url reads it: the scheme
// (in lower case), the host without its port, and the path, percent-decoded.
struct UrlParts {
  std::string scheme;
  std::string hostname;
  std::string path;
};

std::optional<UrlParts> parse_url(std::string_view u) {
  for (char c : u)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  // The fragment goes first and the query only once the scheme is read, so neither "#" nor "?" can
  // end up in the host or path.
  u = u.substr(0, u.find('#'));
  UrlParts out;
  size_t colon = u.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = u[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  out.scheme = lowered(u.substr(0, colon));
  std::string_view rest = u.substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return std::nullopt;  // no authority, so no host
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Any user information ends at the last "@", so only what follows it is read as host and port.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port[0] != ':') return std::nullopt;
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c);
  }
  // The port is never kept, but it must be digits after its colon; an empty one, as in "host:",
  // passes.
  if (!port.empty() && !std::all_of(port.begin() + 1, port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  // Escapes in a host name stand for bytes beyond ASCII only, which no host
  // this program trusts holds.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  out.hostname = std::string(host);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.path.push_back(path[i]);
      continue;
    }
    // An escape needs two hex digits after "%": "%2" at the end or "%zz" makes the whole URL
    // unreadable.
    if (i + 2 >= path.size() || hex_value(path[i + 1]) < 0 || hex_value(path[i + 2]) < 0) return std::nullopt;
    out.path.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
    i += 2;
  }
  return out;
}

// Go's path.Base: the last element, trailing slashes ignored; "/" when only
// slashes are left, "." for an empty path.
std::string last_element(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For "/dl/App.zip//" the trailing slashes go and "App.zip" is returned; "///" gives "/".
  if (path == "/") return "/";
  if (size_t s = path.rfind('/'); s != std::string_view::npos) path.remove_prefix(s + 1);
  return std::string(path);
}

// The name without any folder, whichever separator it uses.
std::string base_name(std::string_view name) {
  // Both separators count, so a signed name like "win\app.zip" gives "app.zip" on any system.
  if (size_t s = name.find_last_of("/\\"); s != std::string_view::npos) name.remove_prefix(s + 1);
  return std::string(name);
}

// Streaming SHA-256 over libsodium: add the pieces in order, then call hex once, since it
// finalizes the state.
class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&st_); }
  void add(std::string_view piece) {
    crypto_hash_sha256_update(&st_, reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  }
  std::string hex() {
    std::array<uint8_t, crypto_hash_sha256_BYTES> h{};
    crypto_hash_sha256_final(&st_, h.data());
    return base::hex_encode(h);
  }

 private:
  crypto_hash_sha256_state st_{};
};

}  // namespace

// The URL must parse, use https and name exactly host (compared case-sensitively); then a
// non-empty signed name equal to the decoded last element, a 64-character digest and a positive
// size are required. An empty Error means the file may be fetched.
Error check_url(const File& file, std::string_view host) {
  auto u = parse_url(file.url);
  if (!u || u->scheme != "https" || u->hostname != host)
    return refuse("update URL {} is not on {} over https", base::go_quote(file.url), host);
  // The last element is compared after percent-decoding, as the server reads
  // the path: "App%20Beta.zip" is the file "App Beta.zip", and an escaped name
  // given as the signed name ("App%20Beta.zip") does not match it.
  if (file.file.empty() || last_element(u->path) != file.file)
    return refuse("update URL {} does not match the signed file name {}", base::go_quote(file.url),
                  base::go_quote(file.file));
  if (file.sha256.size() != 64 || file.size <= 0)
    return refuse("signed update information has no size/SHA-256 for this file");
  return Error();
}

// The URL is checked before any client is built, so a file elsewhere or over plain http is refused
// without a connection.
Result<fs::path> download(const base::Context& ctx, const UpdateOptions& opts, const fs::path& folder,
                          const File& file) {
  BASE_TRY_ERR(check_url(file, opts.host));
  HttpsOptions ho;
  ho.timeout = kDownloadTimeout;
  ho.ca_file = opts.ca_file;
  auto client = new_https_client(ho);
  return download(ctx, folder, *client, file);
}

// Streams the body into a new owner-only file while hashing it, and keeps the file only if the
// status was 200, the byte count equals the signed size and the digest matches; on every failure
// the partial file is closed and removed. This overload does not call check_url.
Result<fs::path> download(const base::Context& ctx, const fs::path& folder, HttpsClient& client,
                          const File& file) {
  // One byte past the signed size is read so an overlong body shows: with size 100 the limit is
  // 101, and a 150-byte body stops at 101 bytes and fails the size check.
  const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(file.size, 0)) + 1;
  os::File out;
  fs::path path;
  uint64_t got = 0;
  Sha256 hash;
  // Made on first use: 8 random bytes in hex keep the name unique, and only the signed name's last
  // element follows, so a folder part cannot place it outside folder. On failure path stays empty,
  // so discard has nothing to remove.
  auto create = [&]() -> Error {
    std::array<uint8_t, 8> r{};
    if (sodium_init() < 0) return Error::make("libsodium init failed");
    randombytes_buf(r.data(), r.size());
    path = folder / os::path_of_utf8("qxtarnel-update-" + base::hex_encode(r) + "-" + base_name(file.file));
    auto f = os::open_owner_only(path, os::kTruncate);
    if (!f) {
      path.clear();
      return f.error();
    }
    out = std::move(*f);
    return Error();
  };
  auto discard = [&] {
    if (path.empty()) return;
    (void)out.close();
    (void)os::remove_file(path);
  };

  HttpsRequest req;
  req.url = file.url;
  req.body_sink = [&](const HttpsResponse& head, std::string_view piece) -> Error {
    // A non-200 reply stops the body before any file is made; the status becomes an error below.
    if (head.status != 200) return errHttpsEnough;
    if (path.empty()) BASE_TRY_ERR(create());
    // Clipped to what is left under limit, so got never passes limit.
    piece = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), limit - got)));
    BASE_TRY_ERR(out.write_all(base::BytesView(reinterpret_cast<const uint8_t*>(piece.data()), piece.size())));
    hash.add(piece);
    got += piece.size();
    return got >= limit ? errHttpsEnough : Error();
  };
  auto r = client.send(ctx, req);
  if (!r) {
    discard();
    return r.error();
  }
  if (r->status != 200) {
    discard();
    return base::errorf("download status {}", r->status);
  }
  // An empty 200 body never reaches the sink, so the file is made here; it passes only if the
  // signed size is 0.
  if (path.empty()) BASE_TRY_ERR(create());  // an empty body
  // Closed before the checks so a write error that shows only on close fails the download.
  if (Error e = out.close()) {
    discard();
    return e;
  }
  if (got != static_cast<uint64_t>(file.size)) {
    discard();
    return refuse("downloaded {} bytes, signed size is {}", got, file.size);
  }
  const std::string digest = hash.hex();
  if (digest != lowered(file.sha256)) {
    discard();
    return refuse("downloaded SHA-256 {} does not match the signed {}", digest, file.sha256);
  }
  return path;
}

// Rechecks a file on disk against its signed size and digest. A negative size is always refused; n
// is compared with the size clamped to 0 so the cast cannot wrap.
Error verify_file(const fs::path& path, int64_t size, std::string_view sha256) {
  std::ifstream in(path, std::ios::binary);
  Sha256 hash;
  uint64_t n = 0;
  if (!in) {
    // The system's own words for a file that can't be opened.
    auto whole = os::read_whole_file(path);
    if (!whole) return whole.error();
    hash.add(std::string_view(reinterpret_cast<const char*>(whole->data()), whole->size()));
    n = whole->size();
  } else {
    std::vector<char> buf(64 * 1024);
    // gcount gives the bytes each read really took, the last short block included; the loop ends
    // once end of file sets fail.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      hash.add(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
      n += static_cast<uint64_t>(in.gcount());
    }
    // bad() marks a real read error; eof and fail at the end are expected.
    if (in.bad()) return base::errorf("read {}: input/output error", os::utf8_of(path));
  }
  if (n != static_cast<uint64_t>(std::max<int64_t>(size, 0)) || size < 0 || hash.hex() != lowered(sha256))
    return refuse("file on disk no longer matches the signed update");
  return Error();
}

// The first file in manifest order with exactly this platform and kind, a name ending in one of
// extensions (any name when there are none) and this arch wins; only when none exists is a
// "universal" one looked for.
std::optional<File> pick(const Manifest& m, std::string_view platform, std::string_view arch, std::string_view kind,
                         std::span<const std::string_view> extensions) {
  auto fits = [&](const File& f) {
    if (f.platform != platform || f.kind != kind) return false;
    if (extensions.empty()) return true;
    // Lower-cased first, so extensions must be given in lower case: ".zip" matches "App.ZIP".
    const std::string name = lowered(f.file);
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](std::string_view ext) { return std::string_view(name).ends_with(ext); });
  };
  for (const File& f : m.files)
    if (fits(f) && f.arch == arch) return f;
  for (const File& f : m.files)
    if (fits(f) && f.arch == "universal") return f;
  return std::nullopt;
}

}  // namespace tarnel::app::update
