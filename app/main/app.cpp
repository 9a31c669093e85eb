#include "app/main/app.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "app/demo/demo.h"
#include "app/junk/received.h"
#include "app/page/assemble.h"
#include "app/platform/process.h"
#include "base/version.h"
#include "core/clipboard/service.h"
#include "core/demo/demo.h"
#include "core/discovery/rendezvous.h"
#include "core/log/filelog.h"
#include "core/offers/offers.h"
#include "core/pairing/service.h"
#include "core/sync/service.h"

namespace tarnel::app {

const char* const kRuntimeMessage =
    "QX Tarnel needs the Microsoft Edge WebView2 runtime, which is included with Windows 11 and current "
    "Windows 10. Install it from Microsoft's WebView2 download page "
    "(https://developer.microsoft.com/microsoft-edge/webview2/) and launch QX Tarnel again.";

namespace {

inline constexpr const char* kLogName = "tarnel-win.log";

// Set once by whichever of two parties comes first; the other waits for it.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void open() {
    {
      std::lock_guard lk(mu);
      set = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return set; });
  }
};

}  // namespace

// The first signal, session end or shutdown begins the end; whatever arrives
// after that ends the process at once. busy is set while a signal's or the
// session's end uses the App, and shutdown (the destructor's too) waits for it.
struct App::Ending {
  std::mutex mu;  // guards ending and busy
  std::condition_variable cv;
  bool ending = false;
  bool busy = false;
  std::function<void(int)> exit;  // ends the process (a copy of the App's)

  // True when the caller began the end and is to do its work (then done());
  // else the process was ended now.
  bool begin() {
    {
      std::lock_guard lk(mu);
      if (!ending) {
        ending = busy = true;
        return true;
      }
    }
    exit(0);
    return false;
  }
  void done() {
    {
      std::lock_guard lk(mu);
      busy = false;
    }
    cv.notify_all();
  }
  // For shutdown: an end under way is waited for, and later signals end the
  // process at once.
  void shutting_down() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !busy; });
    ending = true;
  }
};

App::App(AppOptions options) : o_(std::move(options)), p_(*o_.platform) {
  clock_ = o_.clock ? o_.clock : base::system_clock();
  timers_ = o_.timers ? o_.timers : std::make_shared<base::SystemTimers>();
  if (!o_.make_node)
    o_.make_node = [](const std::filesystem::path& dir, bool local_only, NodeOptions opts) {
      return new_node_with_options(dir, local_only, std::move(opts));
    };
  if (!o_.start_sharing)
    o_.start_sharing = [](Node& n, std::vector<SharedFolder> shares, std::string code) {
      return n.start_sharing_with_code(std::move(shares), std::move(code));
    };
  if (!o_.close_node) o_.close_node = [](Node& n) { return n.close(); };
  if (!o_.watch_signals) o_.watch_signals = platform::watch_signals;
  ending_ = std::make_shared<Ending>();
  ending_->exit = [exit = o_.exit](int status) {
    if (exit) exit(status);
    else platform::exit_now(status);
  };
}

App::~App() { shutdown(); }

platform::Window* App::window() const {
  std::lock_guard lk(mu_);
  return window_.get();
}

void App::exit_process(int status) {
  if (o_.exit) o_.exit(status);
  else platform::exit_now(status);
}

std::optional<int> App::fail(const char* instruction, const std::string& content) {
  failed_ = true;
  modern_dialog(p_, nullptr, instruction, content);
  return 1;
}

void App::log_before_start(const std::string& line) {
  auto [log, close] = open_log_file(state_dir_ / kLogName, clock_);
  log(line);
  close();
}

void App::show_existing() {
  std::shared_ptr<platform::Window> w;
  {
    std::lock_guard lk(mu_);
    w = window_;
  }
  if (!w) return;  // not up yet: the copy starting now shows itself anyway
  std::weak_ptr<platform::Window> weak = w;
  w->dispatch([weak] {
    if (auto win = weak.lock()) win->restore();
  });
}

