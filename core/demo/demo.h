// Demo mode: the process-wide flag, the demo state folder, its marker and
// session, and the masks that hide the user's own devices, addresses, paths
// and clipboard from a recording: two canned devices, made-up peer ids and
// names, neutral addresses, paths under a made-up home folder, neutral
// balloon texts and clipboard descriptions, and a made-up direct link.
//
// Threads: any. The flag is atomic and set once at start-up at most, before
// any background task starts; the cache of made-up peer ids has its own lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tarnel {

inline constexpr std::string_view kDemoEnvVar = "QX_TARNEL_DEMO";
inline constexpr std::string_view kDemoMarkerFile = "demo-mode.enabled";
inline constexpr std::string_view kDemoStateFolder = "demo-mode";
inline constexpr std::string_view kDemoSessionFile = "session";
inline constexpr std::string_view kDemoDeviceName = "Demo Mac";
inline constexpr std::string_view kDemoHome = "C:\\Users\\Demo";

// Reads / sets the flag.
bool demo_mode();
void set_demo_mode(bool on);

// Whether a value of the environment variable turns demo mode on: trimmed of
// white space, "1" or "true" in any case. nullptr is off.
bool demo_env_on(const char* value);
// The environment variable, else whether the marker exists in the real state
// folder.
bool demo_enabled_for(const std::filesystem::path& real_state_dir);
std::filesystem::path demo_marker_path(const std::filesystem::path& real_state_dir);
// The demo state folder inside the real one, created (0700, parents too) when
// missing; a failure to create it is left to whoever uses it.
std::filesystem::path demo_state_dir(const std::filesystem::path& real_state_dir);
// On: creates the real state folder (0700) if needed and writes the marker
// (0600) with now in Unix nanoseconds and a line feed. Off: deletes it; a
// missing marker is no error.
base::Error set_demo_marker(const std::filesystem::path& real_state_dir, bool on, base::SysTime now);
// Whether this start begins a new demo session: the marker's content ("env"
// when there is none or it can't be read) differs from the session file's,
// which is then rewritten with it (a failure to write is ignored).
bool demo_new_session(const std::filesystem::path& real_state_dir, const std::filesystem::path& demo_dir);

// 32-bit FNV-1a of the bytes.
uint32_t demo_hash(std::string_view text);

// The canned figures' generator: a 64-bit linear congruential state whose
// every step yields its upper 53 bits.
class DemoRand {
 public:
  static constexpr uint64_t kStart = 0x5EEDC0DE;
  uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 11;
  }
  uint64_t intn(uint64_t n) { return next() % n; }

 private:
  uint64_t state_ = kStart;
};

// Local midnight of the day of now.
std::time_t demo_anchor(std::time_t now);
// The local time days calendar days before the anchor's day at hh:mm (fields
// out of range carry, as for mktime).
std::time_t demo_day_time(std::time_t anchor, int days_back, int hour, int minute);

// The made-up peer id (base58) of a key text: the Ed25519 key whose seed is
// SHA-256 of a fixed label and the key. Empty when it can't be derived.
// Cached per key for the life of the process.
std::string demo_peer_id(std::string_view key);
// What every key is prefixed with before hashing (26 characters).
inline constexpr std::string_view kDemoPeerIdLabel = "qx-tarnel demo peer id v1/";
// The keys behind the two canned devices and the direct link.
inline constexpr std::string_view kDemoKeyA = "peer-a";
inline constexpr std::string_view kDemoKeyB = "peer-b";
inline constexpr std::string_view kDemoKeyLink = "direct-link";
std::string demo_peer_a();
std::string demo_peer_b();

// The five neutral names, and the one for a peer id (base58), in any mode.
inline constexpr std::string_view kDemoNames[] = {"Orvane Mac", "Work Laptop", "Front Desk PC", "Editing Rig",
                                                 "Travel Laptop"};
std::string demo_name_for(std::string_view peer_id);
// "10.0.1.n" over the local network, else "203.0.113.n", n in 20…219 from
// the key, in any mode.
std::string demo_ip_for(std::string_view key, bool over_lan);
// A path under the made-up home folder, in any mode: below home (the path is
// home or goes on with "\" or "/" right after it) the part below it is kept,
// otherwise only the last element. Both separators count on every platform.
// An empty home has no home rule; an empty path stays empty.
std::string demo_path_for(const std::string& path, const std::string& home);

// A canned device listed beside the real ones in demo mode.
struct DemoDevice {
  std::string id, name;
  bool connected = false, over_lan = false, relayed = false;
  std::string ip, transport, confirm;
  bool paused = false;
  std::string version;
  int64_t last_beat = 0;
  double rate_in = 0, rate_out = 0;
  int64_t total_in = 0, total_out = 0;
};
// Empty outside demo mode; the beats are counted back from now (Unix
// seconds), the first form reads the system clock.
std::vector<DemoDevice> demo_devices();
std::vector<DemoDevice> demo_devices(int64_t now_unix);

// The masks; outside demo mode each returns what it is given.
std::string demo_peer_name(const std::string& peer_id, const std::string& name);
// A non-empty IP becomes demo_ip_for(key, over_lan).
std::string demo_ip(const std::string& key, bool over_lan, const std::string& ip);
// demo_path_for with the user's home folder (none when it can't be told).
std::string demo_mask_path(const std::string& path);
std::pair<std::string, std::string> demo_notice(std::string title, std::string text);
// "a file" for "files", "an image" for "image", "some text" for any other kind.
std::string demo_clip_description(const std::string& kind, const std::string& description);

// The direct link shown instead of this device's own in demo mode: the
// made-up id, "Demo Mac" and two addresses on a documentation network.
std::string demo_direct_link();

}  // namespace tarnel
