#include "core/log/corrlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/clipboard/clipitem.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

SysTime at_ms(int64_t unix_ms) { return SysTime(std::chrono::milliseconds(unix_ms)); }

class Hooks : public ::testing::Test {
 protected:
  void TearDown() override {
    enable_info_logging(nullptr);
    enable_debug_logging(nullptr);
  }
  void capture_info() { enable_info_logging([this](std::string_view m) { info.emplace_back(m); }); }
  void capture_debug() { enable_debug_logging([this](std::string_view m) { debug.emplace_back(m); }); }
  std::vector<std::string> info, debug;
};

TEST_F(Hooks, UnsetDebugHookDropsDebugLinesOnly) {
  capture_info();
  ilog("clip: send {} to {} → OK ({} bytes via {})", "kind=text", "abcd1234", 42, "tcp");
  dlog("never {}", 1);
  EXPECT_EQ(info, std::vector<std::string>{"clip: send kind=text to abcd1234 → OK (42 bytes via tcp)"});
  EXPECT_TRUE(info_logging_enabled());
  EXPECT_FALSE(debug_logging_enabled());
  capture_debug();
  dlog("debug {}", 2);
  EXPECT_EQ(debug, std::vector<std::string>{"debug 2"});
  enable_info_logging(nullptr);
  ilog("dropped");
  EXPECT_EQ(info.size(), 1u);
}

TEST_F(Hooks, IlogOrDebugPrefersInfo) {
  ilog_or_debug("nowhere");  // neither hook: nothing, no failure
  capture_debug();
  ilog_or_debug("to debug {}", 1);
  capture_info();
  ilog_or_debug("to info {}", 2);
  EXPECT_EQ(debug, std::vector<std::string>{"to debug 1"});
  EXPECT_EQ(info, std::vector<std::string>{"to info 2"});
}

// A hook taken away while another thread is inside it: the replacing call
// returns only once that call is done, so what the hook holds may go then.
TEST_F(Hooks, ReplacingWaitsForCallsInTheOldHook) {
  std::atomic<bool> inside{false}, release{false}, done{false}, replaced{false};
  enable_debug_logging([&](std::string_view) {
    inside = true;
    while (!release) std::this_thread::yield();
    done = true;
  });
  std::thread writer([] { dlog("slow {}", 1); });
  while (!inside) std::this_thread::yield();
  std::thread remover([&] {
    enable_debug_logging(nullptr);
    replaced = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(replaced);
  release = true;
  remover.join();
  EXPECT_TRUE(done);
  writer.join();
  EXPECT_FALSE(debug_logging_enabled());
}

TEST(CorrLog, Timestamp) {
  const std::pair<SysTime, const char*> cases[] = {
      {at_ms(1797365228123), "2026-12-15T20:07:08.123Z"},
      {at_ms(0), "1970-01-01T00:00:00.000Z"},
      {at_ms(951868799999), "2000-02-29T23:59:59.999Z"},
      {at_ms(1797365228123) + 999us, "2026-12-15T20:07:08.123Z"},  // truncated, not rounded
      {at_ms(-1), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(log_timestamp(t), want);
    EXPECT_EQ(log_timestamp(t).size(), 24u);
  }
}

TEST(CorrLog, SmallHelpers) {
  EXPECT_EQ(log_peer("12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo"), "kSCVe2Xo");
  EXPECT_EQ(log_peer("abcdefgh"), "abcdefgh");
  EXPECT_EQ(log_peer_string("abc"), "abc");
  EXPECT_EQ(log_peer_string(""), "");
  EXPECT_EQ(or_dash(""), "-");
  EXPECT_EQ(or_dash("x"), "x");
  EXPECT_EQ(plural(0), "s");
  EXPECT_EQ(plural(1), "");
  EXPECT_EQ(plural(2), "s");
  auto a = new_corr_id(), b = new_corr_id();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(CorrLog, ClipKeySizeClassesAndNoContent) {
  auto text = [](size_t n, std::string id = "c0ffee") {
    ClipboardItem it;
    it.kind = "text";
    it.text = std::string(n, 'q');
    it.corr_id = std::move(id);
    return it;
  };
  const std::pair<size_t, const char*> sizes[] = {
      {0, "<1K"},       {1023, "<1K"},       {1024, "<16K"},    {16383, "<16K"},
      {16384, "<1M"},   {1048575, "<1M"},    {1048576, ">=1M"},
  };
  for (const auto& [n, bucket] : sizes)
    EXPECT_EQ(clip_key(text(n)), std::string("kind=text size=") + bucket + " id=c0ffee") << n;
  EXPECT_EQ(clip_key(text(5, "")), "kind=text size=<1K id=-");

  ClipboardItem untyped;
  untyped.text = "secret";
  EXPECT_EQ(clip_key(untyped), "kind=text size=<1K id=-");

  ClipboardItem image;
  image.kind = "image";
  image.data.resize(2000);
  image.corr_id = "abc";
  EXPECT_EQ(clip_key(image), "kind=image size=<16K id=abc");

  // Names and inline bytes count; a shadow's size does not.
  ClipboardItem files;
  files.kind = "files";
  files.corr_id = "f1";
  files.files.push_back({"report.pdf", false, base::Bytes(1014), "", 1014});
  files.files.push_back({"big.iso", false, {}, "offer-1", 5'000'000'000});
  auto key = clip_key(files);
  EXPECT_EQ(key, "kind=files count=2 size=<16K id=f1");
  EXPECT_EQ(key.find("report"), std::string::npos);
}

TEST(CorrLog, XferKeyIsAFixedHashOfTheOfferId) {
  EXPECT_EQ(kXferKeyLabel.size(), 22u);
  EXPECT_EQ(kXferKeyLabel.back(), '|');
  for (char c : kXferKeyLabel) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
  // SHA-256("qxtarnel-xfer-key-v1 |offer-123"), first 12 hex characters.
  EXPECT_EQ(xfer_key("offer-123"), "2afd7bfdf04a");
  EXPECT_NE(xfer_key("offer-124"), xfer_key("offer-123"));
}

TEST(CorrLog, ThrottleWindowsPerKey) {
  auto clock = std::make_shared<base::FakeClock>();
  CorrState corr(clock);
  EXPECT_TRUE(corr.throttle("clip-rate|peerA", 30s));
  EXPECT_FALSE(corr.throttle("clip-rate|peerA", 30s));
  EXPECT_TRUE(corr.throttle("clip-rate|peerB", 30s));  // keys are independent
  EXPECT_TRUE(corr.throttle("limited-carry|peerA", 5min));
  clock->advance(29999ms);
  EXPECT_FALSE(corr.throttle("clip-rate|peerA", 30s));
  clock->advance(1ms);
  EXPECT_TRUE(corr.throttle("clip-rate|peerA", 30s));  // a full window since it let one through
  EXPECT_FALSE(corr.throttle("clip-rate|peerA", 30s));
  EXPECT_FALSE(corr.throttle("limited-carry|peerA", 5min));
  clock->advance(5min);
  EXPECT_TRUE(corr.throttle("limited-carry|peerA", 5min));
}

TEST(CorrLog, SupportIdentity) {
  CorrState corr;
  corr.set_support_identity("4.20.57", "");
  EXPECT_EQ(corr.support_identity(), (std::pair<std::string, std::string>{"4.20.57", ""}));
}

}  // namespace
}  // namespace tarnel
