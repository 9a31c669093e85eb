// Tests of the os/ module's POSIX parts.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"

namespace {

// What reaches the process's standard error, in a file for the test's time.
class StderrToFile {
 public:
  StderrToFile() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    char name[] = "/tmp/os-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    ::dup2(fd_, 2);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
  }
  std::string text() const {
    std::fflush(stderr);
    std::string s;
    char buf[256];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return s;
      s.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int saved_ = -1, fd_ = -1;
};

// Libraries print their complaints themselves (miniupnpc's perror("sendto")
// on a machine without a route); programs started meanwhile write to the same
// place: all of it goes to the capture's lines, none of it to standard error.
TEST(Os, StderrCaptureTakesWhatLibrariesAndChildrenPrint) {
  StderrToFile real;
  std::mutex mu;
  std::vector<std::string> lines;
  {
    auto cap = os::StderrCapture::start([&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
    ASSERT_TRUE(cap.ok()) << cap.error().message();
    std::thread([] {
      errno = ENETUNREACH;
      std::perror("sendto");
    }).join();
    std::fputs("\n  \n", stderr);
    ASSERT_EQ(std::system("echo 'from a child' >&2"), 0);
    std::string longer(5000, 'x');
    std::fprintf(stderr, "%s\n", longer.c_str());
    std::fputs("no end of line", stderr);
  }
  std::fputs("after\n", stderr);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "sendto: Network is unreachable");
  EXPECT_EQ(lines[1], "from a child");
  EXPECT_EQ(lines.back(), "no end of line");
  // The long line in parts of at most 4 KiB.
  std::string joined;
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 4096u);
    joined += lines[i];
  }
  EXPECT_EQ(joined, std::string(5000, 'x'));
  EXPECT_EQ(real.text(), "after\n") << "only what came after the capture reaches standard error";
}

}  // namespace
