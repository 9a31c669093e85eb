/*
 * Keeps the demo flag in an atomic, keeps a marker file in the real state folder and a session
 * file in the demo folder, and makes up the values that mask real ones. A new session is found by
 * comparing the marker's content with the session file's. Made-up peer ids come from a SHA-256
 * seed of the fixed label and a key, turned into an Ed25519 key and cached under a lock. Names and
 * addresses are picked by an FNV-1a hash of prefixed text, so one input always gets the same pick.
 * Each mask returns its input unchanged outside demo mode.
 */
#include "core/demo/demo.h"

#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/jsonx.h"
#include "base/statefile.h"
#include "os/os.h"
#include "p2p/crypto/keys.h"
#include "p2p/peer/peer_id.h"

namespace tarnel {

namespace fs = std::filesystem;

namespace {

// Atomic so any thread can read the flag without a lock.
std::atomic<bool> g_demo{false};

// Holds the label to the 26 characters, ending in '/', that the header gives for it.
static_assert(kDemoPeerIdLabel.size() == 26 && kDemoPeerIdLabel.back() == '/');

// The direct link's text: the same form the pairing room writes.
constexpr std::string_view kLinkPrefix = "qxt1:";
// Each address gets the made-up peer id appended after "/p2p/"; both share one host and port and
// differ only in transport.
constexpr std::string_view kLinkQuic = "/ip4/203.0.113.42/udp/49152/quic-v1/p2p/";
constexpr std::string_view kLinkTcp = "/ip4/203.0.113.42/tcp/49152/p2p/";

// Guards the map returned by ids_cache(), a function-local static made on first use.
std::mutex g_ids_mu;
std::map<std::string, std::string, std::less<>>& ids_cache() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}

// The seed is SHA-256 over the label bytes followed by the key bytes, so a key always gives the
// same id. Returns "" if libsodium can't start or no key comes of the seed.
std::string derive_peer_id(std::string_view key) {
  if (sodium_init() < 0) return "";
  uint8_t seed[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(kDemoPeerIdLabel.data()), kDemoPeerIdLabel.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  crypto_hash_sha256_final(&st, seed);
  auto priv = p2p::PrivateKey::from_seed(base::BytesView(seed, sizeof seed));
  if (!priv) return "";
  return p2p::PeerId::from_public_key(priv->public_key()).to_string();
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool demo_mode() { return g_demo.load(); }
void set_demo_mode(bool on) { g_demo.store(on); }

// Example: " TRUE " trims to "TRUE" and matches "true" without regard to case, so it is on; "yes"
// or "0" is off.
bool demo_env_on(const char* value) {
  if (!value) return false;
  const std::string_view v = base::trim_ascii_space(value);
  return v == "1" || base::ascii_equal_fold(v, "true");
}

// The environment variable wins over the marker. The error_code form of exists keeps an unreadable
// folder from throwing; an error counts as no marker.
bool demo_enabled_for(const fs::path& real_state_dir) {
  if (demo_env_on(std::getenv(std::string(kDemoEnvVar).c_str()))) return true;
  std::error_code ec;
  return fs::exists(demo_marker_path(real_state_dir), ec);
}

fs::path demo_marker_path(const fs::path& real_state_dir) { return real_state_dir / kDemoMarkerFile; }

// The result of the folder creation is dropped, so callers get the path even when it couldn't be
// made.
fs::path demo_state_dir(const fs::path& real_state_dir) {
  fs::path dir = real_state_dir / kDemoStateFolder;
  (void)base::make_private_dir(dir);
  return dir;
}

// The error_code form of remove reports no error for a missing file, so turning off twice
// succeeds.
base::Error set_demo_marker(const fs::path& real_state_dir, bool on, base::SysTime now) {
  const fs::path marker = demo_marker_path(real_state_dir);
  if (!on) {
    std::error_code ec;
    fs::remove(marker, ec);  // a missing file is no error here
    if (ec) return os::path_error("remove", marker, ec.value());
    return {};
  }
  if (auto err = base::make_private_dir(real_state_dir)) return err;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return base::write_private_in_place(marker, base::as_bytes(fmt::format("{}\n", ns)));
}

// The marker holds the nanosecond time it was written, so each set_demo_marker(on) starts a new
// session. Runs turned on only by the environment compare "env" and stay in one session until a
// marker appears. Returns false when the session file already holds the same text.
bool demo_new_session(const fs::path& real_state_dir, const fs::path& demo_dir) {
  std::string marker = "env";
  if (auto b = base::read_file(demo_marker_path(real_state_dir))) marker = std::string(base::as_text(*b));
  const fs::path session = demo_dir / kDemoSessionFile;
  if (auto b = base::read_file(session); b && base::as_text(*b) == marker) return false;
  (void)base::write_private_in_place(session, base::as_bytes(marker));
  return true;
}

// The xor comes before the multiply (FNV-1a), and the unsigned multiply wraps modulo 2^32. Empty
// text returns the starting value unchanged.
uint32_t demo_hash(std::string_view text) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::time_t demo_anchor(std::time_t now) { return demo_day_time(now, 0, 0, 0); }

// tm_isdst = -1 lets mktime decide daylight saving for the target day, so the wall-clock hour
// holds across a change. A day number at or below zero carries back: from the 2nd, days_back 3
// gives tm_mday -1, which mktime normalizes to the day before the previous month's last.
std::time_t demo_day_time(std::time_t anchor, int days_back, int hour, int minute) {
  std::tm tm = os::local_time(anchor).tm;
  tm.tm_mday -= days_back;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return os::local_mktime(tm);
}

// The lock is released while deriving, so two threads may derive the same key at once. emplace
// keeps whichever id was stored first, and both callers return that stored one.
std::string demo_peer_id(std::string_view key) {
  {
    std::lock_guard lk(g_ids_mu);
    if (auto it = ids_cache().find(key); it != ids_cache().end()) return it->second;
  }
  std::string id = derive_peer_id(key);
  std::lock_guard lk(g_ids_mu);
  return ids_cache().emplace(std::string(key), std::move(id)).first->second;
}

std::string demo_peer_a() { return demo_peer_id(kDemoKeyA); }
std::string demo_peer_b() { return demo_peer_id(kDemoKeyB); }

// The index is the hash of "name/" plus the id, modulo the five names.
std::string demo_name_for(std::string_view peer_id) {
  return std::string(kDemoNames[demo_hash("name/" + std::string(peer_id)) % std::size(kDemoNames)]);
}

// The hash modulo 200 gives 0…199, and +20 shifts that to 20…219.
std::string demo_ip_for(std::string_view key, bool over_lan) {
  const uint32_t n = demo_hash("ip/" + std::string(key)) % 200 + 20;
  return (over_lan ? "10.0.1." : "203.0.113.") + std::to_string(n);
}

// Example with home "C:\Users\me\": trailing separators are trimmed, so "C:\Users\me\Docs\a.txt"
// becomes "C:\Users\Demo\Docs\a.txt". "C:\Users\meow" fails the separator check and falls to the
// last-element rule, giving "C:\Users\Demo\meow".
std::string demo_path_for(const std::string& path, const std::string& home) {
  if (path.empty()) return path;
  std::string_view h = home;
  while (!h.empty() && is_sep(h.back())) h.remove_suffix(1);
  // The kept part starts with the path's own separator, so its style is kept after the made-up
  // home.
  if (!h.empty() && path.starts_with(h) && (path.size() == h.size() || is_sep(path[h.size()])))
    return std::string(kDemoHome) + path.substr(h.size());
  std::string_view p = path;
  while (!p.empty() && is_sep(p.back())) p.remove_suffix(1);
  size_t cut = p.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
  // A drive alone ("D:") has no element of its own either.
  if (last.empty() || last == "." || (last.size() == 2 && last[1] == ':')) return std::string(kDemoHome);
  return std::string(kDemoHome) + "\\" + std::string(last);
}

std::vector<DemoDevice> demo_devices() {
  return demo_devices(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
}

// last_beat counts back from now_unix. Device b sets neither connected nor rates, so it keeps
// their defaults of false and zero.
std::vector<DemoDevice> demo_devices(int64_t now_unix) {
  if (!demo_mode()) return {};
  DemoDevice a;
  a.id = demo_peer_a();
  a.name = "Orvane Mac";
  a.connected = a.over_lan = true;
  a.ip = "10.0.1.24";
  a.transport = "QUIC";
  a.confirm = "592361";
  a.version = "4.12.0";
  a.last_beat = now_unix - 4;
  a.rate_in = 184320;
  a.rate_out = 40960;
  a.total_in = 4'812'390'400;
  a.total_out = 918'552'576;
  DemoDevice b;
  b.id = demo_peer_b();
  b.name = "Work Laptop";
  b.confirm = "684025";
  b.version = "4.11.2";
  b.last_beat = now_unix - 9400;
  b.total_in = 612'368'384;
  b.total_out = 1'204'887'552;
  return {std::move(a), std::move(b)};
}

std::string demo_peer_name(const std::string& peer_id, const std::string& name) {
  return demo_mode() ? demo_name_for(peer_id) : name;
}

// An empty IP stays empty in demo mode too, so a device with no address still shows none.
std::string demo_ip(const std::string& key, bool over_lan, const std::string& ip) {
  return demo_mode() && !ip.empty() ? demo_ip_for(key, over_lan) : ip;
}

std::string demo_mask_path(const std::string& path) {
  if (!demo_mode()) return path;
  // When home can't be found, an empty home is passed, and only the last-element rule applies.
  auto home = os::user_home_dir();
  return demo_path_for(path, home ? os::utf8_of(*home) : std::string());
}

std::pair<std::string, std::string> demo_notice(std::string title, std::string text) {
  if (!demo_mode()) return {std::move(title), std::move(text)};
  return {"QX Tarnel", "Something arrived. Open the Tarnel to see it."};
}

std::string demo_clip_description(const std::string& kind, const std::string& description) {
  if (!demo_mode()) return description;
  if (kind == "files") return "a file";
  if (kind == "image") return "an image";
  return "some text";
}

// An id that can't be derived gives an empty link, not one with an empty id. The JSON text is
// base64url-encoded and put behind the "qxt1:" prefix.
std::string demo_direct_link() {
  const std::string id = demo_peer_id(kDemoKeyLink);
  if (id.empty()) return "";
  base::json j;
  j["id"] = id;
  j["name"] = kDemoDeviceName;
  j["addrs"] = {std::string(kLinkQuic) + id, std::string(kLinkTcp) + id};
  return std::string(kLinkPrefix) + base::base64_url_encode(base::as_bytes(base::dump_json(j)));
}

}  // namespace tarnel
