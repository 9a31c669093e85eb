/*
 * Reads, checks and fetches the signed update information. fetch_latest builds an HTTPS client
 * with the body and time limits, then fetch GETs the latest path and passes the body and signature
 * header to verify. verify checks an Ed25519 signature over the build's label followed by the
 * body, and only then parses the body with manifest_from_json. check_fresh rejects information
 * that is too old or older than the stamp in the state folder, then rewrites that stamp, which is
 * the only state kept between calls. keys_from turns base64 entries into keys, and key_id gives
 * the short id a signature header names.
 */
#include "app/update/updateinfo.h"

#include <cstring>
#include <sodium.h>

#include "base/build_settings.h"
#include "base/bytes.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/rfc3339.h"
#include "base/statefile.h"
#include "core/net/https.h"
#include "p2p/crypto/keys.h"

namespace tarnel::app::update {

using base::Error;
using base::json;
using base::Result;
namespace fs = std::filesystem;

namespace {

// Each member is looked up without regard to case; the first missing or mistyped one ends the read
// with its error. The lambda turns each Result into an Error for BASE_TRY_ERR.
Result<File> file_from_json(const json& j) {
  if (!j.is_object()) return Error::make("a file is not a JSON object");
  File f;
  auto str = [&](std::string_view key, std::string& out) -> Error {
    auto v = base::get_string_ci(j, key);
    if (!v) return v.error();
    out = std::move(*v);
    return Error();
  };
  BASE_TRY_ERR(str("file", f.file));
  BASE_TRY_ERR(str("platform", f.platform));
  BASE_TRY_ERR(str("arch", f.arch));
  BASE_TRY_ERR(str("kind", f.kind));
  auto size = base::get_int_ci(j, "size");
  if (!size) return size.error();
  f.size = *size;
  BASE_TRY_ERR(str("sha256", f.sha256));
  BASE_TRY_ERR(str("url", f.url));
  return f;
}

}  // namespace

json manifest_json(const Manifest& m) {
  // Becomes an array only at the first file, so a manifest without files writes "files": null,
  // which manifest_from_json reads back as no files.
  json files = nullptr;
  for (const File& f : m.files) {
    if (files.is_null()) files = json::array();
    files.push_back(json{{"file", f.file}, {"platform", f.platform}, {"arch", f.arch}, {"kind", f.kind},
                         {"size", f.size}, {"sha256", f.sha256}, {"url", f.url}});
  }
  json j{{"version", m.version}, {"notes", m.notes}, {"files", std::move(files)}};
  if (!m.issued_at.empty()) j["issued_at"] = m.issued_at;
  return j;
}

Result<Manifest> manifest_from_json(std::string_view text) {
  auto doc = base::parse_json(text);
  if (!doc) return doc.error();
  Manifest m;
  // A JSON null document gives an empty Manifest, not an error.
  if (doc->is_null()) return m;
  if (!doc->is_object()) return Error::make("not a JSON object");
  auto str = [&](std::string_view key, std::string& out) -> Error {
    auto v = base::get_string_ci(*doc, key);
    if (!v) return v.error();
    out = std::move(*v);
    return Error();
  };
  BASE_TRY_ERR(str("version", m.version));
  BASE_TRY_ERR(str("notes", m.notes));
  // A missing or null "files" leaves the list empty. A bad file's error is wrapped with "files"
  // and fails the whole manifest.
  if (const json* files = base::find_ci(*doc, "files"); files && !files->is_null()) {
    if (!files->is_array()) return Error::make("files: not a list");
    for (const json& f : *files) {
      auto file = file_from_json(f);
      if (!file) return base::wrap("files", file.error());
      m.files.push_back(std::move(*file));
    }
  }
  BASE_TRY_ERR(str("issued_at", m.issued_at));
  return m;
}

UpdateOptions default_update_options() {
  UpdateOptions o;
  o.host = std::string(base::kVendorHost);
  o.keys = keys();
  o.clock = base::system_clock();
  return o;
}

std::vector<Key> keys() { return keys_from(base::kUpdateSigningKeys); }

std::vector<Key> keys_from(std::span<const std::string_view> entries) {
  std::vector<Key> out;
  for (std::string_view e : entries) {
    auto raw = base::base64_std_decode(base::trim_ascii_space(e));
    // A bad entry is skipped silently, so it shrinks the list instead of failing the build's key
    // set.
    if (!raw || raw->size() != 32) continue;
    Key k;
    std::copy(raw->begin(), raw->end(), k.begin());
    out.push_back(k);
  }
  return out;
}

std::string key_id(const Key& key) {
  // If sodium cannot start the id is empty, and a header that names a kid then matches no key.
  if (sodium_init() < 0) return {};
  std::array<uint8_t, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), key.data(), key.size());
  // SHA-256 gives 32 bytes; only the first 16 characters of their base64 are kept.
  return base::base64_url_encode(h).substr(0, 16);
}

