// The program's composition root: from the command line to the running window
// and back out again. App::start runs the start-up in order (the arguments,
// the single instance, the state folder, the saved state, the legal gate, the
// log, the node, the start-up lines, the model and the signal watcher, sharing
// under the saved code, the pauses and the clipboard's marks, the window, the
// node's callbacks, the tray (its icon, the window's events, the clipboard's
// listener, the hotkey), showing the window, the live loop and the clipboard's
// poll), run() runs the window's loop, and shutdown() takes it all down in
// order: the tray icon, the saved state and activity history, the live loop,
// the window, the node, the log. quit, restart_now and the signal watcher are the
// other ways out.
//
// Everything the program reaches comes in through AppOptions: the platform, the
// timers and clock, the real state folder, the node's options and three seams
// for what a real node can't be made to fail at (making the node, starting
// sharing, closing it), plus how the process ends at once. Production values
// are used only by the program (program.cpp).
//
// Threads: start, run and shutdown run on the main thread, which becomes the
// window thread; quit and restart_now on the window thread; the signal watcher
// on a thread of its own for each signal (so that a second signal is heard
// while the first one's work runs); the session's end on the window thread. A
// signal's work keeps the App from going (shutdown waits for it). The window pointer that the single instance's "show
// yourself" reads is guarded by mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/activity/activity.h"
#include "app/clip/capture.h"
#include "app/junk/junk.h"
#include "app/model/model.h"
#include "app/model/names.h"
#include "app/page/page.h"
#include "app/platform/platform.h"
#include "app/state/pusher.h"
#include "app/tray/tray.h"
#include "app/update/updater.h"
#include "base/task.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/timers.h"
#include "core/log/corrlog.h"
#include "core/node/node.h"
#include "os/os.h"

namespace tarnel::app {

inline constexpr const char* kAppTitle = "QX Tarnel";
inline constexpr const char* kProduct = "tarnel";

// The error dialogs' instructions, and the content of the window's.
inline constexpr const char* kStartFailed = "Couldn't start QX Tarnel";
inline constexpr const char* kSharingFailed = "Couldn't start sharing";
inline constexpr const char* kWindowFailed = "Couldn't open the window";
extern const char* const kRuntimeMessage;

// How long the signal watcher waits for the node to close.
inline constexpr std::chrono::milliseconds kSignalCloseWait{800};

using MakeNode = std::function<base::Result<std::shared_ptr<Node>>(const std::filesystem::path& state_dir,
                                                                   bool local_only, NodeOptions options)>;
using StartSharing =
    std::function<base::Result<std::string>(Node& node, std::vector<SharedFolder> shares, std::string code)>;
using CloseNode = std::function<base::Error(Node& node)>;

struct AppOptions {
  platform::Platform* platform = nullptr;
  std::shared_ptr<base::Timers> timers;   // none: a SystemTimers of the app's own
  std::shared_ptr<base::Clock> clock;     // none: the system clock
  std::filesystem::path real_state_dir;
  // The node's options; its clock and timers are the ones above when unset.
  NodeOptions node_options;
  // The seams; each empty one is the real operation (new_node_with_options,
  // Node::start_sharing_with_code, Node::close).
  MakeNode make_node;
  StartSharing start_sharing;
  CloseNode close_node;
  // Ends the process at once with a status (platform::exit_now when empty).
  // On the fakes a test records it; the caller then returns as if it had.
  std::function<void(int)> exit;
  // Installs the interrupt and terminate handler (platform::watch_signals when
  // empty).
  std::function<base::Error(std::function<void(int)>)> watch_signals;
  // Called with the agreement window once its page is set, before its loop
  // runs (tests drive the gate through it).
  std::function<void(platform::Window&)> on_legal_window;
  // Where the signed update information comes from (the program's: the
  // build settings'); none: no update checks, and the page's update
  // functions answer "not built yet".
  std::optional<update::UpdateOptions> update;
  // The program's own: what libraries print on standard error goes to the
  // log's debug lines once the log is open (tests in one process leave their
  // standard error alone).
  bool capture_stderr = false;
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();  // shutdown(), when start got that far and it hasn't run
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up; args are those after the program path. Nothing when the
  // window's loop is to run next; else the status the process ends with (a
  // second copy: 0 after exit(0); a failure shown in its dialog: 1).
  std::optional<int> start(const std::vector<std::string>& args);
  // The window's loop, until it is ended (quit).
  void run();
  // The shutdown after the loop; idempotent.
  void shutdown();

  // The user's orderly end: the state saved, the tray icon removed, the loop
  // ended (the shutdown then follows on the main thread).
  void quit();
  // Starts a fresh copy and ends this one at once; when the copy can't be
  // started it says so in the log, takes the single instance again and stays.
  void restart_now();
  // The page's demo switch: nothing when demo mode already is so; else (when
  // turning it off, after retiring the demo code and closing pairing) the
  // marker is written or deleted and the program restarts, or the error
  // dialog says why not and it stays.
  void set_demo_mode(bool on);
  // The signal watcher's work, and the session's end: saves, closes the node
  // for at most 800 ms on a thread of its own, ends the process with 0. Only
  // the first end acts: a call while a shutdown, a signal's or the session's
  // end is under way ends the process at once.
  void on_signal();