void App::make_tray() {
  TrayOptions t;
  t.platform = &p_;
  t.clock = clock_;
  t.logf = log_;
  t.paused = [this] { return node_->state().paused(); };
  t.clip_state = [this] { return clip_ ? clip_->clip_state() : std::string("off"); };
  t.toggle_pause = [this] { model_->toggle_pause(); };
  t.set_clip_on = [this](bool on) {
    if (clip_) clip_->set_clip_on(on);
  };
  t.rotate_code = [this] { (void)model_->rotate_code(); };
  t.quit = [this] { quit(); };
  t.on_clipboard_changed = [this] {
    if (clip_) clip_->on_clipboard_changed();
  };
  t.hotkey_setting = [this] { return model_->settings().hotkey; };
  // The session's end saves and ends as a signal does.
  t.on_session_end = [this] { on_signal(); };
  t.note_tray_once = [this] { note_tray_once(*model_); };
  tray_ = TrayRoom::make(std::move(t));
}

void App::remove_tray() {
  if (tray_) tray_->close();
  p_.tray().remove();
}

void App::on_peers_changed() {
  if (model_) model_->schedule_auto_disconnect(false);
  if (activity_) activity_->note_connection_changes();
}

std::optional<int> App::start(const std::vector<std::string>& args) {
  // Arguments: exactly "--startup" or "--tray" starts hidden in the tray.
  for (const auto& a : args)
    if (a == "--startup" || a == "--tray") start_hidden_ = true;

  // One copy per user: a later one asks the holder to show itself and ends.
  auto& instance = p_.single_instance();
  instance.set_on_show([this] { show_existing(); });
  if (!instance.acquire()) {
    exit_process(0);
    return 0;
  }

  // The state folder: the real one, or the demo folder inside it in demo mode
  // (seeded, and told whether this start begins a new demo session).
  {
    DemoStart demo = start_demo(o_.real_state_dir, clock_->now());
    state_dir_ = demo.state_dir;
    new_demo_session_ = demo.new_session;
  }

  LoadedState loaded = load_state(state_dir_);
  const AppSettings& cfg = loaded.state.settings;
  if (auto gated = pass_legal_gate(cfg.appearance.empty() ? "auto" : cfg.appearance)) return gated;

  // The log: info lines always, debug lines only for TARNEL_DEBUG=1 exactly.
  auto [log, close_log] = open_log_file(state_dir_ / kLogName, clock_);
  log_ = log;
  close_log_ = close_log;
  started_ = true;
  platform::set_exit_flush(close_log_);
  const char* debug = std::getenv("TARNEL_DEBUG");
  if (debug && std::string_view(debug) == "1") enable_debug_logging(log_);
  enable_info_logging(log_);
  // Libraries print their own complaints there, without context (the port
  // mapping's "sendto: Network is unreachable" four times at each start on a
  // machine without a route): the debug lines keep them.
  if (o_.capture_stderr) {
    auto cap = os::StderrCapture::start([](std::string_view l) { dlog("stderr: {}", l); });
    if (cap) stderr_ = std::move(*cap);
  }
  if (loaded.damaged) log_(loaded.damaged.message());

  NodeOptions nopts = o_.node_options;
  if (!nopts.clock) nopts.clock = clock_;
  if (!nopts.timers) nopts.timers = timers_;
  nopts.demo = demo_mode();
  auto made = o_.make_node(state_dir_, cfg.local_only, std::move(nopts));
  if (!made) return fail(kStartFailed, made.error().message());
  node_ = *made;

  log_(fmt::format("{}  [{} build {}]", node_->startup_summary(), base::kVersion, base::kBuildId));
  node_->set_support_identity(std::string(base::kVersion), "");
  node_->log_session_header("startup");

  make_tray();

  ModelOptions mopts;
  mopts.node = node_;
  mopts.platform = &p_;
  mopts.timers = timers_;
  mopts.clock = clock_;
  mopts.state_dir = state_dir_;
  mopts.loaded = loaded.state;
  model_ = std::make_unique<Model>(std::move(mopts));
  model_->set_notify([t = tray_](const std::string& title, const std::string& text) { t->notify(title, text); });
  model_->set_register_hotkey([t = tray_] { t->register_hotkey(); });

  // The activity history, loaded before the window exists, and the state's
  // pushes, which every change of the model and every recorded event calls.
  ActivityOptions aopts;
  aopts.state_dir = state_dir_;
  aopts.clock = clock_;
  aopts.list_paired = [node = node_] { return node->list_paired(); };
  activity_ = std::make_unique<Activity>(std::move(aopts));
  if (auto damaged = activity_->load()) log_(damaged.message());
  junk_ = JunkStore::open(JunkOptions{state_dir_, {}, clock_, timers_});
  if (junk_->damaged()) log_(junk_->damaged().message());
  PusherOptions popts;
  popts.sources.model = model_.get();
  popts.sources.node = node_;
  popts.sources.activity = activity_.get();
  popts.sources.junk = junk_.get();
  popts.sources.platform = &p_;
  popts.sources.clock = clock_;
  popts.sources.base_in = loaded.state.bytes_in;
  popts.sources.base_out = loaded.state.bytes_out;
  popts.timers = timers_;
  popts.tray_status = [t = tray_](const std::string& tone, const std::string& tip) { t->set_status(tone, tip); };
  const StateSources sources = popts.sources;  // the page's answers too
  pusher_ = std::make_shared<StatePusher>(std::move(popts));
  std::weak_ptr<StatePusher> weak_pusher = pusher_;
  auto push = [weak_pusher] {
    if (auto p = weak_pusher.lock()) p->push_state();
  };
  model_->set_push_state(push);
  activity_->set_push_state(push);
  junk_->set_on_change(push);
  model_->set_log_transfer([a = activity_.get()](std::string kind, std::string text) {
    a->log_event(std::move(kind), "", "", std::move(text));
  });
  // The handler outlives the App: it holds the end's state, and touches the App
  // only as the one that began the end (shutdown then waits for it). Each
  // signal comes on a thread of its own, so a second one is heard meanwhile.
  (void)o_.watch_signals([e = ending_, this](int) {
    if (!e->begin()) return;
    end_on_signal();
    e->done();
  });

  // Sharing under the saved code when it is a whole one (12 characters once
  // separators are gone) and no demo session starts; else the core makes one.
  std::string code = loaded.state.code;
  if (normalize_connecting_code(code).size() != 12 || new_demo_session_) code.clear();
  auto shared = o_.start_sharing(*node_, model_->shares_from_model(), code);
  if (!shared) return fail(kSharingFailed, shared.error().message());
  model_->set_code(*shared);

  // The saved pauses, then the code the core settled on saved with them (a
  // save before the pauses would write them off until the next one), and the
  // clipboard as it is now: never sent, whatever it holds.
  if (loaded.state.paused) node_->state().pause();
  node_->state().set_clipboard_paused(loaded.state.clip_paused);
  model_->save_state();
  {
    auto& clip = p_.clipboard();
    std::lock_guard lk(clip_mu_);
    if (auto text = clip.text()) marks_.last_text_sent = *text;
    marks_.last_sequence = clip.sequence();
  }

  platform::WindowOptions wopts;
  wopts.title = kAppTitle;
  wopts.width = 780;
  wopts.height = 800;
  wopts.centred = true;
  wopts.focus = true;
  auto win = p_.create_window(wopts);
  if (!win) return fail(kWindowFailed, kRuntimeMessage);
  {
    std::lock_guard lk(mu_);
    window_ = std::shared_ptr<platform::Window>(std::move(*win));
  }
  model_->set_window(window_.get());
  pusher_->set_window(window_);

  // Clipboard capture and sending: changes come from the backend's thread and
  // are handled on the window thread, and by the poll on its own task.
  ClipOptions copts;
  copts.node = node_;
  copts.model = model_.get();
  copts.junk = junk_;
  copts.clipboard = &p_.clipboard();
  copts.timers = timers_;
  copts.state_dir = state_dir_;
  copts.clip_mu = &clip_mu_;
  copts.marks = &marks_;
  copts.logf = log_;
  copts.push_state = push;
  copts.log_event = [a = activity_.get()](std::string kind, std::string text, std::string category, int64_t files) {
    a->log_transfer(std::move(kind), "", "", std::move(text), std::move(category), files);
  };
  copts.listen = false;  // the tray's, with the window's other events
  copts.dispatch = [w = std::weak_ptr<platform::Window>(window_)](std::function<void()> fn) {
    if (auto win = w.lock()) win->dispatch(std::move(fn));
  };
  clip_ = ClipSharing::make(std::move(copts));

  // The update check and install, over the real state folder (the stamp
  // of the information is shared with demo mode); the install's quit is
  // handed to the window thread.
  if (o_.update) {
    update::UpdaterOptions uo;
    uo.fetch = *o_.update;
    uo.real_state_dir = o_.real_state_dir;
    uo.model = model_.get();
    uo.shell = &p_.shell();
    uo.quit = [this] {
      if (auto w = window()) w->dispatch([this] { quit(); });
    };
    updater_ = std::make_unique<update::Updater>(std::move(uo));
  }

  // The page functions, every one bound before the page is set.
  PageOptions page_opts;
  page_opts.sources = sources;
  page_opts.push_state = push;
  page_opts.clip_mu = &clip_mu_;
  page_opts.suppress_next_clip = &marks_.suppress_next_clip;
  page_opts.last_text_sent = &marks_.last_text_sent;
  page_opts.last_img_key_sent = &marks_.last_img_key_sent;
  page_opts.pull_shadow = [this](const JunkItem& it) { pull_shadow(it); };
  page_opts.clip = clip_.get();
  page_opts.quit = [this] { quit(); };
  page_opts.restart = [this] { restart_now(); };
  page_opts.set_demo_mode = [this](bool on) { set_demo_mode(on); };
  page_opts.show_about = [t = tray_] { t->show_about(); };
  page_opts.bind_legal = [this](const PageBinder& bind) { bind_legal(bind); };
  if (auto* u = updater_.get()) {
    page_opts.check_update = [u] { u->start_check(true); };
    page_opts.install_update = [u] { (void)u->install_update(); };
  }
  page_ = std::make_unique<Page>(std::move(page_opts));
  page_->bind_all(*window_);
  window_->set_html(main_page_html());

  // The node's callbacks and own facts, in this order (the page, the received
  // clips, update notices, share-write failures and transfer progress are
  // wired here by their rooms).
  node_->set_on_connection_change([this] { on_peers_changed(); });
  node_->state().set_version(std::string(base::kVersion));
  node_->state().set_product(kProduct);
  node_->rendezvous().set_auto_detect(!cfg.auto_detect_off);
  if (auto* u = updater_.get())
    node_->sync().set_on_update_notice([u](const UpdateNotice& n) { u->on_update_notice(n); });
  node_->clipboard().set_on_clipboard([this](const ClipboardItem& item) { ingest_received_clip(item); });
  node_->shares().set_on_share_write_failure(
      [t = tray_](const ShareWriteFailure& f) { t->on_share_write_failure(f); });
  node_->transfers().set_on_transfer_progress([weak_pusher, junk = junk_](const TransferProgress& tp) {
    if (tp.dir == "send") junk->set_send_xfer(!tp.done ? "sending" : tp.ok ? "sent" : "failed");
    if (auto p = weak_pusher.lock()) p->on_transfer_progress(tp);
  });
  if (cfg.open_on_launch) node_->pairing().open_for_pairing();

  // The quiet update check, then the tray: its icon and menu, the window's
  // close and minimise, the clipboard's listener, the hotkey.
  if (updater_) updater_->start_check(false);
  tray_->setup(window_);
  if (!start_hidden_) window_->show();
  pusher_->start_live_loop();
  clip_->start();
  return std::nullopt;
}

