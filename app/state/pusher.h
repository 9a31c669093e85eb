// The state's way into the page: the pushes of the whole state, of transfer
// progress and of the live figures, each one script evaluated in the page on
// the window thread; the tray's tooltip from the same figures; and the live
// loop that ticks once a second on the program's timers.
//
// A push sends the whole state each time; the text of the rows that did not
// change since the last push is used again (StateScriptCache).
//
// Pushes coalesce. A state push hands the window thread one task; while it
// waits, later pushes add nothing, and the snapshot is built when the task
// runs, so the page gets only whole, current states, in order, however fast
// the changes come. Transfer progress coalesces per transfer (peer, direction,
// name) the same way, the newest event replacing a waiting one, except that a
// waiting last event (done) is never replaced. Without a window no script
// runs; the tray is still told.
//
// The live loop: every second the tray's tooltip; while the window is shown
// (or there is none) also the throughput sample, the save of the activity
// history when it changed, and the live object for the page. It ends at the
// first tick after the model's really-quit flag is set, or at close().
//
// Threads: any thread may push. The ticks run on a thread of the loop's own
// (or, with inline_ticks, on the timers' thread: FakeTimers in tests). Tray
// calls are handed to the window thread when there is a window. No lock is
// held while a snapshot is built, a script is handed over or the tray is told.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/platform.h"
#include "app/state/state.h"
#include "base/timers.h"

namespace tarnel::app {

struct PusherOptions {
  StateSources sources;
  std::shared_ptr<base::Timers> timers;  // the live loop's
  // Ticks run on the timers' thread instead of the loop's own (tests on
  // FakeTimers, where that is the test's thread).
  bool inline_ticks = false;
  // The tray's status: the tone ("ok" or "warn") and the tooltip, from any
  // thread (the tray room's, which hands its changes to the window thread
  // itself). None: the tooltip alone through the platform's tray, on the
  // window thread.
  std::function<void(const std::string& tone, const std::string& tip)> tray_status;
};

class StatePusher : public std::enable_shared_from_this<StatePusher> {
 public:
  explicit StatePusher(PusherOptions options);
  ~StatePusher();  // close()
  StatePusher(const StatePusher&) = delete;
  StatePusher& operator=(const StatePusher&) = delete;

  // The main window, once it is up; null before and after it.
  void set_window(std::shared_ptr<platform::Window> w);
  std::shared_ptr<platform::Window> window() const;

  // The whole state to the page, then the tray from the same snapshot.
  void push_state();
  // A script to the page on the window thread; nothing without a window.
  void eval_js(std::string script);
  // The tooltip and the tone from a state.
  void refresh_tray(const base::json& state);
  // The hook given to the node's transfer events.
  void on_transfer_progress(const TransferProgress& p);

  // The live loop: the first tick a second from now.
  void start_live_loop();
  // One tick, as the loop runs it.
  void tick();
  // Stops the loop and waits for a tick that is running. Idempotent.
  void close();

  // State pushes whose script ran (for tests and the bench).
  uint64_t state_pushes_run() const;

 private:
  void run_state_push();
  void run_transfers(const std::string& key);
  void set_tray(const std::string& tone, const std::string& tip);
  void arm();
  void loop();

  const StateSources src_;
  const std::shared_ptr<base::Timers> timers_;
  const bool inline_ticks_;
  const std::function<void(const std::string&, const std::string&)> tray_status_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<platform::Window> window_;
  bool state_waiting_ = false;  // a state push's task waits for the window thread
  std::map<std::string, std::vector<TransferProgress>> transfers_waiting_;
  uint64_t state_pushes_run_ = 0;

  StateScriptCache scripts_;  // the window thread's alone

  std::mutex loop_mu_;  // guards the fields below
  std::condition_variable loop_cv_;
  base::Timers::Id timer_ = 0;
  bool running_ = false, due_ = false, closed_ = false;
  std::thread thread_;
};

}  // namespace tarnel::app
