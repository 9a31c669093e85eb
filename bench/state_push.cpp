// The cost of a state push: building the snapshot of a full state (5,000
// activity events, 200 Junk Yard rows with 256-pixel PNG thumbnails as data
// URLs) and encoding it as the pushed script, beside encoding the same JSON
// value alone. The snapshot should add at most half the encoding's time.
//
// The Junk Yard has no rows in the snapshot yet, so its rows are made here
// as it will make them and added to the snapshot's value each round.
//
// Prints one JSON line (medians of ROUNDS, default 30): the script's size,
// the snapshot's time, a whole push's (snapshot and encoding), the encoding
// of the value built once before (colder in the caches than a fresh
// snapshot, so it runs slower than the encoding inside a push), and the
// snapshot's time over each encoding's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/activity/activity.h"
#include "app/model/model.h"
#include "app/platform/fake/backend.h"
#include "app/platform/image_codec.h"
#include "app/state/state.h"
#include "base/base64.h"
#include "core/node/node.h"
#include "os/os.h"

using namespace tarnel;
using namespace tarnel::app;
using base::json;

namespace {

json junk_rows() {
  platform::Image img;
  img.width = img.height = 256;
  img.rgba.resize(size_t{256} * 256 * 4);
  // A photo-like picture: smooth gradients with a little noise.
  for (size_t i = 0; i < img.rgba.size(); ++i) {
    const size_t px = i / 4, x = px % 256, y = px / 256;
    const uint8_t noise = static_cast<uint8_t>(((px * 2654435761u) >> 13) & 0x07);
    img.rgba[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>((x * (i % 4 + 1) + y) / 2 + noise);
  }
  auto png = platform::encode_png(img);
  if (!png) std::abort();
  const std::string thumb = "data:image/png;base64," + base::base64_encode(*png);
  json rows = json::array();
  for (int i = 0; i < 200; ++i)
    rows.push_back({{"id", "junk-" + std::to_string(i)},
                    {"kind", i % 2 ? "image" : "text"},
                    {"origin", "Ana's MacBook"},
                    {"preview", "A copied paragraph, number " + std::to_string(i)},
                    {"thumb", thumb},
                    {"expires", 1'700'086'400 + i}});
  return rows;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 30;
  const auto dir = *os::make_temp_dir("bench-state-");
  NodeOptions o;
  o.listen = {"/ip4/127.0.0.1/tcp/0"};
  o.mdns = false;
  o.bootstrap_peers.emplace();
  o.nat_mapping = false;
  o.report_loop = false;
  o.reconnect_loop = false;
  auto node = new_node_with_options(dir, true, std::move(o));
  if (!node) {
    std::fprintf(stderr, "node: %s\n", node.error().message().c_str());
    return 1;
  }
  platform::FakePlatform platform;
  ModelOptions mo;
  mo.node = *node;
  mo.platform = &platform;
  mo.state_dir = dir;
  Model model(std::move(mo));
  ActivityOptions ao;
  ao.state_dir = dir;
  Activity activity(std::move(ao));
  for (int i = 0; i < 5000; ++i)
    activity.log_transfer("received", "", "Ana's MacBook", "Received “a copied line of text, number " +
                          std::to_string(i) + "”", "text", 0);
  StateSources src;
  src.model = &model;
  src.node = *node;
  src.activity = &activity;
  src.platform = &platform;
  const json junk = junk_rows();

  // The value encoded alone: the same state, built once.
  json value = snapshot(src);
  value["junk"] = junk;
  std::vector<double> snap, whole, alone;
  size_t bytes = 0;
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  for (int r = 0; r < rounds; ++r) {
    {
      auto t0 = std::chrono::steady_clock::now();
      json st = snapshot(src);
      st["junk"] = junk;
      auto t1 = std::chrono::steady_clock::now();
      auto script = state_script(st);
      auto t2 = std::chrono::steady_clock::now();
      if (!script) return 1;
      bytes = script->size();
      snap.push_back(ms(t0, t1));
      whole.push_back(ms(t0, t2));
    }
    {
      auto t0 = std::chrono::steady_clock::now();
      auto script = state_script(value);
      auto t1 = std::chrono::steady_clock::now();
      if (!script) return 1;
      alone.push_back(ms(t0, t1));
    }
  }
  const double s = median(snap), w = median(whole), a = median(alone);
  std::printf(
      "{\"thumb_bytes\":%zu,\"script_bytes\":%zu,\"events\":5000,\"junk_rows\":200,\"rounds\":%d,"
      "\"snapshot_ms\":%.3f,\"snapshot_and_encode_ms\":%.3f,\"encode_alone_ms\":%.3f,"
      "\"snapshot_over_encode\":%.3f,\"snapshot_over_encode_in_push\":%.3f,\"goal\":0.5}\n",
      junk[0]["thumb"].get<std::string>().size(), bytes, rounds, s, w, a, s / a, s / (w - s));
  model.close();
  (void)(*node)->close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
