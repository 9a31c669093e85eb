// For the services' tests: one peer's environment over a fake host, with a
// state folder of its own that goes with it.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/env/env.h"
#include "core/link/links.h"
#include "core/log/corrlog.h"
#include "core/wire/fake_host.h"
#include "os/os.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiaddr/multiaddr.h"

namespace tarnel {

// A multiaddress from its text; a text that does not parse fails the test.
inline p2p::Multiaddr ma(const std::string& s) {
  auto a = p2p::Multiaddr::parse(s);
  EXPECT_TRUE(a.ok()) << s;
  return a.ok() ? *a : p2p::Multiaddr();
}

inline std::vector<p2p::Multiaddr> mas(const std::vector<std::string>& v) {
  std::vector<p2p::Multiaddr> out;
  for (const auto& s : v) out.push_back(ma(s));
  return out;
}

// Whether path is its owner's alone: mode 0700 for a folder and 0600 for a
// file on POSIX; on Windows owned by this user with an access list through
// which no one else may write.
inline ::testing::AssertionResult owner_only(const std::filesystem::path& p) {
#ifdef _WIN32
  auto o = os::ownership(p);
  if (!o.ok()) return ::testing::AssertionFailure() << p.string() << ": " << o.error().message();
  if (!o->owned || o->others_write)
    return ::testing::AssertionFailure() << p.string() << (o->owned ? " is open to others' writes" : " is not this user's");
#else
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec) return ::testing::AssertionFailure() << p.string() << ": " << ec.message();
  auto want = fs::is_directory(st) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
  if ((st.permissions() & fs::perms::all) != want)
    return ::testing::AssertionFailure() << p.string() << " has mode " << std::oct
                                         << static_cast<unsigned>(st.permissions() & fs::perms::all);
#endif
  return ::testing::AssertionSuccess();
}

// The log lines written while it lives, in order, each kept with its level;
// levels chooses which it takes. count() reads the lines marked "I " (info)
// or "D " (debug), so a part may name the level.
class LogLines {
 public:
  enum Levels { kInfo = 1, kDebug = 2, kBoth = 3 };
  explicit LogLines(int levels = kBoth) : levels_(levels) {
    if (levels_ & kInfo) enable_info_logging([this](std::string_view m) { add("I ", m); });
    if (levels_ & kDebug) enable_debug_logging([this](std::string_view m) { add("D ", m); });
  }
  ~LogLines() {
    if (levels_ & kInfo) enable_info_logging(nullptr);
    if (levels_ & kDebug) enable_debug_logging(nullptr);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  size_t count(std::string_view part) const { return count_if([&](const std::string& l) { return has(l, part); }); }
  size_t info_count(std::string_view part) const {
    return count_if([&](const std::string& l) { return l.starts_with("I ") && has(l.substr(2), part); });
  }
  size_t debug_count(std::string_view part) const {
    return count_if([&](const std::string& l) { return l.starts_with("D ") && has(l.substr(2), part); });
  }
  // The info lines that start with prefix, without their mark.
  std::vector<std::string> info_with(std::string_view prefix) const { return level("I ", prefix); }
  std::vector<std::string> debug() const { return level("D ", ""); }
  std::vector<std::string> marked() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : marked()) s += l + "\n";
    return s;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  static bool has(const std::string& l, std::string_view part) { return l.find(part) != std::string::npos; }
  template <typename F>
  size_t count_if(F f) const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), f));
  }
  std::vector<std::string> level(std::string_view mark, std::string_view prefix) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(mark) && std::string_view(l).substr(mark.size()).starts_with(prefix)) out.push_back(l.substr(mark.size()));
    return out;
  }
  void add(const char* mark, std::string_view m) {
    std::lock_guard lk(mu_);
    lines_.push_back(mark + std::string(m));
  }
  const int levels_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct TestPeer {
  std::filesystem::path dir;
  p2p::PeerId id = p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(id);
  std::shared_ptr<base::Clock> clock = base::system_clock();
  CorrState corr{clock};
  NodeState state;
  TrustStore trust;
  // The work's waits: real ones unless a test passes FakeTimers on its clock.
  std::shared_ptr<base::Timers> timers;
  Work work{timers, 2};
  ServiceEnv env{host, clock, dir, &corr, &trust, &state, &work};
  LinkService links{env};

  explicit TestPeer(const std::string& name) : TestPeer(name, base::system_clock()) {}
  TestPeer(const std::string& name, std::shared_ptr<base::Clock> c)
      : TestPeer(name, std::move(c), std::make_shared<base::SystemTimers>()) {}
  TestPeer(const std::string& name, std::shared_ptr<base::Clock> c, std::shared_ptr<base::Timers> t)
      : dir(make_dir(name)),
        clock(std::move(c)),
        state(clock, name, name + "-app"),
        trust(dir, id),
        timers(std::move(t)) {
    env.state_dir = dir;
  }
  ~TestPeer() {
    work.close();
    host->close();
    std::filesystem::remove_all(dir);
  }

 private:
  static std::filesystem::path make_dir(const std::string& name) {
    static std::atomic<int> n{0};
    auto d = std::filesystem::temp_directory_path() /
             ("svc-test-" + std::to_string(::getpid()) + "-" + name + "-" + std::to_string(n++));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }
};

}  // namespace tarnel
