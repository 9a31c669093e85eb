#include "core/demo/demo.h"

#include <atomic>

namespace tarnel {

namespace {
std::atomic<bool> g_demo{false};
}  // namespace

bool demo_mode() { return g_demo.load(); }
void set_demo_mode(bool on) { g_demo.store(on); }

std::vector<DemoDevice> demo_devices() { return {}; }

std::string demo_peer_name(const std::string&, const std::string& name) { return name; }
std::string demo_ip(const std::string&, bool, const std::string& ip) { return ip; }
std::string demo_mask_path(const std::string& path) { return path; }
std::pair<std::string, std::string> demo_notice(std::string title, std::string text) {
  return {std::move(title), std::move(text)};
}
std::string demo_clip_description(const std::string&, const std::string& description) { return description; }

std::string demo_direct_link() { return ""; }

}  // namespace tarnel
