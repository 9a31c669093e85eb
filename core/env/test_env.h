// For the services' tests: one peer's environment over a fake host, with a
// state folder of its own that goes with it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/env/env.h"
#include "core/link/links.h"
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

struct TestPeer {
  std::filesystem::path dir;
  p2p::PeerId id = p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(id);
  std::shared_ptr<base::Clock> clock = base::system_clock();
  CorrState corr{clock};
  NodeState state;
  TrustStore trust;
  Work work{2};
  ServiceEnv env{host, clock, dir, &corr, &trust, &state, &work};
  LinkService links{env};

  explicit TestPeer(const std::string& name) : TestPeer(name, base::system_clock()) {}
  TestPeer(const std::string& name, std::shared_ptr<base::Clock> c)
      : dir(make_dir(name)), clock(std::move(c)), state(clock, name, name + "-app"), trust(dir, id) {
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
