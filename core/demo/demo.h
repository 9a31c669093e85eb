// Demo mode: the process-wide flag and the masks that hide the user's own
// devices, addresses, paths and clipboard from a recording. This is the early
// form: the flag is never set, so every mask returns its input and there are
// no canned devices; callers are written against these functions already.
//
// Threads: any; the flag is atomic and set once at start-up at most.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnel {

// Reads / sets the flag.
bool demo_mode();
void set_demo_mode(bool on);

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
// Empty outside demo mode.
std::vector<DemoDevice> demo_devices();

// The masks; outside demo mode each returns what it is given.
std::string demo_peer_name(const std::string& peer_id, const std::string& name);
std::string demo_ip(const std::string& key, bool over_lan, const std::string& ip);
std::string demo_mask_path(const std::string& path);
std::pair<std::string, std::string> demo_notice(std::string title, std::string text);
std::string demo_clip_description(const std::string& kind, const std::string& description);

// The direct link shown instead of this device's own in demo mode (none yet).
std::string demo_direct_link();

}  // namespace tarnel
