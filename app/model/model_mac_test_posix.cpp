// The model against a js-libp2p "Mac" (tests/interop/js/mac.mjs beat) paired
// with its node on loopback: a pause and a resume told in the next heartbeat,
// a disconnect that holds, the totals saved, and forgetting the device.
// Runs where the interop peers are installed (TARNEL_TEST_NODE: Node.js,
// TARNEL_TEST_INTEROP: tests/interop); skipped elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>

#include "app/model/model.h"
#include "app/model/test_jq.h"
#include "app/model/test_model.h"
#include "base/jsonx.h"
#include "core/trust/store.h"

extern char** environ;

namespace tarnel::app {
namespace {

using test::jq;
using test::Rig;
namespace fs = std::filesystem;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A child printing one JSON object a line; its first line is its ready line.
class JsPeer {
 public:
  JsPeer(const std::vector<std::string>& argv, const fs::path& stderr_file) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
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
  size_t seen() {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  // The first line from index from on that matches, waiting at most 30 s.
  std::optional<base::json> wait_for(size_t from, const std::function<bool(const base::json&)>& pred) {
    std::unique_lock lk(mu_);
    std::optional<base::json> found;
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

TEST(ModelMac, PauseDisconnectAndForget) {
  const std::string node_js = env_or_empty("TARNEL_TEST_NODE"), interop = env_or_empty("TARNEL_TEST_INTEROP");
  if (node_js.empty() || interop.empty()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  if (!test::have_jq()) GTEST_SKIP() << "needs jq";
  auto scratch = *os::make_temp_dir("model-mac-");
  const fs::path key = scratch / "mac.key";
  auto made = base::parse_json(test::run_command("'" + node_js + "' '" + interop + "/js/peer.mjs' keygen '" + key.string() + "'"));
  ASSERT_TRUE(made.ok());
  const std::string mac = made->value("peerId", "");
  ASSERT_FALSE(mac.empty());

  AppState loaded;
  loaded.bytes_in = 100;
  loaded.clip_peers = {mac};
  test::RigSetup setup;
  setup.loaded = loaded;
  setup.pinned = {mac};
  Rig r(setup);
  const auto mac_id = *p2p::PeerId::parse(mac);
  const std::string addr = r.node->addr_info().addrs.at(0).to_string() + "/p2p/" + r.node->peer_id().to_string();
  JsPeer m({node_js, interop + "/js/mac.mjs", "beat", addr, "--key", key.string()}, scratch / "mac.err");
  auto is = [](const char* event) { return [event](const base::json& j) { return j.value("event", "") == event; }; };
  ASSERT_TRUE(m.wait_for(0, [](const base::json& j) { return j.value("connected", false); }))
      << test::slurp(scratch / "mac.err");
  ASSERT_TRUE(test::eventually([&] { return r.node->is_connected(mac_id); }));
  ASSERT_TRUE(r.model->device_by_id(mac));
  EXPECT_TRUE(r.model->device_by_id(mac)->connected);

  // A pause and a resume reach the Mac in the heartbeat each starts.
  for (bool pause : {true, false}) {
    const size_t from = m.seen();
    r.model->toggle_pause();
    auto beat = m.wait_for(from, is("heartbeat"));
    ASSERT_TRUE(beat) << test::slurp(scratch / "mac.err");
    EXPECT_EQ((*beat)["heartbeat"]["paused"], pause);
    EXPECT_EQ(r.node->state().paused(), pause);
    EXPECT_EQ(jq(".paused", r.state_file()), pause ? "true" : "false");
  }
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.events, (std::vector<std::pair<std::string, std::string>>{
                            {"paused", "Paused sharing — data out stopped, link kept warm"},
                            {"resumed", "Resumed sharing"}}));
    EXPECT_EQ(r.pushes, 2);
  }

  // Disconnected, and it stays so: the Mac's own heartbeat can't get in.
  r.model->disconnect(mac);
  EXPECT_EQ(r.push_count(), 3);
  ASSERT_TRUE(test::eventually([&] { return !r.node->is_connected(mac_id); }));
  EXPECT_FALSE(r.model->device_by_id(mac)->connected);

  // This run's traffic on top of the earlier runs' totals.
  const auto bw = r.node->bandwidth();
  r.model->save_state();
  ASSERT_GT(bw.total_in, 0);
  if (r.node->bandwidth().total_in == bw.total_in) {
    EXPECT_EQ(jq(".bytesIn", r.state_file()), std::to_string(100 + bw.total_in));
  }

  size_t from = m.seen();
  m.send("send");
  auto reply = m.wait_for(from, is("reply"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->contains("error")) << reply->dump();
  EXPECT_FALSE(r.node->is_connected(mac_id));
  EXPECT_TRUE(r.node->trust().is_pinned(mac_id));

  // Forgotten: off "pinned.json", its clipboard switch gone, saved and pushed.
  ASSERT_TRUE(r.model->clip_peer_on(mac));
  r.model->forget(mac);
  EXPECT_EQ(r.push_count(), 4);
  EXPECT_FALSE(r.model->device_by_id(mac));
  EXPECT_EQ(jq("tostring | contains(\"" + mac + "\")", r.dir / "pinned.json"), "false");
  EXPECT_TRUE(r.model->clip_peers().empty());
  EXPECT_EQ(jq(".clipPeers", r.state_file()), "null");
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace
}  // namespace tarnel::app