void App::run() {
  if (auto w = window()) w->run();
}

void App::ingest_received_clip(const ClipboardItem& item) {
  const auto got = ingest_received(*junk_, item, model_->settings().ttl_hours);
  std::string description = describe_clip(item);
  // The event's category is the item's kind; a files item also counts its entries.
  const bool known = item.kind == "text" || item.kind == "image" || item.kind == "files";
  const int64_t entries = item.kind == "files" ? static_cast<int64_t>(item.files.size()) : 0;
  activity_->log_transfer("received", "", got.origin, "Received " + description, known ? item.kind : "", entries);
  // The item's own description: another scrap's preview never stands in.
  tray_->notify("Clipboard from " + got.origin, got.description.empty() ? description : got.description);
}

void App::pull_shadow(const JunkItem& item) {
  auto it = junk_->begin_pull(item.id);  // nothing while a fetch of it runs
  if (!it) return;
  const std::filesystem::path dest = state_dir_ / "tarnel-received" / "pulled";
  auto node = node_;
  auto junk = junk_;
  std::shared_ptr<TrayRoom> tray = tray_;
  const bool started = pulls_.spawn([node, junk, tray, dest, it = *it](const base::Context& ctx) {
    auto [deadline, cancel] = base::with_timeout(ctx, std::chrono::hours(12));
    auto got = node->offers().fetch_file_logged(deadline, it.shadow_peer, it.shadow_id, it.preview, it.shadow_dir, dest);
    cancel();
    if (!got) {
      junk->set_shadow_state(it.id, "shadow");
      tray->notify("QX Tarnel", "Couldn't download " + it.preview + ": " + got.error().message());
      return;
    }
    junk->complete_shadow(it.id, *got);
  });
  if (!started) junk_->set_shadow_state(it->id, "shadow");
}