Result<Manifest> verify(std::string_view body, std::string_view header, std::span<const Key> keys) {
  header = base::trim_ascii_space(header);
  if (header.empty()) return refuse("update information is not signed");
  std::vector<std::string_view> parts;
  // Splits on ';' keeping empty pieces. At least one piece is always pushed, so parts[0] exists.
  // For example, "ed25519; kid=a; sig=b" gives "ed25519", " kid=a" and " sig=b".
  for (size_t start = 0;;) {
    size_t semi = header.find(';', start);
    parts.push_back(header.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (base::trim_ascii_space(parts[0]) != "ed25519") return refuse("unknown update signature scheme");
  std::string_view kid, sig;
  // Pieces without '=' and unknown names are ignored; a later kid or sig replaces an earlier one.
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = base::trim_ascii_space(parts[i]);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = p.substr(0, eq), v = p.substr(eq + 1);
    if (k == "kid") kid = v;
    if (k == "sig") sig = v;
  }
  while (!sig.empty() && sig.back() == '=') sig.remove_suffix(1);
  auto raw_sig = base::base64_url_decode(sig);
  if (!raw_sig || raw_sig->size() != 64) return refuse("update signature unreadable");

  const std::string_view label = base::kUpdateSigningLabel;
  // The signed message is the label's bytes followed by the body's bytes. The body's copy is
  // skipped when the body is empty.
  base::Bytes msg(label.size() + body.size());
  std::memcpy(msg.data(), label.data(), label.size());
  if (!body.empty()) std::memcpy(msg.data() + label.size(), body.data(), body.size());
  bool verified = false;
  for (const Key& k : keys) {
    // With a kid only keys whose id matches are tried; without one, each key is tried in order
    // until one verifies.
    if (!kid.empty() && key_id(k) != kid) continue;
    auto pub = p2p::PublicKey::from_raw(k);
    if (pub && pub->verify(msg, *raw_sig)) {
      verified = true;
      break;
    }
  }
  if (!verified) {
    // An empty key list gets its own message, apart from a mismatch.
    if (keys.empty()) return refuse("no update-signing key in this build");
    return refuse("update signature does not match (kid {})", base::go_quote(kid));
  }
  auto m = manifest_from_json(body);
  // A body that verifies but does not parse is wrapped as an ordinary error, not a refusal.
  if (!m) return base::wrap("signed update information unreadable", m.error());
  return m;
}

Error check_fresh(const Manifest& m, const fs::path& state_dir, base::SysTime now) {
  const std::string_view text = base::trim_ascii_space(m.issued_at);
  // An empty issued_at passes without reading or writing the stamp.
  if (text.empty()) return Error();
  auto issued = base::parse_rfc3339(text);
  if (!issued) return refuse("signed update information has an unreadable issued_at {}", base::go_quote(text));
  base::Rfc3339Time oldest = base::Rfc3339Time::from(now);
  // The limit is now minus 168 h. With now at 2026-05-09T00:00:00Z, the limit is
  // 2026-05-02T00:00:00Z; earlier times are refused, and an equal time passes because the test is
  // strict.
  oldest.seconds -= kMaxAge;
  if (*issued < oldest)
    return refuse("signed update information is from {} \u2014 older than {}, so it may be a replay",
                  base::format_rfc3339(*issued), base::go_duration(kMaxAge));
  // Without a state folder there is no stamp to compare or record.
  if (state_dir.empty()) return Error();
  const fs::path stamp = state_dir / kStampFile;
  // A missing stamp, or one that does not parse, skips the comparison; an issue time equal to the
  // stamp passes.
  if (auto held = base::read_file(stamp)) {
    auto seen = base::parse_rfc3339(base::trim_ascii_space(base::as_text(*held)));
    if (seen && *issued < *seen)
      return refuse("signed update information is from {}, older than the {} already seen \u2014 a replay",
                    base::format_rfc3339(*issued), base::format_rfc3339(*seen));
  }
  // Written at full precision, so the same information checked again compares equal rather than
  // older.
  const std::string line = base::format_rfc3339_nano(*issued) + "\n";
  // Recording is best effort: a stamp that can't be written only weakens the
  // replay check, it never fails the update.
  (void)base::write_private_atomic(stamp, base::BytesView(reinterpret_cast<const uint8_t*>(line.data()), line.size()),
                                   base::TempStyle::kUnique);
  return Error();
}

Result<Manifest> fetch(const base::Context& ctx, HttpsClient& client, const std::string& address,
                       std::span<const Key> keys) {
  HttpsRequest req;
  req.url = address;
  auto r = client.send(ctx, req);
  if (!r) return r.error();
  // Any status but 200 is an ordinary error, not a refusal.
  if (r->status != 200) return base::errorf("update check status {}", r->status);
  // A missing header becomes "", which verify refuses as not signed.
  return verify(r->body, r->header(kSignatureHeader).value_or(""), keys);
}

Result<Manifest> fetch_latest(const base::Context& ctx, const UpdateOptions& opts, const fs::path& state_dir) {
  HttpsOptions ho;
  ho.timeout = kCheckTimeout;
  ho.ca_file = opts.ca_file;
  ho.max_body = kMaxInfoBody;
  // Keeps the body cut at kMaxInfoBody, so an oversized reply ends in a failed signature rather
  // than a transport error.
  ho.keep_cut_body = true;
  auto client = new_https_client(ho);
  std::string address = "https://" + opts.host;
  // Port 0 leaves the address on https's default port.
  if (opts.port != 0) address += ":" + std::to_string(opts.port);
  address += kLatestPath;
  auto m = fetch(ctx, *client, address, opts.keys);
  if (!m) return m;
  // An unset clock falls back to the system clock.
  const auto clock = opts.clock ? opts.clock : base::system_clock();
  BASE_TRY_ERR(check_fresh(*m, state_dir, clock->now()));
  return m;
}

}  // namespace tarnel::app::update
