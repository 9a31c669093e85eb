// The application model: the program's one record of what the user set up —
// the shared folders, the connecting code, the per-device clipboard switches,
// the settings, the saved state — and the operations on them that the page and
// the tray menu call: folders, a new code, pausing, disconnecting and
// forgetting a device, applying settings, and the automatic disconnect a while
// after a device connected.
//
// Threads: the operations run on the window thread; save_state, the
// automatic disconnect and the accessors may run on any thread. Nothing here
// holds a lock while it calls the node, a dialog, a hook or the file system,
// except the save lock and the automatic disconnect's turn (see below), which
// nothing but their own function takes.
//
// The hooks that later parts of the program fill in (the push of the page's
// state, the activity log, the hotkey) are called with no lock held and may be
// empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/model/state_file.h"
#include "app/platform/platform.h"
#include "base/clock.h"
#include "base/task.h"
#include "base/timers.h"
#include "core/node/node.h"

namespace tarnel::app {

// A shared folder as the model holds it; the id is fresh each run, never saved.
struct Folder {
  std::string id, name, path;  // path: UTF-8
  bool rw = false;
  bool operator==(const Folder&) const = default;
};

// The update banner, the window state's "update": a newer version known from
// this program's own check ("self") or from a notice of the Mac ("mac"), and
// whether it can be installed from here (url is then the file's).
struct UpdateBanner {
  bool available = false;
  std::string latest, notes, url, source;
  bool can_install = false;
  bool operator==(const UpdateBanner&) const = default;
};

struct ModelOptions {
  std::shared_ptr<Node> node;
  platform::Platform* platform = nullptr;
  std::shared_ptr<base::Timers> timers;  // the program's timer service (FakeTimers in tests);
                                         // none: timers of the model's own
  std::shared_ptr<base::Clock> clock;    // the node's clock
  std::filesystem::path state_dir;
  // The state as loaded: the folders are rebuilt from it (names trimmed and
  // made unique, fresh ids), and so are the clipboard switches, the settings,
  // the code and the traffic totals of earlier runs.
  AppState loaded;
  // Makes a new connecting code; empty: the node's pairing().rotate_code.
  std::function<base::Result<std::string>()> rotate_code;
  // The paired devices; empty: the node's list_paired (tests script it).
  std::function<std::vector<PairedDevice>()> list_paired;
};

// The period of the automatic disconnect is capped at this many minutes (a
// hundred years): a larger setting is kept as given but arms no sooner.
inline constexpr int64_t kMaxKeepConnectedMin = int64_t{100} * 366 * 24 * 60;

class Model {
 public:
  explicit Model(ModelOptions options);
  ~Model();  // close()
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Cancels the automatic disconnect and waits for one that is running; after
  // it no timer fires. Idempotent.
  void close();

  void set_push_state(std::function<void()> fn);
  void set_log_transfer(std::function<void(std::string kind, std::string text)> fn);
  void set_register_hotkey(std::function<void()> fn);
  // Where notify's balloons go (the tray room's, which also clears a pending
  // balloon action); none: the tray's balloon as it is.
  void set_notify(std::function<void(const std::string& title, const std::string& text)> fn);
  // The main window: it owns the dialogs and the folder picker (may be null).
  void set_window(platform::Window* w);
  platform::Window* window() const;

  // The connecting code, as the core returned it.
  std::string code() const;
  void set_code(std::string code);
  AppSettings settings() const;
  std::vector<Folder> folders() const;
  std::vector<SharedFolder> shares_from_model() const;
  std::map<std::string, bool> clip_peers() const;
  // The clipboard switch of a device (by its id's text); a missing one is off,
  // and turning one off removes it.
  bool clip_peer_on(const std::string& id) const;
  void set_clip_peer(const std::string& id, bool on);
  // The state as last saved (or loaded).
  AppState state() const;

  // Writes "win-state.json" from the model and the node. Saves from several
  // threads at once are written one after the other; one whose state is older
  // than what is already on disk is dropped. A failed write is not reported
  // (the previous file stays; the next save tries again).
  void save_state();

  bool really_quit() const;
  void set_really_quit(bool on);
  // The balloon "Still running in the tray" was shown in this run.
  bool tray_noted() const;
  void set_tray_noted(bool on);
  base::SysTime started_at() const { return started_at_; }

