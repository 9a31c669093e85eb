// A folder copied on this PC until its frame reaches a second node, beside a
// raw stream of the same bytes on the same link. This PC's side is the
// program's: the clipboard capture (its change handled as the program
// handles one, with a clipboard that holds the folder), the Junk Yard's copy,
// the folder zipped in memory and sent inline to the paired device, a real
// node on loopback. The second node runs in a process of its own (forked
// before any thread starts), so that each side's memory is its own; it takes
// the item as the Mac's side would and answers a raw stream's bytes with one
// byte, as tarnel-node's bench sink does.
//
// The folder is random bytes (a zip the size of the folder, the worst case
// for memory) in eight files, 47 MiB less 64 KiB by default, so that its zip
// stays under the inline limit of 47 MiB.
//
// Prints one JSON line: the folder's, zip's and frame's sizes; the time from
// the change until the second node has the item, and MB/s of frame; the raw
// stream's time and MB/s and the ratio of the two; this PC's peak memory
// growth over the copy (VmHWM after it, reset just before, less VmRSS
// before), over the folder's size (goal at most 3), and the second node's
// peak memory.
//   bench_clip_folder [BYTES]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/clip/capture.h"
#include "app/clip/files.h"
#include "app/junk/junk.h"
#include "app/model/model.h"
#include "app/platform/fake/backend.h"
#include "base/context.h"
#include "bench/loopback.h"
#include "bench/proc_mem.h"
#include "tools/common/bench_sink.h"
#include "core/clipboard/clipframe.h"
#include "core/clipboard/service.h"
#include "core/node/node.h"
#include "os/os.h"
#include "p2p/host/blocking.h"

using namespace tarnel;
using namespace tarnel::app;
using tarnel::bench::loopback_options;
using Clock = std::chrono::steady_clock;

