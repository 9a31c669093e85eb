// Signed update information: the vendor's word on the latest release, fetched
// over HTTPS from the vendor's web service, proved by an Ed25519 signature of
// a key built into the program, refused when too old or older than what was
// already seen (a replay), and the release files it names downloaded from the
// same service only, each checked against its signed size and SHA-256.
//
// Every refusal reads "update refused: <why>" and matches errUpdateRefused
// with is(), so the caller tells information that could not be trusted from
// a service that could not be reached (transport errors, "update check
// status 404", file system errors are not refusals).
//
// No state besides the stamp "tarnel-update-issued-at" in the state folder,
// replaced in one move; no locks. The calls block for as long as the network
// takes, bounded by the context and the clients' time limits (20 s for the
// information, 10 minutes for a download): callers run them on background
// tasks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/jsonx.h"
#include "base/result.h"

namespace tarnel {
class HttpsClient;
}

namespace tarnel::app::update {

inline const base::Error errUpdateRefused = base::Error::sentinel("update refused");

// One release file.
struct File {
  std::string file;      // its name: the last element of its URL
  std::string platform;  // "windows", …
  std::string arch;      // "amd64", …, or "universal"
  std::string kind;      // "gui", …
  int64_t size = 0;      // bytes, above 0
  std::string sha256;    // 64 hexadecimal characters, either case
  std::string url;       // https on the vendor's web service host
};

// The signed information, the body of the service's reply.
struct Manifest {
  std::string version;  // dotted numbers
  std::string notes;
  std::vector<File> files;
  std::string issued_at;  // RFC 3339; may be empty
};

// {"version","notes","files","issued_at"} ("issued_at" left out when empty;
// no files as null) with {"file","platform","arch","kind","size","sha256","url"}.
base::json manifest_json(const Manifest& m);
// Keys matched without regard to case, unknown ones ignored, missing or null
// ones the zero value; a document that is not an object (or null), or a member
// of the wrong type, is an error.
base::Result<Manifest> manifest_from_json(std::string_view text);

using Key = std::array<uint8_t, 32>;  // an Ed25519 public key

// What the program fills from the build settings (default_update_options)
// and tests set to their own key and loopback stand-in.
struct UpdateOptions {
  std::string host;    // the vendor's web service host, a name without a port
  uint16_t port = 0;   // where the information is fetched; 0 is https's own (tests set the stand-in's)
  std::vector<Key> keys;               // the update-signing keys, tried in order
  std::optional<std::string> ca_file;  // trusted in place of the system's store (tests)
  std::shared_ptr<base::Clock> clock;  // the system clock when unset
};
UpdateOptions default_update_options();

inline constexpr std::string_view kSignatureHeader = "X-QX-Tarnel-Signature";
inline constexpr std::string_view kLatestPath = "/api/tarnel/latest";
inline constexpr std::string_view kStampFile = "tarnel-update-issued-at";
inline constexpr size_t kMaxInfoBody = 1'048'576;
inline constexpr std::chrono::hours kMaxAge{168};
inline constexpr std::chrono::seconds kCheckTimeout{20};
inline constexpr std::chrono::minutes kDownloadTimeout{10};

// The built-in keys; keys_from reads entries of standard base64, each trimmed
// of white space, and skips those that fail to decode or don't give exactly
// 32 bytes.
std::vector<Key> keys();
std::vector<Key> keys_from(std::span<const std::string_view> entries);

// The first 16 characters of the unpadded URL-safe base64 of SHA-256(key).
std::string key_id(const Key& key);

// Checks the signature header against body (the label of the build settings
// in front of it) and only then reads the body: a header
// "ed25519; kid=<key id>; sig=<URL-safe base64 of 64 bytes>", parts trimmed,
// a later key replacing an earlier one, a signature's trailing "=" removed.
// Without a kid every key is tried. A body that verifies but doesn't decode
// fails with "signed update information unreadable: …", not a refusal.
base::Result<Manifest> verify(std::string_view body, std::string_view header, std::span<const Key> keys);

// Refuses information issued more than 168 h before now or, when state_dir
// is given, before the stamp's time; then records the issue time in the
// stamp (errors while recording are ignored). Empty "issued_at" passes
// untouched; a time in the future passes.
base::Error check_fresh(const Manifest& m, const std::filesystem::path& state_dir, base::SysTime now);

// Fetches "https://<host>/api/tarnel/latest", verifies it with opts.keys and
// checks its freshness against state_dir at the clock's now.
base::Result<Manifest> fetch_latest(const base::Context& ctx, const UpdateOptions& opts,
                                    const std::filesystem::path& state_dir);

// check_url, then downloads into a new file "qxtarnel-update-<random>-<name>"
// in folder and checks its size and SHA-256; its path. A failed download
// leaves no file.
base::Result<std::filesystem::path> download(const base::Context& ctx, const UpdateOptions& opts,
                                             const std::filesystem::path& folder, const File& file);

// Re-checks a file on disk against its signed size and SHA-256 before use.
base::Error verify_file(const std::filesystem::path& path, int64_t size, std::string_view sha256);

// The first file of platform and kind whose lower-cased name ends in one of
// the extensions (any name when none are given) and whose arch is arch;
// failing that the first such file of arch "universal".
std::optional<File> pick(const Manifest& m, std::string_view platform, std::string_view arch,
                         std::string_view kind, std::span<const std::string_view> extensions = {});

// The steps, for the tests.

// "update refused: <message>", matching errUpdateRefused.
template <class... A>
base::Error refuse(fmt::format_string<A...> f, A&&... args) {
  return base::Error::wrapped("update refused: " + fmt::format(f, std::forward<A>(args)...), errUpdateRefused);
}

// GET address through client (status 200 only; a longer body than
// kMaxInfoBody is cut there and so fails the signature), then verify.
base::Result<Manifest> fetch(const base::Context& ctx, HttpsClient& client, const std::string& address,
                             std::span<const Key> keys);

// The file's URL is https on host (any port), its path's last element
// equals the file's name, and size and SHA-256 are usable.
base::Error check_url(const File& file, std::string_view host);

// GET the file's URL through client into a new file in folder, at most
// size + 1 bytes, hashed while written.
base::Result<std::filesystem::path> download(const base::Context& ctx, const std::filesystem::path& folder,
                                             HttpsClient& client, const File& file);

}  // namespace tarnel::app::update
