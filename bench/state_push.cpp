// The cost of a state push at the cap: 5,000 activity events and 200 Junk
// Yard scraps, each a photograph's 256-pixel PNG thumbnail as a data URL (a
// photo-like picture made here: smooth light with fine grain, which PNG can't
// shrink much, about 170 KB a thumbnail like a real photo's).
//
// Measured, the thread's CPU time of each (medians of ROUNDS, default 30):
// - a push as the program makes it (StateScriptCache: the snapshot, the kept
//   texts of the rows that did not change, the script), one new event
//   before each, so every push has a change; goal at most 50 ms;
// - the first push of the cache (every row encoded);
// - the snapshot and its encoding as one value (state_script(snapshot)),
//   and the encoding of a value built once alone, with the snapshot's time
//   over the encoding's (goal at most 0.5).
//
// Prints one JSON line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <time.h>

#include "app/activity/activity.h"
#include "app/junk/junk.h"
#include "app/model/model.h"
#include "app/platform/fake/backend.h"
#include "app/platform/image_codec.h"
#include "app/state/state.h"
#include "base/timers.h"
#include "core/node/node.h"
#include "os/os.h"

using namespace tarnel;
using namespace tarnel::app;
using base::json;

namespace {

// A photo-like picture of its own for each seed: broad soft light (a few
// octaves of value noise) under a fine grain, as a camera's picture has.
platform::Image photo(uint32_t seed) {
  constexpr int kSide = 256;
  uint32_t st = seed * 2654435761u + 1;
  auto rnd = [&st] {
    st ^= st << 13, st ^= st >> 17, st ^= st << 5;
    return st;
  };
  // Lattices of 3, 5, 9 and 17 points a side, one per channel and octave.
  std::vector<std::vector<float>> grids;
  const int sizes[] = {3, 5, 9, 17};
  for (int c = 0; c < 3; ++c)
    for (int g : sizes) {
      std::vector<float> v(size_t(g) * g);
      for (auto& x : v) x = float(rnd() % 1000) / 1000.0f;
      grids.push_back(std::move(v));
    }
  auto sample = [](const std::vector<float>& v, int g, float x, float y) {
    const float fx = x * float(g - 1), fy = y * float(g - 1);
    const int ix = std::min(int(fx), g - 2), iy = std::min(int(fy), g - 2);
    const float tx = fx - float(ix), ty = fy - float(iy);
    const float a = v[size_t(iy) * g + ix], b = v[size_t(iy) * g + ix + 1];
    const float c = v[size_t(iy + 1) * g + ix], d = v[size_t(iy + 1) * g + ix + 1];
    return (a * (1 - tx) + b * tx) * (1 - ty) + (c * (1 - tx) + d * tx) * ty;
  };
  platform::Image img;
  img.width = img.height = kSide;
  img.rgba.resize(size_t{kSide} * kSide * 4);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const float fx = float(x) / (kSide - 1), fy = float(y) / (kSide - 1);
      const int grain = int(rnd() % 17) - 8;
      for (int c = 0; c < 3; ++c) {
        float v = 0, w = 0.5f;
        for (int o = 0; o < 4; ++o, w *= 0.5f) v += w * sample(grids[size_t(c * 4 + o)], sizes[o], fx, fy);
        const int level = int(v * 255.0f / 0.9375f) + grain;
        img.rgba[(size_t(y) * kSide + x) * 4 + c] = uint8_t(std::clamp(level, 0, 255));
      }
      img.rgba[(size_t(y) * kSide + x) * 4 + 3] = 255;
    }
  return img;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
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
  auto timers = std::make_shared<base::SystemTimers>();
  auto junk = JunkStore::open(JunkOptions{dir, {}, base::system_clock(), timers});
  size_t png_bytes = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    auto png = platform::encode_png(photo(i));
    if (!png) std::abort();
    png_bytes += png->size();
    if (junk->add_image_png("Ana's MacBook", *png, 24).empty()) std::abort();
  }
  StateSources src;
  src.model = &model;
  src.node = *node;
  src.activity = &activity;
  src.junk = junk.get();
  src.platform = &platform;

  StateScriptCache cache;
  double first = 0;
  size_t bytes = 0, thumb_bytes = 0;
  {
    const double t0 = thread_cpu_ms();
    auto built = cache.build(src);
    first = thread_cpu_ms() - t0;
    if (!built) return 1;
    bytes = built->script.size();
  }
  for (const auto& r : junk->snapshot()) thumb_bytes += r.thumb.size();
  // The value encoded alone: the same state, built once.
  const json value = snapshot(src);
  std::vector<double> push, snap, whole, alone;
  for (int r = 0; r < rounds; ++r) {
    activity.log_transfer("received", "", "Ana's MacBook", "Received “one more line, " + std::to_string(r) + "”",
                          "text", 0);
    {
      const double t0 = thread_cpu_ms();
      auto built = cache.build(src);
      push.push_back(thread_cpu_ms() - t0);
      if (!built) return 1;
    }
    {
      const double t0 = thread_cpu_ms();
      json st = snapshot(src);
      const double t1 = thread_cpu_ms();
      auto script = state_script(st);
      const double t2 = thread_cpu_ms();
      if (!script) return 1;
      snap.push_back(t1 - t0);
      whole.push_back(t2 - t0);
    }
    {
      const double t0 = thread_cpu_ms();
      auto script = state_script(value);
      alone.push_back(thread_cpu_ms() - t0);
      if (!script) return 1;
    }
  }
  const double p = median(push), s = median(snap), w = median(whole), a = median(alone);
  std::printf(
      "{\"events\":5000,\"junk_rows\":200,\"png_bytes_each\":%zu,\"thumb_bytes\":%zu,\"script_bytes\":%zu,"
      "\"rounds\":%d,\"push_cpu_ms\":%.1f,\"goal_ms\":50,\"first_push_cpu_ms\":%.1f,"
      "\"snapshot_ms\":%.1f,\"snapshot_and_encode_ms\":%.1f,\"encode_alone_ms\":%.1f,"
      "\"snapshot_over_encode\":%.3f,\"goal\":0.5}\n",
      png_bytes / 200, thumb_bytes, bytes, rounds, p, first, s, w, a, s / a);
  junk->close();
  model.close();
  (void)(*node)->close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
