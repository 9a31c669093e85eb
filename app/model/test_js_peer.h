// A js-libp2p test peer of tests/interop/js as a child process (POSIX tests):
// lines to its standard input, each JSON line it prints kept in order.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonx.h"

// The process environment, handed to posix_spawn so the child peer inherits the test's environment
// variables.
extern char** environ;

namespace tarnel::app::test {

namespace fs = std::filesystem;

// An unset variable reads as empty text, so callers need no null check.
inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A child printing one JSON object a line; its first line is its ready line.
class JsPeer {
 public:
  // The child reads in[0] as its standard input and writes out[1] as its standard output. Its
  // standard error goes to stderr_file, truncated first. argv[0] must be a path, because
  // posix_spawn does no PATH search.
  JsPeer(const std::vector<std::string>& argv, const fs::path& stderr_file) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // These closes run in the child after the dup2 actions, so the child keeps only descriptors 0
    // to 2. If it kept in[1] open, it would never see end of input on its own stdin.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed its copy of out[1], so the reader gets end of file once the child
    // exits.
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  // Closing stdin first lets the peer see end of input before SIGTERM. The child is reaped before
  // join, because the reader only returns at end of file on the pipe.
  ~JsPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    reader_.join();
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(::write(stdin_, l.data(), l.size()), ssize_t(l.size()));
  }
  // Take this count before send(). Passing it as from to wait_for then matches only lines printed
  // after that point.
  size_t seen() {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  // The first line from index from on that matches, waiting at most 30 s.
  std::optional<base::json> wait_for(size_t from, const std::function<bool(const base::json&)>& pred) {
    std::unique_lock lk(mu_);
    std::optional<base::json> found;
    // The predicate is rechecked on every notify and rescans from the index from. It returns
    // nullopt if the child ends or 30 s pass with no match.
    cv_.wait_for(lk, std::chrono::seconds(30), [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (pred(lines_[i])) {
          found = lines_[i];
          return true;
        }
      return ended_;
    });
    return found;
  }

 private:
  // Splits the byte stream at each newline. A final piece with no newline is never kept.
  void read_lines(int fd) {
    std::string buf;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
      buf.append(chunk, size_t(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        auto j = base::parse_json(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        std::lock_guard lk(mu_);
        // A line that fails to parse is stored as the JSON string "unreadable", so line indices
        // still match the order of output.
        lines_.push_back(j.ok() ? *j : base::json("unreadable"));
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;  // guards lines_, ended_
  std::condition_variable cv_;
  std::deque<base::json> lines_;
  bool ended_ = false;
};

}  // namespace tarnel::app::test
