// The image decoder's peak memory and time on the worst items a paired device
// can send, each beside its goal: a 1 × 1 PNG of about 1 MB whose image data
// inflates to 1 GiB; large PNGs within the size cap (10000 × 10000 and
// 16384 × 6103, a few hundred KB each); a JPEG of 6000 × 4000 (stb's
// decoder); a bitmap of 256 MiB of RGBA; the
// thumbnail of the largest PNG; and four of the inflating PNGs received at
// once into the Junk Yard (four threads, as four streams would).
//
// Each case runs in a process of its own (forked before any thread starts),
// which makes its input first and then measures its peak: VmHWM after the
// decode, reset just before it, less VmRSS before. A decode's goal is its
// output's RGBA plus 64 MiB; the four items' goal is 300 MB above idle.
//
// Prints one JSON line a case.
//   bench_image_decode
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <stb_image_write.h>

#include "app/junk/junk.h"
#include "app/platform/image_codec.h"
#include "app/platform/test_png.h"
#include "base/bytes.h"
#include "bench/proc_mem.h"

namespace {

using namespace tarnel;
namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;

using tarnel::bench::proc_kib;
using tarnel::bench::reset_peak;

// A PNG of w × h at 8 bits (colour type color) whose image data is raw_size
// bytes of zeros, deflated.
base::Bytes png_of_zeros(uint32_t w, uint32_t h, int color, uint64_t raw_size) {
  return platform::testpng::png_of_zeros(w, h, 8, color, 0, raw_size);
}

// A 1-bit BMP file of w × h, every row present.
base::Bytes bmp_1bit(uint32_t w, uint32_t h) {
  const uint32_t stride = (w + 31) / 32 * 4;
  base::Bytes out(14 + 40 + 8 + size_t(stride) * h, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  put32(2, uint32_t(out.size()));
  put32(10, 14 + 40 + 8);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  out[26] = 1;
  out[28] = 1;
  out[54 + 4] = out[54 + 5] = out[54 + 6] = 255;  // the second colour white
  return out;
}

// A JPEG of w × h (a gradient, quality 90) by stb's writer.
base::Bytes jpeg_of(int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y);
    }
  base::Bytes out;
  auto sink = [](void* ctx, void* data, int size) {
    auto* o = static_cast<base::Bytes*>(ctx);
    o->insert(o->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  };
  stbi_write_jpg_to_func(sink, &out, w, h, 3, rgb.data(), 90);
  return out;
}

struct Figures {
  size_t input_bytes = 0;
  double peak_mb = 0, seconds = 0;
  std::string outcome;
};

// Runs work in a child process and reads back its peak growth, its time and
// what it said.
template <class Make, class Work>
Figures in_child(Make make, Work work) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(2);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto input = make();
    const long long before = proc_kib("VmRSS");
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    std::string outcome = work(input);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long long peak = proc_kib("VmHWM");
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%zu %.1f %.3f %s\n", input.size(), double(peak - before) / 1024.0,
                                secs, outcome.c_str());
    if (::write(fds[1], line, size_t(n)) != n) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Figures f;
  char outcome[400] = {0};
  if (std::sscanf(got.c_str(), "%zu %lf %lf %399[^\n]", &f.input_bytes, &f.peak_mb, &f.seconds, outcome) < 3)
    f.outcome = "crashed";
  else
    f.outcome = outcome;
  return f;
}

std::string decode_outcome(const base::Bytes& data) {
  auto img = platform::decode_image(data);
  if (!img) return "refused: " + img.error().message();
  return "decoded " + std::to_string(img->width) + "x" + std::to_string(img->height);
}

void report(const char* name, const Figures& f, double goal_mb) {
  std::string outcome;
  for (char c : f.outcome) {
    if (c == '"' || c == '\\') outcome += '\\';
    outcome += c;
  }
  std::printf(
      "{\"bench\":\"image_decode\",\"case\":\"%s\",\"inputBytes\":%zu,\"seconds\":%.3f,\"peakMB\":%.1f,"
      "\"goalPeakMB\":%.1f,\"withinGoal\":%s,\"outcome\":\"%s\"}\n",
      name, f.input_bytes, f.seconds, f.peak_mb, goal_mb, f.peak_mb <= goal_mb ? "true" : "false", outcome.c_str());
  std::fflush(stdout);
}

// A decode's goal: its output's RGBA plus 64 MiB, in MB of 2^20 bytes.
double decode_goal(uint64_t w, uint64_t h) { return double(w * h * 4) / kMiB + 64.0; }

}  // namespace

int main() {
  const uint64_t gib = uint64_t(1) << 30;
  struct PngCase {
    const char* name;
    uint32_t w, h;
    int color;
    uint64_t raw;
  };
  const PngCase pngs[] = {
      {"1x1 PNG inflating to 1 GiB", 1, 1, 6, gib},
      {"10000x10000 RGB PNG", 10000, 10000, 2, uint64_t(10000) * (1 + 10000 * 3)},
      {"16384x6103 RGBA PNG", 16384, 6103, 6, uint64_t(6103) * (1 + 16384 * 4)},
  };
  for (const auto& c : pngs) {
    auto f = in_child([&] { return png_of_zeros(c.w, c.h, c.color, c.raw); },
                      [](const base::Bytes& png) { return decode_outcome(png); });
    report(c.name, f, decode_goal(c.w, c.h));
  }

  {
    auto f = in_child([] { return jpeg_of(6000, 4000); }, [](const base::Bytes& b) { return decode_outcome(b); });
    report("6000x4000 JPEG", f, decode_goal(6000, 4000));
  }

  {
    auto f = in_child([] { return bmp_1bit(8192, 8192); }, [](const base::Bytes& b) { return decode_outcome(b); });
    report("8192x8192 1-bit BMP (256 MiB of RGBA)", f, decode_goal(8192, 8192));
  }

  {
    auto f = in_child([] { return png_of_zeros(10000, 10000, 2, uint64_t(10000) * (1 + 10000 * 3)); },
                      [](const base::Bytes& png) {
                        const std::string uri = app::thumb_data_uri(png);
                        return uri.empty() ? std::string("no thumbnail")
                                           : "thumbnail of " + std::to_string(uri.size()) + " bytes";
                      });
    report("thumbnail of the 10000x10000 PNG", f, decode_goal(10000, 10000));
  }

  {
    auto f = in_child([] { return png_of_zeros(1, 1, 6, gib); },
                      [](const base::Bytes& png) {
                        const fs::path dir = fs::temp_directory_path() / ("bench-image-" + std::to_string(getpid()));
                        fs::create_directories(dir);
                        std::string outcome;
                        {
                          auto store = app::JunkStore::open({dir, {}, nullptr, nullptr});
                          std::vector<std::thread> receivers;
                          for (int i = 0; i < 4; ++i) {
                            // Of four sizes: the store skips an image that looks like the last.
                            base::Bytes item = png;
                            item.resize(png.size() + size_t(i));
                            receivers.emplace_back(
                                [&store, item = std::move(item)] { store->add_image_png("bench", item, 1); });
                          }
                          for (auto& t : receivers) t.join();
                          outcome = std::to_string(store->items().size()) + " scraps kept";
                        }
                        std::error_code ec;
                        fs::remove_all(dir, ec);
                        return outcome;
                      });
    report("four 1x1 PNGs inflating to 1 GiB, received at once", f, 300.0);
  }
  return 0;
}