void App::shutdown() {
  if (shut_ || !started_) return;
  shut_ = true;
  // A signal now ends the process at once, however long what follows takes.
  ending_->shutting_down();
  remove_tray();
  if (clip_) clip_->stop();
  if (model_ && !failed_) model_->save_state();
  if (activity_ && !failed_) (void)activity_->persist(true);
  if (pusher_) {
    pusher_->close();
    pusher_->set_window(nullptr);
  }
  std::shared_ptr<platform::Window> w;
  {
    std::lock_guard lk(mu_);
    w = std::move(window_);
  }
  if (w) w->destroy();
  if (page_) page_->close();
  if (updater_) updater_->close();
  pulls_.close();
  if (junk_) junk_->close();
  if (model_) model_->close();
  if (node_) (void)o_.close_node(*node_);
  // The sends still running end quickly once the node is closed.
  if (clip_) clip_->close();
  stderr_.reset();
  enable_debug_logging({});
  enable_info_logging({});
  platform::set_exit_flush({});
  if (close_log_) close_log_();
}

void App::quit() {
  if (!model_) return;
  model_->set_really_quit(true);
  model_->save_state();
  remove_tray();
  if (auto w = window()) w->end_loop();
}

void App::restart_now() {
  if (model_) model_->save_state();
  if (activity_) (void)activity_->persist(true);
  auto& instance = p_.single_instance();
  instance.release();
  if (auto err = relaunch_self(p_)) {
    ilog("restart: couldn't start a new copy — {} (staying open)", err.message());
    (void)instance.acquire();
    return;
  }
  remove_tray();
  exit_process(0);
}

