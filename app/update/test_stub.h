// The update tests' helpers (POSIX): shell commands, files, a scratch folder,
// and the vendor's web service played by Node's https module
// (tests/interop/update_stub.mjs) behind a certificate made by openssl.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "app/update/updateinfo.h"
#include "base/build_settings.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/rfc3339.h"
#include "os/os.h"

namespace tarnel::app::update::test {

namespace fs = std::filesystem;

// A shell command's standard output; the test fails when it exits non-zero.
inline std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // ADD_FAILURE is not fatal: the test goes on with an empty output.
  if (!p) {
    ADD_FAILURE() << "popen " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Output is read to end of file before pclose; pclose returns the wait status, so 0 means the
  // command exited 0. A non-zero status still returns what was read.
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

inline void write_bytes(const fs::path& p, std::string_view data) {
  // Binary mode writes the bytes unchanged, and the temporary stream truncates any earlier
  // content.
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // Names come in directory_iterator order, which is unspecified, so callers sort before
  // comparing.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class Scratch {
 public:
  // The folder is removed with everything in it when the Scratch is destroyed, so tests can create
  // files under it freely.
  Scratch() {
    auto d = os::make_temp_dir("update-test-");
    EXPECT_TRUE(d);
    dir_ = *d;
  }
  ~Scratch() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};


// The stand-in (node, the script's path), started once per test: one JSON
// line per command and answer.
class Stub {
 public:
  // Forks a child whose standard input and output are the two pipes, then execs node with the
  // script, the folder and the signing label as arguments. Exit 127 marks a failed exec. After the
  // fork, the parent closes the ends it does not use, so the child's exit gives end of file on
  // from_. The constructor blocks until the child's first line arrives as hello.
  Stub(const fs::path& dir, const std::string& node, const std::string& script) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      const std::string d = dir.string();
      const std::string label(base::kUpdateSigningLabel);
      ::execl(node.c_str(), node.c_str(), script.c_str(), d.c_str(), label.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
    hello = line();
  }
  // Closing to_ first lets the child see end of input and exit; waitpid then reaps it. Waiting
  // before closing would hang.
  ~Stub() {
    if (to_ >= 0) ::close(to_);  // the stand-in ends with its input
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  base::json line() {
    std::string s;
    // Reads byte by byte up to a newline. At end of file it stops with what it has, which fails to
    // parse, records a failed expectation and returns null JSON.
    for (int c; from_ && (c = std::fgetc(from_)) != EOF && c != '\n';) s.push_back(static_cast<char>(c));
    auto j = base::parse_json(s);
    EXPECT_TRUE(j) << "stand-in said: " << s;
    return j ? *j : base::json();
  }
  base::json ask(const base::json& cmd) {
    const std::string s = base::dump_json(cmd) + "\n";
    // Repeats write until the whole line is sent. A write that fails returns empty JSON without
    // waiting for an answer.
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::write(to_, s.data() + off, s.size() - off);
      if (n <= 0) return {};
      off += static_cast<size_t>(n);
    }
    return line();
  }
  void route(const std::string& path, int status, std::string_view body, const char* sign_header = nullptr,
             int repeat = 1) {
    // The body is base64 so any bytes fit in the JSON command. "sign" is added only when a header
    // is given, and "repeat" is sent as is.
    base::json cmd{{"route", path}, {"status", status},
                   {"body", base::base64_std_encode(base::BytesView(reinterpret_cast<const uint8_t*>(body.data()), body.size()))},
                   {"repeat", repeat}};
    if (sign_header) cmd["sign"] = sign_header;
    EXPECT_EQ(ask(cmd).value("ok", false), true);
  }
  // The paths asked for since the last call, and those whose download the
  // client ended before the whole body was sent.
  struct Asked {
    std::vector<std::string> paths, cut;
  };
  Asked requests() {
    auto j = ask({{"requests", true}});
    // Missing members read as empty lists.
    return {j.value("requests", std::vector<std::string>{}), j.value("cut", std::vector<std::string>{})};
  }

  // The child's first line; stub_options and UpdateStub read "port", "key", "cert", "kid" and
  // "url" from it.
  base::json hello;

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// The update options that trust the stand-in's certificate and key.
inline UpdateOptions stub_options(Stub& stub) {
  UpdateOptions o;
  o.host = "127.0.0.1";
  o.port = stub.hello.value("port", uint16_t{0});
  // A key that does not decode to 32 bytes is skipped by keys_from, leaving `keys` empty;
  // UpdateStub asserts exactly one.
  o.keys = keys_from(std::vector<std::string_view>{stub.hello.value("key", std::string())});
  o.ca_file = stub.hello.value("cert", std::string());
  return o;
}

#ifdef TARNEL_UPDATE_STUB
class UpdateStub : public ::testing::Test {
 protected:
  // Skips when the build gives no node path. The "port" check fails fast when the child did not
  // start or said something else. The fake clock fixed at a known time makes freshness checks
  // repeatable.
  void SetUp() override {
    if (std::string_view(TARNEL_TEST_NODE).empty()) GTEST_SKIP() << "no Node.js (scripts/setup installs it)";
    stub_ = std::make_unique<Stub>(scratch_.dir(), TARNEL_TEST_NODE, TARNEL_UPDATE_STUB);
    ASSERT_TRUE(stub_->hello.contains("port")) << base::dump_json(stub_->hello);
    kid_ = stub_->hello["kid"].get<std::string>();
    opts_ = stub_options(*stub_);
    ASSERT_EQ(opts_.keys.size(), 1u);
    opts_.clock = clock_;
    clock_->set(at("2026-05-02T00:00:00Z"));
    state_ = scratch_.dir() / "state";
    downloads_ = scratch_.dir() / "downloads";
    fs::create_directories(state_);
    fs::create_directories(downloads_);
  }
  // Builds the SysTime from the parsed value's seconds field alone.
  static base::SysTime at(const char* text) {
    auto t = base::parse_rfc3339(text);
    return base::SysTime(t->seconds.time_since_epoch());
  }
  std::string url(const std::string& path) const { return stub_->hello["url"].get<std::string>() + path; }

  // Declared before stub_, so it is destroyed after it: the child is reaped before its folder is
  // removed.
  Scratch scratch_;
  std::unique_ptr<Stub> stub_;
  std::string kid_;
  UpdateOptions opts_;
  // Shared with opts_.clock, so set() moves the time the code under test sees.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  fs::path state_, downloads_;
};

#endif

}  // namespace tarnel::app::update::test
