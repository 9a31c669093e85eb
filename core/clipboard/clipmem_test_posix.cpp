// What reading the worst clipboard frames a paired device can send costs:
// every allocation of this test binary is counted (the global operator new
// below, sized with glibc's malloc_usable_size), and each frame is read
// within a fixed bound set by its own length. The sanitizers bring
// allocators of their own, so under them the count is left out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "base/jsonx.h"
#include "core/clipboard/clipitem.h"

#if defined(__has_feature)  // clang names its sanitizers so
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TARNEL_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(TARNEL_UNDER_SANITIZER) || !defined(__GLIBC__)
#define TARNEL_COUNT_ALLOCATIONS 0
#else
#define TARNEL_COUNT_ALLOCATIONS 1
#include <malloc.h>
#endif

namespace {

std::atomic<int64_t> g_live{0}, g_peak{0};

#if TARNEL_COUNT_ALLOCATIONS
void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) + static_cast<int64_t>(malloc_usable_size(p));
  for (int64_t peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
  return p;
}
void uncounted(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
#endif

}  // namespace

#if TARNEL_COUNT_ALLOCATIONS
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
#endif

namespace tarnel {
namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kFrame = 64 * kMiB;  // the largest frame the receiver takes

// The most reading the body allocated at one time beyond the body itself, and the result.
struct Read {
  base::Result<ClipboardItem> item = ClipboardItem{};
  int64_t peak = 0;
};
Read read_counted(std::string body) {
  const int64_t base = g_live.load();
  g_peak.store(base);
  Read r;
  r.item = decode_clip_body(std::move(body));
  r.peak = g_peak.load() - base;
  return r;
}

// prefix, then unit repeated (joined by sep) to fill a frame of length about len, then suffix.
std::string fill(std::string_view prefix, std::string_view unit, std::string_view sep, std::string_view suffix,
                 size_t len) {
  std::string s;
  s.reserve(len);
  s += prefix;
  for (bool first = true; s.size() + sep.size() + unit.size() + suffix.size() <= len; first = false) {
    if (!first) s += sep;
    s += unit;
  }
  s += suffix;
  return s;
}

TEST(ClipFrameMemory, WorstFramesReadWithinABoundOfTheirLength) {
  if (!TARNEL_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are counted only with glibc's allocator and no sanitizer";
  const auto frame_len = static_cast<int64_t>(kFrame);
  const auto deep_unknown = [] {
    // {"kind":"text","text":"hi","x": 30 million "[" and "]" }: 60,000,034 bytes.
    std::string s = R"({"kind":"text","text":"hi","x":)";
    s.append(30'000'000 - 1, '[');
    s.append(30'000'000 - 1, ']');
    return s + "}";
  };

  struct Case {
    const char* what;
    std::function<std::string()> body;  // made when its turn comes, one 64 MiB body at a time
    base::Error want;    // empty: read
    size_t files;        // when read
    int64_t bound;       // bytes, beyond the body
  };
  const std::string min_entry = R"({"name":"","isDir":true})";
  std::vector<Case> cases;
  cases.push_back({"22 million empty entries", [] { return fill(R"({"kind":"files","files":[)", "{}", ",", "]}", kFrame); },
                   errClipTooManyFiles, 0, 1 * kMiB});
  cases.push_back({"an unknown key nested 30 million deep", deep_unknown, base::errJsonTooDeep, 0, 1 * kMiB});
  cases.push_back({"an unknown key holding 32 million numbers",
                   [] { return fill(R"({"kind":"text","text":"hi","x":[)", "0", ",", "]}", kFrame); }, {}, 0, 1 * kMiB});
  // The parser keeps the brackets and commas it has met since the last
  // scalar value, up to the frame's length: such a run costs it up to one and
  // a half times the frame while it grows.
  cases.push_back({"an unknown key holding 22 million objects",
                   [] { return fill(R"({"kind":"text","text":"hi","x":[)", "{}", ",", "]}", kFrame); }, {}, 0, 2 * frame_len});
  // The most entries a frame may carry, as this node writes them, and with a
  // blank in front that sends them through the parser, which holds them in
  // pieces until it has them all; then entries too short for their number.
  const auto entries_in = [](const std::string& b) {
    size_t n = 0;
    for (size_t at = b.find("{\"name\""); at != std::string::npos; at = b.find("{\"name\"", at + 1)) ++n;
    return n;
  };
  const auto files_bytes = [](size_t n, double times) {  // n entries held, with the pieces' overhead
    return static_cast<int64_t>(times * static_cast<double>(n * sizeof(ClipFile))) + static_cast<int64_t>(kMiB);
  };
  const auto full = [=] { return fill(R"({"kind":"files","files":[)", min_entry, ",", "]}", kFrame); };
  const auto full_parsed = [=] { return " " + fill(R"({"kind":"files","files":[)", min_entry, ",", "]}", kFrame - 1); };
  const size_t full_files = entries_in(full()), parsed_files = entries_in(full_parsed());
  ASSERT_LE(full_files, max_clip_files(kFrame));
  cases.push_back({"the fullest files list, plain", full, {}, full_files, files_bytes(full_files, 1.0)});
  cases.push_back({"the fullest files list, parsed", full_parsed, {}, parsed_files, files_bytes(parsed_files, 2.05)});
  cases.push_back({"too many short entries, plain",
                   [] { return fill(R"({"kind":"files","files":[)", R"({"name":"a"})", ",", "]}", kFrame); }, errClipTooManyFiles, 0,
                   1 * kMiB});
  cases.push_back({"too many short entries, parsed",
                   [] { return " " + fill(R"({"kind":"files","files":[)", R"({"name":"a"})", ",", "]}", kFrame - 1); },
                   errClipTooManyFiles, 0, files_bytes(max_clip_files(kFrame), 1.1)});
  cases.push_back({"22 million empty entries, parsed",
                   [] { return " " + fill(R"({"kind":"files","files":[)", "{}", ",", "]}", kFrame - 1); },
                   errClipTooManyFiles, 0, files_bytes(max_clip_files(kFrame), 1.1) + 2 * frame_len});

  for (auto& c : cases) {
    std::string body = c.body();
    ASSERT_LE(body.size(), kFrame) << c.what;
    // Every bound here is a few times the frame at most.
    ASSERT_LE(c.bound, 10 * frame_len) << c.what;
    auto r = read_counted(std::move(body));
    if (c.want) {
      ASSERT_FALSE(r.item) << c.what;
      EXPECT_TRUE(base::is(r.item.error(), c.want)) << c.what << ": " << r.item.error().message();
    } else {
      ASSERT_TRUE(r.item) << c.what << ": " << r.item.error().message();
      EXPECT_EQ(r.item->files.size(), c.files) << c.what;
    }
    EXPECT_LE(r.peak, c.bound) << c.what << ": " << r.peak / kMiB << " MiB";
  }
}

}  // namespace
}  // namespace tarnel
