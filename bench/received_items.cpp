// The worst items a paired device can send, each taken by the Junk Yard as
// the node's clipboard callback takes it (the receipt is written once it
// returns), in a fresh state folder with the program's own bounds:
//   - an archive bomb: a 3 MB folder entry whose one file inflates to
//     3 GiB of zeros, once with its sizes told (refused before it writes)
//     and once claiming 1 MiB (refused while it inflates, at 1 GiB);
//   - many files: one item of 500,000 empty files (about what a 16 MiB
//     frame carries; refused past 100,000);
//   - ten texts of 60 MiB, then a small text.
// Prints one JSON line per case, each figure beside its goal: the time the
// callback took, this process's peak memory growth over it (VmHWM after,
// reset just before, less VmRSS before) and what stayed on disk; for the
// texts the resident size after them over the idle figure, junk.json's size
// and the small text's time. The state folder is made in the system's
// temporary folder, which needs about 1.7 GiB free.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/junk/junk.h"
#include "app/junk/received.h"
#include "bench/proc_mem.h"
#include "core/clipboard/clipitem.h"
#include "os/os.h"

using namespace tarnel;
using namespace tarnel::app;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using tarnel::bench::proc_kib;
using tarnel::bench::reset_peak;

double mib(long long kib) { return double(kib) / 1024.0; }

void put16(base::Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(base::Bytes& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A zip archive of one deflated entry, name, of chunks × 1 MiB zeros, its
// size given as claimed (0: as it is). The deflate stream is one flushed
// 1 MiB block repeated (a full flush leaves no state between them), so it is
// made in a moment.
base::Bytes zero_bomb(const std::string& name, uint32_t chunks, uint32_t claimed) {
  std::vector<unsigned char> zeros(1 << 20, 0);
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::vector<unsigned char> out(1 << 20);
  auto run = [&](unsigned char* in, size_t n, int flush) {
    z.next_in = in;
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, flush) == Z_STREAM_ERROR) std::abort();
    return std::vector<unsigned char>(out.data(), out.data() + (out.size() - z.avail_out));
  };
  const auto block = run(zeros.data(), zeros.size(), Z_FULL_FLUSH);
  const auto end = run(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  uLong crc = crc32(0, nullptr, 0);
  for (uint32_t i = 0; i < chunks; ++i) crc = crc32(crc, zeros.data(), static_cast<uInt>(zeros.size()));
  const uint32_t csize = uint32_t(block.size()) * chunks + uint32_t(end.size());
  const uint32_t usize = claimed ? claimed : chunks << 20;
  base::Bytes zip;
  auto header = [&](bool central) {
    put32(zip, central ? 0x02014b50 : 0x04034b50);
    if (central) put16(zip, 20);
    put16(zip, 20);  // version needed
    put16(zip, 0);   // flags
    put16(zip, 8);   // deflate
    put32(zip, 0);   // time and date
    put32(zip, static_cast<uint32_t>(crc));
    put32(zip, csize);
    put32(zip, usize);
    put16(zip, static_cast<uint32_t>(name.size()));
    put16(zip, 0);  // extra
    if (central) {
      put16(zip, 0);   // comment
      put16(zip, 0);   // disk
      put16(zip, 0);   // internal attributes
      put32(zip, 0);   // external attributes
      put32(zip, 0);   // the local header's offset
    }
    zip.insert(zip.end(), name.begin(), name.end());
  };
  header(false);
  for (uint32_t i = 0; i < chunks; ++i) zip.insert(zip.end(), block.begin(), block.end());
  zip.insert(zip.end(), end.begin(), end.end());
  const uint32_t cd_at = static_cast<uint32_t>(zip.size());
  header(true);
  const uint32_t cd_size = static_cast<uint32_t>(zip.size()) - cd_at;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 1);
  put16(zip, 1);
  put32(zip, cd_size);
  put32(zip, cd_at);
  put16(zip, 0);
  return zip;
}

uintmax_t bytes_under(const fs::path& root) {
  uintmax_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

size_t entries_under(const fs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) ++n;
  return n;
}

struct Took {
  double seconds = 0;
  double peak_growth_mib = 0;
};