  // Folders. add_folder asks the picker; a cancel changes nothing and pushes
  // nothing (false). The others push the shares whatever they found.
  bool add_folder(bool rw);
  void remove_folder(const std::string& id);
  void set_folder_rw(const std::string& id, bool rw);
  // The shares to the node, then save_state, then push_state.
  void push_shares();
  // name, or the first free "name (2)", "name (3)", …, ignoring case.
  std::string unique_folder_name(const std::string& name) const;

  // A new connecting code: saved, pushed and told in a balloon; on failure an
  // error dialog with the core's text, and the old code stays (its error).
  base::Error rotate_code();
  // Pauses or resumes sharing, records it, tells the devices at once with a
  // round of heartbeats, saves and pushes.
  void toggle_pause();
  // The paired device whose id's text is exactly id.
  std::optional<PairedDevice> device_by_id(const std::string& id) const;
  // Unknown ids call nothing on the node; both push, forget also drops the
  // clipboard switch and saves.
  void disconnect(const std::string& id);
  void forget(const std::string& id);
  // Takes the settings as given, sets automatic detection, saves, registers
  // the hotkey again and restarts the automatic disconnect's period.
  void apply_settings(const AppSettings& s);

  // The automatic disconnect: keep_connected_min minutes after a paired device
  // connected (or after the settings were applied: forced), every connected
  // paired device is disconnected. Called on every connection change.
  void schedule_auto_disconnect(bool forced);
  void fire_auto_disconnect();
  // Unix seconds of the deadline; 0 when none is set.
  int64_t auto_deadline_unix() const;

  // The update banner, copied under the update lock.
  UpdateBanner update() const;
  // Stores the banner (from "self" or "mac") and pushes the state after the
  // lock is let go; except that an own check finding nothing keeps a Mac's
  // notice on show, and then nothing is pushed (false).
  bool set_update(const std::string& from, UpdateBanner banner);

  // The tray's balloon and the shell's opener.
  void notify(const std::string& title, const std::string& text);
  base::Error open_url(const std::string& url);

 private:
  std::vector<PairedDevice> paired() const;
  void push_state();
  void log_transfer(std::string kind, std::string text);
  void register_hotkey();
  std::string unique_folder_name_locked(const std::string& name) const;  // mu_ held
  void fire_timer(uint64_t gen);
  void disconnect_connected();

  const std::shared_ptr<Node> node_;
  platform::Platform* const platform_;
  const std::shared_ptr<base::Timers> timers_;
  const std::shared_ptr<base::Clock> clock_;
  const std::filesystem::path state_dir_;
  const std::function<base::Result<std::string>()> rotate_fn_;
  const std::function<std::vector<PairedDevice>()> list_fn_;
  const int64_t base_in_, base_out_;
  const base::SysTime started_at_;
  std::atomic<platform::Window*> window_{nullptr};
  std::atomic<bool> really_quit_{false}, tray_noted_{false};

  mutable std::mutex hooks_mu_;  // guards the four hooks (copied out before a call)
  std::function<void()> push_state_;
  std::function<void(std::string, std::string)> log_transfer_;
  std::function<void()> register_hotkey_;
  std::function<void(const std::string&, const std::string&)> notify_;

  mutable std::mutex mu_;  // the model lock: guards code_, folders_, clip_peers_, cfg_, state_, save_seq_
  std::string code_;
  std::vector<Folder> folders_;
  std::map<std::string, bool> clip_peers_;
  AppSettings cfg_;
  AppState state_;
  uint64_t save_seq_ = 0;

  // Held only while "win-state.json" is written, so that two saves never
  // write the temporary file at once; guards written_seq_. Nothing else is
  // taken under it.
  std::mutex save_mu_;
  uint64_t written_seq_ = 0;

  mutable std::mutex update_mu_;  // guards update_ alone
  UpdateBanner update_;

  // Held through one schedule_auto_disconnect, from the settings and the
  // device list to the timer; taken before every other lock (the node's, the
  // model lock, auto_mu_) and by nothing else.
  std::mutex auto_turn_mu_;
  mutable std::mutex auto_mu_;  // guards the fields below
  base::Timers::Id auto_timer_ = 0;
  uint64_t auto_gen_ = 0;          // the armed timer's number; a firing of an older one is stale
  bool auto_set_ = false;          // a deadline is set
  base::SysTime auto_deadline_{};  // as shown
  base::SteadyTime auto_due_{};    // as timed
  bool closed_ = false;

  // Runs the automatic disconnect off the timers' thread; closed by close().
  const std::shared_ptr<base::TaskGroup> tasks_ = std::make_shared<base::TaskGroup>();
};

}  // namespace tarnel::app