void App::set_demo_mode(bool on) {
  DemoSwitch sw;
  sw.real_state_dir = o_.real_state_dir;
  sw.now = [c = clock_] { return c->now(); };
  if (node_) {
    sw.rotate_code = [n = node_] { return n->pairing().rotate_code(); };
    sw.close_pairing = [n = node_] { n->pairing().close_pairing(); };
  }
  if (model_) {
    sw.adopt_code = [m = model_.get()](std::string code) { m->set_code(std::move(code)); };
    sw.save_state = [m = model_.get()] { m->save_state(); };
  }
  sw.error = [this](const std::string& instruction, const std::string& text) {
    modern_dialog(p_, window(), instruction, text);
  };
  sw.restart = [this] { restart_now(); };
  switch_demo_mode(on, sw);
}

void App::on_signal() {
  if (!ending_->begin()) return;
  end_on_signal();
  ending_->done();
}

void App::end_on_signal() {
  if (model_) model_->save_state();
  // Forced: a save of the live loop's that is still writing may hold the
  // newest events, and the process ends once this returns.
  if (activity_) (void)activity_->persist(true);
  auto done = std::make_shared<Latch>();
  // The wait is armed before the close starts, so it counts from then.
  auto timer = timers_->after(kSignalCloseWait, [done] { done->open(); });
  if (node_) {
    std::thread([node = node_, close = o_.close_node, done] {
      (void)close(*node);
      done->open();
    }).detach();
  } else {
    done->open();
  }
  done->wait();
  timers_->cancel(timer);
  exit_process(0);
}

int run_app(AppOptions options, const std::vector<std::string>& args) {
  App app(std::move(options));
  if (auto status = app.start(args)) return *status;
  app.run();
  app.shutdown();
  return 0;
}

void modern_dialog(platform::Platform& p, platform::Window* owner, const std::string& instruction,
                   const std::string& content) {
  p.dialogs().error(owner, kAppTitle, instruction, content);
}

bool confirm_dialog(platform::Platform& p, platform::Window* owner, const std::string& instruction,
                    const std::string& content) {
  return p.dialogs().confirm(owner, kAppTitle, instruction, content);
}

std::optional<std::filesystem::path> pick_folder(platform::Platform& p, platform::Window* owner,
                                                 const std::string& title) {
  return p.dialogs().pick_folder(owner, title);
}

base::Error set_startup(platform::Platform& p, bool on) { return p.autostart().set(on); }
bool startup_enabled(platform::Platform& p) { return p.autostart().enabled(); }
base::Error relaunch_self(platform::Platform& p) { return p.shell().relaunch_self(); }

}  // namespace tarnel::app
