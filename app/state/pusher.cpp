#include "app/state/pusher.h"

namespace tarnel::app {

using base::json;
using namespace std::chrono_literals;

namespace {

std::string transfer_key(const TransferProgress& p) {
  std::string k = p.peer.to_string();
  k += '\0';
  k += p.dir;
  k += '\0';
  k += p.name;
  return k;
}

}  // namespace

StatePusher::StatePusher(PusherOptions o)
    : src_(std::move(o.sources)),
      timers_(std::move(o.timers)),
      inline_ticks_(o.inline_ticks),
      tray_status_(std::move(o.tray_status)) {}

StatePusher::~StatePusher() { close(); }

void StatePusher::set_window(std::shared_ptr<platform::Window> w) {
  std::lock_guard lk(mu_);
  window_ = std::move(w);
}

std::shared_ptr<platform::Window> StatePusher::window() const {
  std::lock_guard lk(mu_);
  return window_;
}

uint64_t StatePusher::state_pushes_run() const {
  std::lock_guard lk(mu_);
  return state_pushes_run_;
}

void StatePusher::eval_js(std::string script) {
  if (auto w = window()) w->eval(std::move(script));
}

void StatePusher::push_state() {
  auto w = window();
  if (!w) {
    // No page to tell; the tray still follows the state.
    refresh_tray(snapshot(src_));
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (state_waiting_) return;  // the waiting task will build the newest state
    state_waiting_ = true;
  }
  std::weak_ptr<StatePusher> weak = weak_from_this();
  w->dispatch([weak] {
    if (auto self = weak.lock()) self->run_state_push();
  });
}

void StatePusher::run_state_push() {
  {
    std::lock_guard lk(mu_);
    state_waiting_ = false;  // from here on a change needs a push of its own
  }
  auto built = scripts_.build(src_);
  if (!built) return;  // dropped: no script, no tray refresh
  eval_js(std::move(built->script));
  {
    std::lock_guard lk(mu_);
    ++state_pushes_run_;
  }
  refresh_tray({{"status", std::move(built->status)}, {"activity", std::move(built->activity)}});
}

void StatePusher::set_tray(const std::string& tone, const std::string& tip) {
  if (tray_status_) {
    tray_status_(tone, tip);
    return;
  }
  if (!src_.platform) return;
  auto& tray = src_.platform->tray();
  if (auto w = window()) {
    w->dispatch([&tray, tip] { tray.set_tooltip(tip); });
  } else {
    tray.set_tooltip(tip);
  }
}

void StatePusher::refresh_tray(const json& state) {
  const json status = state.value("status", json::object());
  const std::string tip = tray_tooltip(status, state.value("activity", json::object()));
  if (tray_status_) {
    tray_status_(status.value("tone", ""), tip);
    return;
  }
  if (!src_.platform) return;
  // On the window thread already when a push's task runs there; a push with
  // no window comes before the window (or after it) on the main thread.
  src_.platform->tray().set_tooltip(tip);
}

void StatePusher::on_transfer_progress(const TransferProgress& p) {
  auto w = window();
  if (!w) return;
  const std::string key = transfer_key(p);
  {
    std::lock_guard lk(mu_);
    auto it = transfers_waiting_.find(key);
    if (it != transfers_waiting_.end()) {
      auto& q = it->second;
      if (q.back().done) q.push_back(p);  // a last event is never replaced
      else q.back() = p;
      return;
    }
    transfers_waiting_.emplace(key, std::vector<TransferProgress>{p});
  }
  std::weak_ptr<StatePusher> weak = weak_from_this();
  w->dispatch([weak, key] {
    if (auto self = weak.lock()) self->run_transfers(key);
  });
}

void StatePusher::run_transfers(const std::string& key) {
  std::vector<TransferProgress> events;
  {
    std::lock_guard lk(mu_);
    auto it = transfers_waiting_.find(key);
    if (it == transfers_waiting_.end()) return;
    events = std::move(it->second);
    transfers_waiting_.erase(it);
  }
  for (const auto& p : events)
    if (auto script = transfer_script(transfer_json(p))) eval_js(std::move(*script));
  // Outgoing items are marked in the Junk Yard here once it exists.
}

// ---- the live loop

void StatePusher::tick() {
  // 1. The tray, whether the window is shown or not.
  const std::vector<PairedDevice> devices = paired_devices(src_);
  const BandwidthFigures bw = src_.node->bandwidth();
  const json activity = {{"rateIn", bw.rate_in}, {"rateOut", bw.rate_out}};
  const json status = live_status(src_, devices);
  set_tray(status.value("tone", ""), tray_tooltip(status, activity));

  // 2. Nothing more while the window is hidden.
  auto w = window();
  if (w && !w->is_visible()) return;

  // 3.-5. The live object, the samples and the save, the page.
  const json live = live_object(src_, devices, bw);
  if (src_.activity) {
    src_.activity->sample_throughput(devices, bw.rate_in, bw.rate_out);
    (void)src_.activity->persist();
  }
  if (auto script = live_script(live)) eval_js(std::move(*script));
}

void StatePusher::start_live_loop() {
  {
    std::lock_guard lk(loop_mu_);
    if (running_ || closed_) return;
    running_ = true;
    if (!inline_ticks_) thread_ = std::thread([this] { loop(); });
  }
  arm();
}

void StatePusher::arm() {
  std::lock_guard lk(loop_mu_);
  if (closed_) return;
  std::weak_ptr<StatePusher> weak = weak_from_this();
  timer_ = timers_->after(1s, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->inline_ticks_) {
      if (self->src_.model && self->src_.model->really_quit()) return;
      self->tick();
      self->arm();
      return;
    }
    std::lock_guard lk(self->loop_mu_);
    self->due_ = true;
    self->loop_cv_.notify_all();
  });
}

void StatePusher::loop() {
  for (;;) {
    {
      std::unique_lock lk(loop_mu_);
      loop_cv_.wait(lk, [&] { return due_ || closed_; });
      if (closed_) return;
      due_ = false;
    }
    if (src_.model && src_.model->really_quit()) return;
    tick();
    arm();
  }
}

void StatePusher::close() {
  std::thread t;
  {
    std::lock_guard lk(loop_mu_);
    closed_ = true;
    if (timer_) timers_->cancel(timer_);
    timer_ = 0;
    loop_cv_.notify_all();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

}  // namespace tarnel::app
