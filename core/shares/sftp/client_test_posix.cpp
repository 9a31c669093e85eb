// The client against a server no one here wrote: OpenSSH's sftp-server over
// a pair of pipes (skipped where it is not installed).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/statefile.h"
#include "core/shares/sftp/client.h"
#include "core/shares/sftp/server.h"
#include "os/os.h"

extern char** environ;

namespace tarnel::sftp {
namespace {

namespace fs = std::filesystem;
constexpr const char* kServer = "/usr/lib/openssh/sftp-server";

// The file's bytes as text ("" when it can't be read).
std::string text_of(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? base::to_string(*b) : "";
}

TEST(SftpClientOpenssh, MovesFilesWithOpensshsServer) {
  if (::access(kServer, X_OK) != 0) GTEST_SKIP() << kServer << " is not installed";
  auto tmp = os::make_temp_dir("sftpopenssh-");
  ASSERT_TRUE(tmp.ok()) << tmp.error().message();
  const fs::path dir = *tmp;
  int to[2], from[2];
  ASSERT_EQ(::pipe(to), 0);
  ASSERT_EQ(::pipe(from), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  for (int fd : {to[0], to[1], from[0], from[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  char* argv[] = {const_cast<char*>(kServer), const_cast<char*>("-e"), const_cast<char*>("-l"),
                  const_cast<char*>("QUIET"), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, kServer, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(to[0]);
  ::close(from[1]);
  {
    Client c(std::make_unique<FdStream>(from[0], to[1]));  // closing it ends the server's input
    ASSERT_FALSE(c.start());
    EXPECT_GT(c.max_read(), 32u * 1024) << "the server's limits were read";
    EXPECT_GT(c.max_write(), 32u * 1024);
    std::mt19937 g(3);
    for (size_t size : {size_t{0}, size_t{1}, size_t{3} * c.max_read() + 5}) {
      SCOPED_TRACE(size);
      std::string data(size, '\0');
      for (auto& ch : data) ch = static_cast<char>(g());
      std::ofstream(dir / "remote.bin", std::ios::binary) << data;
      auto got = c.download((dir / "remote.bin").string(), dir / "down.bin");
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, size);
      EXPECT_TRUE(text_of(dir / "down.bin") == data);
      auto sent = c.upload(dir / "down.bin", (dir / "up.bin").string());
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(*sent, size);
      EXPECT_TRUE(text_of(dir / "up.bin") == data);
    }
    auto missing = c.download((dir / "missing").string(), dir / "m.bin");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is(missing.error(), errStatus)) << missing.error().message();
    EXPECT_FALSE(fs::exists(dir / "m.bin"));
    auto nowhere = c.upload(dir / "down.bin", (dir / "no" / "f").string());
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(is(nowhere.error(), errStatus)) << nowhere.error().message();
  }
  ::close(from[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st)) << st;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnel::sftp