  // For the rooms and tests.
  const std::filesystem::path& state_dir() const { return state_dir_; }
  Model* model() const { return model_.get(); }
  Activity* activity() const { return activity_.get(); }
  const std::shared_ptr<JunkStore>& junk() const { return junk_; }
  const std::shared_ptr<StatePusher>& pusher() const { return pusher_; }
  const std::shared_ptr<Node>& node() const { return node_; }
  platform::Window* window() const;
  bool start_hidden() const { return start_hidden_; }
  // What start-up found on the clipboard, so that it is never sent: the text
  // as the last text sent, and the sequence number as the last one seen,
  // whatever the clipboard held. Read under clip_mu() (last_sequence when
  // no change is being handled).
  const ClipboardMarks& clipboard_marks() const { return marks_; }
  // Clipboard capture and sending, and the clipboard switches.
  ClipSharing* clip() const { return clip_.get(); }
  // The clipboard-handling lock.
  std::mutex& clip_mu() const { return clip_mu_; }
  Page* page() const { return page_.get(); }
  // The tray icon, the window's events, the hotkey and the balloons.
  TrayRoom* tray() const { return tray_.get(); }
  // The update check and install; null without AppOptions::update.
  update::Updater* updater() const { return updater_.get(); }
  const LogFn& log() const { return log_; }

 private:
  std::optional<int> fail(const char* instruction, const std::string& content);
  void show_existing();
  // None when the current legal documents are accepted; else the status the
  // agreement window's exit ended the process with.
  std::optional<int> pass_legal_gate(const std::string& appearance);
  // One info line written before the log is open for the rest of the start
  // (the log file is opened for it and closed again).
  void log_before_start(const std::string& line);
  // The main window's legal functions (the Legal panel): over the real state
  // folder, opening addresses with the shell, quitting after a withdrawal.
  void bind_legal(const PageBinder& bind);
  void on_peers_changed();
  // A clipboard item from a device: into the Junk Yard, the event, the balloon.
  void ingest_received_clip(const ClipboardItem& item);
  // Fetches an offered file of the Junk Yard into "tarnel-received/pulled".
  void pull_shadow(const JunkItem& item);
  void exit_process(int status);
  // The tray room over the platform, its hooks on the model, the node and the
  // clipboard switches (which exist by the time any of them is called).
  void make_tray();
  // The tray icon removed, and with it the window's events and the hotkey.
  void remove_tray();

  AppOptions o_;
  platform::Platform& p_;
  std::shared_ptr<base::Timers> timers_;
  std::shared_ptr<base::Clock> clock_;
  std::filesystem::path state_dir_;
  bool start_hidden_ = false;
  bool new_demo_session_ = false;
  mutable std::mutex clip_mu_;  // the clipboard-handling lock: guards marks_ (see ClipSharing)
  ClipboardMarks marks_;
  LogFn log_ = [](std::string_view) {};
  std::function<void()> close_log_;
  std::unique_ptr<os::StderrCapture> stderr_;  // while the log is open
  bool started_ = false;  // the log is open: shutdown has something to do
  bool shut_ = false;
  bool failed_ = false;  // a start-up failure was shown: nothing is saved
  std::shared_ptr<Node> node_;
  std::unique_ptr<Model> model_;
  std::unique_ptr<Activity> activity_;
  std::shared_ptr<JunkStore> junk_;
  std::shared_ptr<ClipSharing> clip_;
  std::shared_ptr<TrayRoom> tray_;
  base::TaskGroup pulls_;  // the fetches of offered files on demand
  std::shared_ptr<StatePusher> pusher_;
  std::unique_ptr<Page> page_;
  std::unique_ptr<update::Updater> updater_;
  // Whether the program is ending, shared with the signal handler (which may
  // run after the App is gone).
  struct Ending;
  std::shared_ptr<Ending> ending_;
  // The saves and the bounded close of on_signal, run by the one that began the end.
  void end_on_signal();

  mutable std::mutex mu_;  // guards window_
  std::shared_ptr<platform::Window> window_;
};

// start, run and shutdown: the status the process ends with.
int run_app(AppOptions options, const std::vector<std::string>& args);

// The native dialogs, titled "QX Tarnel"; owner may be null.
void modern_dialog(platform::Platform& p, platform::Window* owner, const std::string& instruction,
                   const std::string& content);
bool confirm_dialog(platform::Platform& p, platform::Window* owner, const std::string& instruction,
                    const std::string& content);
std::optional<std::filesystem::path> pick_folder(platform::Platform& p, platform::Window* owner,
                                                 const std::string& title);
// Start at login (" --startup", hidden in the tray): on or off, and whether it is on.
base::Error set_startup(platform::Platform& p, bool on);
bool startup_enabled(platform::Platform& p);
// Starts the running program file again, with no arguments, without waiting.
base::Error relaunch_self(platform::Platform& p);

}  // namespace tarnel::app
