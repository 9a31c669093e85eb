/*
 * Keeps the program's view of the node: the connecting code, the shared folders, the per-device
 * clipboard switches, the settings, the update banner and the saved state file. Most changing
 * calls follow one path: update the fields under mu_, hand the result to the node, save the state
 * file, then call the push-state hook so the page redraws. The hooks are set after construction
 * under hooks_mu_ and copied out before they are called. The automatic disconnect is a timer
 * guarded by auto_mu_ and armed one call at a time under auto_turn_mu_; its firings run on tasks_,
 * and close() cancels it and waits for a running firing.
 */
#include "app/model/model.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/model/names.h"
#include "core/discovery/rendezvous.h"
#include "core/link/heartbeat.h"
#include "core/pairing/service.h"
#include "core/shares/service.h"
#include "os/os.h"

namespace tarnel::app {

using namespace std::chrono_literals;

namespace {

constexpr const char* kDialogTitle = "QX Tarnel";

// ASCII case-insensitive, so "Docs" and "docs" count as the same name when names are made unique.
bool fold_equal(const std::string& a, const std::string& b) { return base::ascii_equal_fold(a, b); }

// Cuts any of chars from both ends; a string made only of chars gives an empty result, e.g. trim("
// a ", " ") is "a".
std::string trim(const std::string& s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// The folders of the file as the model shows them: names trimmed of white
// space and then of separators and colons, an empty one named after the
// path, each unique (core's rule), each with a fresh id.
std::vector<Folder> rebuild_folders(const std::vector<PersistedFolder>& saved) {
  std::vector<SharedFolder> shares;
  for (const auto& f : saved) {
    SharedFolder s;
    // White space first, then separators and colons: "  /Work:  " becomes "/Work:" and then
    // "Work"; a name of only "/" ends empty and takes the path's display name.
    s.name = trim(trim(f.name, " \t\n\r\v\f"), "/\\:");
    if (s.name.empty()) s.name = share_display_name(f.path);
    s.path = f.path;
    s.read_write = f.rw;
    shares.push_back(std::move(s));
  }
  std::vector<Folder> out;
  // normalize_shares keeps the names unique; the ids are new on each load, so they never match a
  // past run's.
  for (auto& s : normalize_shares(std::move(shares))) out.push_back(Folder{new_id(), s.name, s.path, s.read_write});
  return out;
}

// The period of keep_connected_min minutes (at most kMaxKeepConnectedMin), so
// that neither the deadline nor a timer's due time can overflow.
std::chrono::nanoseconds keep_period(int64_t minutes) {
  // Minutes above kMaxKeepConnectedMin are clamped before they become nanoseconds.
  return std::chrono::minutes(std::min(minutes, kMaxKeepConnectedMin));
}

}  // namespace

// Timers and the clock fall back to the system ones when the options leave them empty; base_in_
// and base_out_ hold the byte totals of earlier runs, which save_state adds to the node's
// counters.
Model::Model(ModelOptions o)
    : node_(std::move(o.node)),
      platform_(o.platform),
      timers_(o.timers ? std::move(o.timers) : std::make_shared<base::SystemTimers>()),
      clock_(o.clock ? std::move(o.clock) : base::system_clock()),
      state_dir_(std::move(o.state_dir)),
      rotate_fn_(std::move(o.rotate_code)),
      list_fn_(std::move(o.list_paired)),
      base_in_(o.loaded.bytes_in),
      base_out_(o.loaded.bytes_out),
      started_at_(clock_->now()) {
  code_ = o.loaded.code;
  folders_ = rebuild_folders(o.loaded.folders);
  // The file lists only the devices switched on, so each becomes true.
  for (const auto& p : o.loaded.clip_peers) clip_peers_[p] = true;
  cfg_ = o.loaded.settings;
  // Moved last because the lines above still read o.loaded.
  state_ = std::move(o.loaded);
}

Model::~Model() { close(); }

// closed_ is set under auto_mu_, so neither schedule_auto_disconnect nor fire_timer arms or fires
// once this has run.
void Model::close() {
  {
    std::lock_guard lk(auto_mu_);
    closed_ = true;
    if (auto_timer_) timers_->cancel(auto_timer_);
    auto_timer_ = 0;
    auto_set_ = false;
  }
  // A firing that already started finishes before this returns.
  tasks_->close();
}

// ---- hooks

void Model::set_push_state(std::function<void()> fn) {
  std::lock_guard lk(hooks_mu_);
  push_state_ = std::move(fn);
}

void Model::set_log_transfer(std::function<void(std::string, std::string)> fn) {
  std::lock_guard lk(hooks_mu_);
  log_transfer_ = std::move(fn);
}

void Model::set_register_hotkey(std::function<void()> fn) {
  std::lock_guard lk(hooks_mu_);
  register_hotkey_ = std::move(fn);
}

void Model::set_notify(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lk(hooks_mu_);
  notify_ = std::move(fn);
}

// The hook is copied under hooks_mu_ and called without it, so the hook may call back into the
// model or replace a hook without deadlock; an unset hook does nothing.
void Model::push_state() {
  std::function<void()> fn;
  {
    std::lock_guard lk(hooks_mu_);
    fn = push_state_;
  }
  if (fn) fn();
}

void Model::log_transfer(std::string kind, std::string text) {
  std::function<void(std::string, std::string)> fn;
  {
    std::lock_guard lk(hooks_mu_);
    fn = log_transfer_;
  }
  if (fn) fn(std::move(kind), std::move(text));
}

void Model::register_hotkey() {
  std::function<void()> fn;
  {
    std::lock_guard lk(hooks_mu_);
    fn = register_hotkey_;
  }
  if (fn) fn();
}

void Model::set_window(platform::Window* w) { window_ = w; }
platform::Window* Model::window() const { return window_; }

// ---- plain state

std::string Model::code() const {
  std::lock_guard lk(mu_);
  return code_;
}

void Model::set_code(std::string code) {
  std::lock_guard lk(mu_);
  code_ = std::move(code);
}

AppSettings Model::settings() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

std::vector<Folder> Model::folders() const {
  std::lock_guard lk(mu_);
  return folders_;
}

std::vector<SharedFolder> Model::shares_from_model() const {
  std::lock_guard lk(mu_);
  std::vector<SharedFolder> out;
  for (const auto& f : folders_) {
    SharedFolder s;
    s.name = f.name;
    s.path = f.path;
    s.read_write = f.rw;
    out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, bool> Model::clip_peers() const {
  std::lock_guard lk(mu_);
  return clip_peers_;
}

// An id not in the map reads as off.
bool Model::clip_peer_on(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = clip_peers_.find(id);
  return it != clip_peers_.end() && it->second;
}

void Model::set_clip_peer(const std::string& id, bool on) {
  std::lock_guard lk(mu_);
  // Off removes the entry instead of storing false, so the map only holds devices that are on.
  if (on) clip_peers_[id] = true;
  else clip_peers_.erase(id);
}

AppState Model::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

bool Model::really_quit() const { return really_quit_; }
void Model::set_really_quit(bool on) { really_quit_ = on; }
bool Model::tray_noted() const { return tray_noted_; }
void Model::set_tray_noted(bool on) { tray_noted_ = on; }

// ---- saving

void Model::save_state() {
  // The node's facts first, so that no lock of the node is taken under ours.
  const bool paused = node_->state().paused();
  const bool clip_paused = node_->state().clipboard_paused();
  const auto bw = node_->bandwidth();
  AppState snap;
  uint64_t seq;
  {
    std::lock_guard lk(mu_);
    snap = state_;
    snap.code = code_;
    snap.paused = paused;
    snap.folders.clear();
    for (const auto& f : folders_) snap.folders.push_back(PersistedFolder{f.name, f.path, f.rw});
    snap.clip_peers.clear();
    for (const auto& [id, on] : clip_peers_)
      if (on) snap.clip_peers.push_back(id);
    snap.settings = cfg_;
    snap.clip_paused = clip_paused;
    snap.bytes_in = bw.total_in + base_in_;
    snap.bytes_out = bw.total_out + base_out_;
    snap.version = 1;
    state_ = snap;
    // Each snapshot gets a sequence number under mu_, in the order the states were taken.
    seq = ++save_seq_;
  }
  // One writer of the temporary file at a time: two at once would write
  // into the same file and could rename a torn one into place.
  std::lock_guard lk(save_mu_);
  if (seq <= written_seq_) return;  // a newer state is already on disk
  // written_seq_ moves only when the save reports no error, so an older snapshot arriving after a
  // failed newer write can still be written.
  if (!snap.save(state_path(state_dir_))) written_seq_ = seq;
}

// ---- folders

std::string Model::unique_folder_name_locked(const std::string& name) const {
  // Case-insensitive test; when "Docs" is taken this tries "Docs (2)", then "Docs (3)", and
  // returns the first free one.
  auto taken = [&](const std::string& n) {
    return std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) { return fold_equal(f.name, n); });
  };
  if (!taken(name)) return name;
  for (int k = 2;; ++k) {
    std::string c = fmt::format("{} ({})", name, k);
    if (!taken(c)) return c;
  }
}

std::string Model::unique_folder_name(const std::string& name) const {
  std::lock_guard lk(mu_);
  return unique_folder_name_locked(name);
}

bool Model::add_folder(bool rw) {
  auto picked = platform_->dialogs().pick_folder(window(), "Choose a folder to share");
  // A cancelled or empty choice changes nothing and returns false.
  if (!picked || picked->empty()) return false;
  const std::string path = os::utf8_of(*picked);
  {
    std::lock_guard lk(mu_);
    folders_.push_back(Folder{new_id(), unique_folder_name_locked(share_display_name(path)), path, rw});
  }
  push_shares();
  return true;
}

void Model::remove_folder(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    std::erase_if(folders_, [&](const Folder& f) { return f.id == id; });
  }
  push_shares();
}

void Model::set_folder_rw(const std::string& id, bool rw) {
  {
    std::lock_guard lk(mu_);
    for (auto& f : folders_)
      if (f.id == id) f.rw = rw;
  }
  push_shares();
}

void Model::push_shares() {
  // Node first, then the file, then the page, so the saved and shown state match what the node
  // shares.
  node_->shares().set_shares(shares_from_model());
  save_state();
  push_state();
}

// ---- code, pause, devices

base::Error Model::rotate_code() {
  // The rotate_code seam when given, else the node's pairing; on failure the user sees a dialog
  // and the old code stays.
  auto r = rotate_fn_ ? rotate_fn_() : node_->pairing().rotate_code();
  if (!r) {
    platform_->dialogs().error(window(), kDialogTitle, "Couldn't make a new code", r.error().message());
    return r.error();
  }
  set_code(std::move(*r));
  save_state();
  push_state();
  // Goes to the notify hook, or to a tray balloon when none is set.
  notify("New connecting code", "Your new code is on the Home screen. The old one no longer works.");
  return {};
}

void Model::toggle_pause() {
  auto& st = node_->state();
  if (st.paused()) {
    st.resume();
    log_transfer("resumed", "Resumed sharing");
  } else {
    st.pause();
    log_transfer("paused", "Paused sharing — data out stopped, link kept warm");
  }
  // The devices learn it at once; the round runs on tasks of its own.
  node_->heartbeat().send_heartbeats();
  save_state();
  push_state();
}

// The list_paired seam when given, else the node's own list.
std::vector<PairedDevice> Model::paired() const { return list_fn_ ? list_fn_() : node_->list_paired(); }

// Matches on the peer id's text form; nullopt when no paired device has that id.
std::optional<PairedDevice> Model::device_by_id(const std::string& id) const {
  for (auto& d : paired())
    if (d.id.to_string() == id) return d;
  return std::nullopt;
}

void Model::disconnect(const std::string& id) {
  // An unknown id disconnects nothing, but the state is still pushed.
  if (auto d = device_by_id(id)) (void)node_->disconnect(d->id);
  push_state();
}

void Model::forget(const std::string& id) {
  if (auto d = device_by_id(id)) (void)node_->unpair(d->id);
  {
    std::lock_guard lk(mu_);
    // The clipboard switch is dropped even when the id matches no paired device.
    clip_peers_.erase(id);
  }
  save_state();
  push_state();
}

void Model::apply_settings(const AppSettings& s) {
  {
    std::lock_guard lk(mu_);
    // After storing: auto-detect follows the inverse of auto_detect_off, the file is saved, the
    // hotkey hook re-registers, and the deadline is re-armed with forced set so a new period
    // counts from now.
    cfg_ = s;
  }
  node_->rendezvous().set_auto_detect(!s.auto_detect_off);
  save_state();
  register_hotkey();
  schedule_auto_disconnect(true);
}

// ---- the automatic disconnect

void Model::schedule_auto_disconnect(bool forced) {
  {
    // One call at a time from the settings and the device list to the timer:
    // a list read earlier never arms or clears the deadline after a later one.
    std::lock_guard turn(auto_turn_mu_);
    const int64_t minutes = settings().keep_connected_min;
    bool any = false;
    // Zero or negative minutes leave any false, which clears the deadline below.
    if (minutes > 0)
      for (const auto& d : paired()) any = any || d.connected;
    std::lock_guard lk(auto_mu_);
    if (closed_) return;
    if (auto_timer_) timers_->cancel(auto_timer_);
    auto_timer_ = 0;
    if (any) {
      // Only a forced call or an unset deadline starts a new one; a plain device-list refresh
      // keeps the earlier deadline instead of pushing it back. The wall-clock deadline is for
      // display, the steady one drives the timer.
      if (forced || !auto_set_) {
        const auto period = keep_period(minutes);
        auto_deadline_ = clock_->now() + std::chrono::duration_cast<base::SysTime::duration>(period);
        auto_due_ = clock_->steady_now() + std::chrono::duration_cast<base::SteadyTime::duration>(period);
        auto_set_ = true;
      }
      // At least one second: a due time already past re-arms the timer to fire after 1s.
      const auto left = std::max<std::chrono::nanoseconds>(auto_due_ - clock_->steady_now(), 1s);
      // The generation ties the firing to this arming, so fire_timer can tell a stale one.
      const uint64_t gen = ++auto_gen_;
      // The timers' thread only hands the firing on: disconnecting may block.
      auto_timer_ = timers_->after(left, [this, gen, tasks = tasks_] {
        tasks->spawn([this, gen](const base::Context&) { fire_timer(gen); });
      });
    } else {
      auto_set_ = false;
    }
  }
  // Pushed after both locks are released.
  push_state();
}

void Model::fire_timer(uint64_t gen) {
  {
    std::lock_guard lk(auto_mu_);
    // Cancelled or armed again after this timer fell due.
    if (closed_ || gen != auto_gen_ || auto_timer_ == 0) return;
    auto_timer_ = 0;
    auto_set_ = false;
  }
  disconnect_connected();
}

// Cancels any pending timer and clears the deadline, then disconnects at once without waiting for
// it.
void Model::fire_auto_disconnect() {
  {
    std::lock_guard lk(auto_mu_);
    if (auto_timer_) timers_->cancel(auto_timer_);
    auto_timer_ = 0;
    auto_set_ = false;
  }
  disconnect_connected();
}

void Model::disconnect_connected() {
  for (const auto& d : paired())
    if (d.connected) (void)node_->disconnect(d.id);
  push_state();
}

int64_t Model::auto_deadline_unix() const {
  std::lock_guard lk(auto_mu_);
  // Zero means no deadline; otherwise the wall-clock deadline in whole seconds since the epoch.
  if (!auto_set_) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(auto_deadline_.time_since_epoch()).count();
}

// ---- the shell

void Model::notify(const std::string& title, const std::string& text) {
  std::function<void(const std::string&, const std::string&)> fn;
  {
    std::lock_guard lk(hooks_mu_);
    fn = notify_;
  }
  if (fn) fn(title, text);
  else platform_->tray().balloon(title, text);
}

base::Error Model::open_url(const std::string& url) { return platform_->shell().open(url); }

UpdateBanner Model::update() const {
  std::lock_guard lk(update_mu_);
  return update_;
}

bool Model::set_update(const std::string& from, UpdateBanner banner) {
  {
    std::lock_guard lk(update_mu_);
    // A check of our own that finds nothing newer does not clear a banner the Mac reported: the
    // call returns false and pushes nothing, so the Mac's notice stays.
    if (from == "self" && !banner.available && update_.available && update_.source == "mac") return false;
    update_ = std::move(banner);
  }
  push_state();
  return true;
}

}  // namespace tarnel::app