namespace {

using tarnel::bench::proc_kib;
using tarnel::bench::reset_peak;

// One line through a pipe, either way.
void put_line(int fd, const std::string& s) {
  const std::string l = s + "\n";
  for (size_t at = 0; at < l.size();) {
    const ssize_t n = ::write(fd, l.data() + at, l.size() - at);
    if (n <= 0) std::exit(3);
    at += size_t(n);
  }
}
std::string get_line(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

int fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  return 1;
}

// A clipboard holding one folder, and nothing else.
class FolderClipboard final : public platform::Clipboard {
 public:
  explicit FolderClipboard(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> text() override { return std::nullopt; }
  bool set_text(const std::string&) override { return false; }
  std::optional<std::vector<std::string>> files() override { return std::vector<std::string>{path_}; }
  bool set_files(const std::vector<std::string>&) override { return false; }
  std::optional<base::Bytes> image_png() override { return std::nullopt; }
  bool set_image_png(base::BytesView) override { return false; }
  uint32_t sequence() override { return 7; }
  void set_on_change(std::function<void()>) override {}
  void set_log(std::function<void(const std::string&)>) override {}

 private:
  std::string path_;
};

// The second node: its id and address out, this PC's id in; then the item's
// sizes once it has come, the raw stream answered, and its peak memory when
// told "done".
int receiver(int in, int out) {
  const auto dir = *os::make_temp_dir("bench-clip-folder-mac-");
  auto made = new_node_with_options(dir, true, loopback_options("Bench Mac"));
  if (!made) return fail("node", made.error().message());
  Node& mac = **made;
  put_line(out, mac.peer_id().to_string() + " " + mac.addr_info().addrs.at(0).to_string());
  auto pc = p2p::PeerId::parse(get_line(in));
  if (!pc) return fail("peer", pc.error().message());
  mac.trust().pin(*pc, "Bench PC");

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> got;
  mac.clipboard().set_on_clipboard([&](ClipboardItem item) {
    // What the sender's frame held: its length as encoded, the files' sizes.
    const size_t frame = ClipBody(item).size() + 4;
    size_t data = 0;
    for (const auto& f : item.files) data += f.data.size();
    std::lock_guard lk(mu);
    got = std::to_string(frame) + " " + std::to_string(item.files.size()) + " " + std::to_string(data);
    cv.notify_all();
  });
  p2p::BlockingHandlers sinks(mac.host());
  sinks.set(tools::kBenchSink, [](const base::Context&, p2p::BlockingStream& s) { tools::bench_sink(s); });
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::minutes(5), [&] { return got.has_value(); })) return fail("clip", "none came");
    put_line(out, *got);
  }
  (void)get_line(in);  // "done"
  put_line(out, std::to_string(proc_kib("VmHWM")));
  sinks.close();
  (void)mac.close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size = argc > 1 ? std::atoll(argv[1]) : kClipInlineLimit - 65536;
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return fail("pipe", "can't make one");
  const pid_t child = ::fork();
  if (child < 0) return fail("fork", "can't");
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    std::_Exit(receiver(down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  const int to_mac = down[1], from_mac = up[0];

  const auto dir = *os::make_temp_dir("bench-clip-folder-");
  const auto pc_dir = dir / "pc", folder = dir / "src" / "Album";
  std::filesystem::create_directories(pc_dir);
  std::filesystem::create_directories(folder);
  {
    // Random bytes in eight files; the buffer is gone before anything is measured.
    std::mt19937_64 rng(42);
    std::vector<uint64_t> buf(1 << 17);
    int64_t left = size;
    for (int i = 0; i < 8; ++i) {
      const int64_t want = i == 7 ? left : size / 8;
      std::ofstream f(folder / ("part-" + std::to_string(i) + ".bin"), std::ios::binary);
      for (int64_t w = 0; w < want;) {
        for (auto& v : buf) v = rng();
        const int64_t n = std::min<int64_t>(want - w, int64_t(buf.size() * 8));
        f.write(reinterpret_cast<const char*>(buf.data()), n);
        w += n;
      }
      left -= want;
    }
  }

  auto made = new_node_with_options(pc_dir, true, loopback_options("Bench PC"));
  if (!made) return fail("node", made.error().message());
  auto node = *made;
  const std::string hello = get_line(from_mac);
  const auto blank = hello.find(' ');
  auto mac_id = p2p::PeerId::parse(hello.substr(0, blank));
  auto mac_addr = p2p::Multiaddr::parse(hello.substr(blank + 1));
  if (!mac_id || !mac_addr) return fail("receiver", hello);
  node->trust().pin(*mac_id, "Bench Mac");
  put_line(to_mac, node->peer_id().to_string());
  {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(10));
    // The other side pins this PC once it has read its id: dial until it has.
    base::Error err = base::Error::make("not dialled");
    for (int i = 0; i < 50 && err; ++i) {
      err = node->dial(ctx, *mac_id, {*mac_addr});
      if (err) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    cancel();
    if (err) return fail("dial", err.message());
  }

  // This PC's side as the program wires it.
  platform::FakePlatform platform;
  ModelOptions mo;
  mo.node = node;
  mo.platform = &platform;
  mo.state_dir = pc_dir;
  Model model(std::move(mo));
  model.set_clip_peer(mac_id->to_string(), true);
  auto timers = std::make_shared<base::SystemTimers>();
  auto junk = JunkStore::open(JunkOptions{pc_dir, {}, base::system_clock(), timers});
  FolderClipboard clipboard(folder.string());
  std::mutex clip_mu;
  ClipboardMarks marks;
  ClipOptions co;
  co.node = node;
  co.model = &model;
  co.junk = junk;
  co.clipboard = &clipboard;
  co.timers = timers;
  co.state_dir = pc_dir;
  co.clip_mu = &clip_mu;
  co.marks = &marks;
  co.listen = false;
  auto clip = ClipSharing::make(std::move(co));
  for (int i = 0; i < 100; ++i) {
    bool connected = false;
    for (const auto& d : node->list_paired()) connected = connected || (d.id == *mac_id && d.connected);
    if (connected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The copy: from the change until the second node has the item, the sends
  // and the Junk Yard's copy then waited for.
  reset_peak();
  const long long rss0 = proc_kib("VmRSS");
  const auto t0 = Clock::now();
  clip->on_clipboard_changed();
  const std::string arrived = get_line(from_mac);
  const auto t1 = Clock::now();
  clip->close();
  const long long peak = proc_kib("VmHWM");
  long long frame = 0, files = 0, zipped = 0;
  if (std::sscanf(arrived.c_str(), "%lld %lld %lld", &frame, &files, &zipped) != 3 || files != 1)
    return fail("clip", "the folder did not arrive inline as one zip: " + arrived);

  // The raw stream of the frame's length, on the same link.
  reset_peak();
  const long long rss1 = proc_kib("VmRSS");
  const auto t2 = Clock::now();
  {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(60));
    auto s = p2p::open_blocking_stream(node->host(), ctx, *mac_id, {tools::kBenchSink});
    cancel();
    if (!s) return fail("raw", s.error().message());
    if (base::Error e = tools::bench_write(**s, static_cast<uint64_t>(std::max(frame, 0LL))))
      return fail("raw", e.message());
  }
  const auto t3 = Clock::now();
  const long long raw_peak = proc_kib("VmHWM");
  put_line(to_mac, "done");
  const long long mac_peak = std::atoll(get_line(from_mac).c_str());
  int status = 0;
  ::waitpid(child, &status, 0);

  const double clip_s = std::chrono::duration<double>(t1 - t0).count();
  const double raw_s = std::chrono::duration<double>(t3 - t2).count();
  const double growth = double(peak - rss0) * 1024;
  std::printf(
      "{\"folder_bytes\":%lld,\"zip_bytes\":%lld,\"frame_bytes\":%lld,\"clip_s\":%.3f,\"clip_mb_per_s\":%.1f,"
      "\"raw_s\":%.3f,\"raw_mb_per_s\":%.1f,\"ratio\":%.2f,\"peak_growth_mib\":%.1f,\"raw_peak_growth_mib\":%.1f,"
      "\"growth_over_folder\":%.2f,\"goal\":3,\"receiver_peak_mib\":%.1f,\"receiver_exit\":%d}\n",
      static_cast<long long>(size), zipped, frame, clip_s, double(frame) / 1e6 / clip_s, raw_s,
      double(frame) / 1e6 / raw_s, raw_s / clip_s, growth / 1048576, double(raw_peak - rss1) / 1024,
      growth / double(size), double(mac_peak) / 1024, WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  clip.reset();
  junk->close();
  model.close();
  (void)node->close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