// One item through the Junk Yard, timed, its peak memory growth measured.
Took ingest(JunkStore& store, const ClipboardItem& item) {
  const long long before = proc_kib("VmRSS");
  reset_peak();
  const auto t0 = Clock::now();
  (void)ingest_received(store, item, 24);
  Took t;
  t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  t.peak_growth_mib = mib(proc_kib("VmHWM") - before);
  return t;
}

}  // namespace

int main() {
  auto made = os::make_temp_dir("bench-received-");
  if (!made) {
    std::fprintf(stderr, "temporary folder: %s\n", made.error().message().c_str());
    return 1;
  }
  const fs::path state = *made;
  int status = 0;
  {
    auto store = JunkStore::open(JunkOptions{state, {}, nullptr, nullptr});
    const ReceiveLimits limits = store->receive_limits();

    // The archive bombs.
    for (const uint32_t claimed : {0u, 1u << 20}) {
      ClipboardItem item;
      item.kind = "files";
      item.from = "Bench Mac";
      item.from_peer = "12D3KooWbench";
      item.files.push_back(ClipFile{"bomb.zip", true, zero_bomb("bomb/zeros", 3072, claimed), "", 0});
      const size_t frame = item.files[0].data.size();
      const Took t = ingest(*store, item);
      std::printf(
          "{\"case\":\"archive bomb%s\",\"frame_mib\":%.1f,\"inflates_mib\":3072,\"seconds\":%.2f,"
          "\"peak_growth_mib\":%.1f,\"peak_goal_mib\":64,\"scraps\":%zu,\"scraps_goal\":0,\"left_on_disk_mib\":%.1f,"
          "\"left_goal_mib\":0,\"bound_mib\":%lld}\n",
          claimed ? " claiming 1 MiB" : "", mib(static_cast<long long>(frame) / 1024), t.seconds, t.peak_growth_mib,
          store->items().size(), double(bytes_under(store->dir())) / 1048576.0, static_cast<long long>(limits.bytes >> 20));
      std::fflush(stdout);
    }

    // Many files.
    {
      ClipboardItem item;
      item.kind = "files";
      item.from = "Bench Mac";
      item.from_peer = "12D3KooWbench";
      for (int i = 0; i < 500'000; ++i) item.files.push_back(ClipFile{"f" + std::to_string(i), false, {}, "", 0});
      const Took t = ingest(*store, item);
      std::printf(
          "{\"case\":\"many files\",\"files\":500000,\"seconds\":%.2f,\"peak_growth_mib\":%.1f,\"peak_goal_mib\":64,"
          "\"scraps\":%zu,\"scraps_goal\":0,\"left_entries\":%zu,\"left_goal\":0,\"bound_entries\":%lld}\n",
          t.seconds, t.peak_growth_mib, store->items().size(), entries_under(store->dir()),
          static_cast<long long>(limits.entries));
      std::fflush(stdout);
    }

    // Ten texts of 60 MiB, then a small one.
    {
      store->clear();
      const long long idle = proc_kib("VmRSS");
      double slowest = 0;
      for (int i = 0; i < 10; ++i) {
        ClipboardItem item;
        item.kind = "text";
        item.from = "Bench Mac";
        item.text.assign(size_t{60} << 20, static_cast<char>('a' + i));
        slowest = std::max(slowest, ingest(*store, item).seconds);
      }
      ClipboardItem small;
      small.kind = "text";
      small.from = "Bench Mac";
      small.text = "a small text after them";
      const Took t = ingest(*store, small);
      const long long after = proc_kib("VmRSS");
      std::error_code ec;
      const auto json_size = fs::file_size(store->json_path(), ec);
      std::printf(
          "{\"case\":\"ten 60 MiB texts\",\"slowest_seconds\":%.2f,\"resident_over_idle_mib\":%.1f,"
          "\"resident_goal_mib\":50,\"junk_json_mib\":%.2f,\"junk_json_goal_mib\":1,\"small_text_seconds\":%.3f,"
          "\"small_text_goal_seconds\":0.5,\"scraps\":%zu}\n",
          slowest, mib(after - idle), double(json_size) / 1048576.0, t.seconds, store->items().size());
      if (store->items().size() != 11) status = 1;
    }
    store->close();
  }
  std::error_code ec;
  fs::remove_all(state, ec);
  return status;
}
