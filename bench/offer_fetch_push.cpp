// The state's pushes while a large offer is fetched: this PC's node offers a
// file (1 GiB by default, sparse in a temporary folder) and a second node on
// loopback, paired with it, fetches it. The serving node's transfer events go
// through the program's hook (the Junk Yard's send mark, then the pusher) to a
// window whose thread runs each dispatched task in turn, as the web view's
// does.
//
// Prints one JSON line: the bytes and the fetch's time and rate, the progress
// events, the state pushes that ran (and the transfer scripts), the window
// thread's tasks and busy time, and the most state pushes that were ever
// waiting for the window thread at once, over the goal of one as a ratio (at
// most 1 meets it).
//   bench_offer_fetch_push [BYTES]    (EVAL_US: time each script takes in the page, default 0)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/activity/activity.h"
#include "app/junk/junk.h"
#include "app/model/model.h"
#include "app/platform/fake/backend.h"
#include "app/state/pusher.h"
#include "base/context.h"
#include "bench/loopback.h"
#include "core/node/node.h"
#include "core/offers/offers.h"
#include "os/os.h"

using namespace tarnel;
using namespace tarnel::app;
using tarnel::bench::loopback_options;
using Clock = std::chrono::steady_clock;

namespace {

// A window thread: dispatched tasks run one after the other on a thread of
// its own; each task's enqueue and start times and whether it ran a state
// script are kept.
class BenchWindow final : public platform::Window {
 public:
  explicit BenchWindow(std::chrono::microseconds eval_cost) : eval_cost_(eval_cost) {
    thread_ = std::thread([this] { loop(); });
  }
  ~BenchWindow() override { destroy(); }

  struct Task {
    Clock::time_point queued, started, ended;
    bool state = false;  // it ran a state script
    int scripts = 0;
  };

  base::Error bind(const std::string&, platform::PageFunction) override { return {}; }
  void eval(std::string script) override {
    const bool state = script.starts_with("window.qxOnState");
    if (eval_cost_.count() > 0) {
      const auto until = Clock::now() + eval_cost_;
      while (Clock::now() < until) {
      }
    }
    if (current_) {
      current_->scripts++;
      current_->state = current_->state || state;
    }
  }
  void dispatch(std::function<void()> task) override {
    std::lock_guard lk(mu_);
    queue_.push_back({std::move(task), tasks_.size()});
    tasks_.push_back(Task{Clock::now(), {}, {}, false, 0});
    cv_.notify_all();
  }
  void set_html(std::string) override {}
  void show() override {}
  void hide() override {}
  void restore() override {}
  bool is_visible() const override { return true; }
  void set_on_close(std::function<void()>) override {}
  void run() override {}
  void end_loop() override {}
  uintptr_t native_handle() const override { return 0; }
  void destroy() override {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

  // Waits until nothing is queued or running.
  void drain() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queue_.empty() && !running_; });
  }
  std::vector<Task> tasks() {
    std::lock_guard lk(mu_);
    return tasks_;
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [fn, index] = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      Task t = tasks_[index];
      lk.unlock();
      t.started = Clock::now();
      current_ = &t;
      fn();
      current_ = nullptr;
      t.ended = Clock::now();
      lk.lock();
      tasks_[index] = t;
      running_ = false;
      cv_.notify_all();
    }
  }

  const std::chrono::microseconds eval_cost_;
  std::mutex mu_;  // guards queue_, tasks_, running_, stop_
  std::condition_variable cv_;
  std::deque<std::pair<std::function<void()>, size_t>> queue_;
  std::vector<Task> tasks_;
  bool running_ = false, stop_ = false;
  Task* current_ = nullptr;  // the window thread's own
  std::thread thread_;
};

// The most state tasks queued and not yet started at any one time.
size_t most_state_pushes_waiting(const std::vector<BenchWindow::Task>& tasks) {
  std::vector<std::pair<Clock::time_point, int>> edges;
  for (const auto& t : tasks)
    if (t.state) {
      edges.push_back({t.queued, +1});
      edges.push_back({t.started, -1});
    }
  // A start before a queue at the same instant: the one started is no longer waiting.
  std::sort(edges.begin(), edges.end());
  int now = 0, most = 0;
  for (const auto& [when, d] : edges) most = std::max(most, now += d);
  return static_cast<size_t>(most);
}

int fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size = argc > 1 ? std::atoll(argv[1]) : int64_t{1} << 30;
  const auto eval_cost = std::chrono::microseconds(std::getenv("EVAL_US") ? std::atoll(std::getenv("EVAL_US")) : 0);
  const auto dir = *os::make_temp_dir("bench-offer-push-");
  const auto a_dir = dir / "pc", b_dir = dir / "other", src = dir / "src";
  for (const auto& d : {a_dir, b_dir, src}) std::filesystem::create_directories(d);
  // A sparse file: the disk holds none of it.
  const auto file = src / "big.bin";
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) return fail("file", "can't make it");
    ::close(fd);
  }

  auto a = new_node_with_options(a_dir, true, loopback_options("Bench PC"));
  if (!a) return fail("node", a.error().message());
  auto b = new_node_with_options(b_dir, true, loopback_options("Bench Mac"));
  if (!b) return fail("node", b.error().message());
  Node& pc = **a;
  Node& other = **b;
  pc.trust().pin(other.peer_id(), "Bench Mac");
  other.trust().pin(pc.peer_id(), "Bench PC");
  {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(10));
    if (auto err = other.dial(ctx, pc.peer_id(), pc.addr_info().addrs)) return fail("dial", err.message());
    cancel();
  }

  // This PC's side as the program wires it: the model, the history, the Junk
  // Yard with a file scrap copied here, the pusher and its window.
  platform::FakePlatform platform;
  ModelOptions mo;
  mo.node = *a;
  mo.platform = &platform;
  mo.state_dir = a_dir;
  Model model(std::move(mo));
  ActivityOptions ao;
  ao.state_dir = a_dir;
  Activity activity(std::move(ao));
  auto junk = JunkStore::open(JunkOptions{a_dir, {}, base::system_clock(), std::make_shared<base::SystemTimers>()});
  (void)junk->add_files(std::string(kThisPC), src, {"big.bin"}, 24);
  PusherOptions po;
  po.sources.model = &model;
  po.sources.node = *a;
  po.sources.activity = &activity;
  po.sources.junk = junk.get();
  po.sources.platform = &platform;
  po.timers = std::make_shared<base::SystemTimers>();
  auto pusher = std::make_shared<StatePusher>(std::move(po));
  auto window = std::make_shared<BenchWindow>(eval_cost);
  pusher->set_window(window);
  std::weak_ptr<StatePusher> weak = pusher;
  junk->set_on_change([weak] {
    if (auto p = weak.lock()) p->push_state();
  });
  model.set_push_state([weak] {
    if (auto p = weak.lock()) p->push_state();
  });
  std::atomic<int64_t> events{0}, send_events{0};
  pc.transfers().set_on_transfer_progress([&, weak](const TransferProgress& tp) {
    ++events;
    if (tp.dir == kDirSend) {
      ++send_events;
      junk->set_send_xfer(!tp.done ? "sending" : tp.ok ? "sent" : "failed");
    }
    if (auto p = weak.lock()) p->on_transfer_progress(tp);
  });

  auto offer = pc.offers().offer_file(file);
  if (!offer) return fail("offer", offer.error().message());
  const auto t0 = Clock::now();
  base::Result<std::filesystem::path> got = base::Error::make("not run");
  {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::minutes(10));
    got = other.offers().fetch_file(ctx, pc.peer_id().to_string(), offer->id, offer->name, false, dir / "dest");
    cancel();
  }
  const auto t1 = Clock::now();
  if (!got) return fail("fetch", got.error().message());
  window->drain();
  const auto tasks = window->tasks();
  double busy_ms = 0;
  int64_t scripts = 0;
  for (const auto& t : tasks) {
    busy_ms += std::chrono::duration<double, std::milli>(t.ended - t.started).count();
    scripts += t.scripts;
  }
  const double fetch_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  const size_t waiting = most_state_pushes_waiting(tasks);
  const uint64_t state_pushes = pusher->state_pushes_run();
  std::printf(
      "{\"bytes\":%lld,\"fetch_ms\":%.1f,\"mb_per_s\":%.1f,\"progress_events\":%lld,\"send_events\":%lld,"
      "\"state_pushes_run\":%llu,\"transfer_scripts_run\":%lld,\"window_tasks\":%zu,\"window_busy_ms\":%.3f,"
      "\"window_busy_share\":%.5f,\"eval_us\":%lld,\"most_state_pushes_waiting\":%zu,\"goal\":1,"
      "\"waiting_over_goal\":%.3f}\n",
      static_cast<long long>(size), fetch_ms, double(size) / 1e6 / (fetch_ms / 1000), static_cast<long long>(events.load()),
      static_cast<long long>(send_events.load()), static_cast<unsigned long long>(state_pushes),
      static_cast<long long>(scripts - int64_t(state_pushes)), tasks.size(), busy_ms, busy_ms / fetch_ms,
      static_cast<long long>(eval_cost.count()), waiting, double(waiting) / 1.0);

  pc.transfers().set_on_transfer_progress({});
  pusher->close();
  pusher->set_window(nullptr);
  window->destroy();
  junk->close();
  model.close();
  (void)other.close();
  (void)pc.close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
