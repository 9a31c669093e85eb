// In-memory facilities for the program's tests: each records what it was
// asked to do and delivers the events a test scripts (menu choices, clicks, the
// hotkey, a second copy's "show yourself", dialog answers, picker results).
//
// Threads: the window thread is the test's thread. FakeWindow queues eval and
// dispatch from any thread and runs them, in the order queued, when the test
// calls run_pending() (or inside run()). The recorders take a lock, so other
// threads may call what the real facilities let them call (balloon, eval,
// dispatch, end_loop).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/platform/fake/clipboard.h"
#include "app/platform/platform.h"
#include "base/clock.h"

namespace tarnel::platform {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowOptions options = {}) : options_(std::move(options)) {}

  base::Error bind(const std::string& name, PageFunction fn) override;
  void eval(std::string script) override;
  void dispatch(std::function<void()> task) override;
  void set_html(std::string html) override;
  void show() override;
  void hide() override;
  void restore() override;
  bool is_visible() const override;
  void set_on_close(std::function<void()> fn) override;
  void run() override;
  void end_loop() override;
  uintptr_t native_handle() const override;
  void destroy() override;

  // The page calling a page function; an unbound name rejects.
  PageResult call(const std::string& name, const base::json& args = base::json::array());
  // Runs the queued scripts and tasks; how many ran.
  size_t run_pending();
  // The user closing (or minimising) the window.
  void user_close();

  const WindowOptions& options() const { return options_; }
  std::vector<std::string> evals() const;          // scripts run so far, in order
  std::string html() const;
  std::vector<std::string> bound() const;          // names, in the order bound
  std::vector<std::string> bound_before_html() const;  // names bound when the page was set
  bool destroyed() const;
  int restores() const;

 private:
  WindowOptions options_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<std::string, PageFunction>> binds_;
  std::vector<std::string> evals_;
  std::vector<std::string> bound_at_html_;
  std::string html_;
  bool visible_ = false;
  int restores_ = 0;
  bool loop_ended_ = false;
  bool destroyed_ = false;
  std::function<void()> on_close_;
};

class FakeTray final : public Tray {
 public:
  base::Error install(const Image& icon, const std::string& tooltip, TrayHandlers handlers) override;
  void set_icon(const Image& icon) override;
  void set_tooltip(const std::string& tooltip) override;
  void set_menu(std::vector<MenuItem> items) override;
  void balloon(const std::string& title, const std::string& text) override;
  void remove() override;

  // The user's acts; each false when there is no icon.
  bool choose(int id);  // a menu item (only ids in the menu)
  bool left_click();
  bool right_click();
  bool click_balloon();  // the latest balloon, once
  // The system's end of the session; false when no handler was given (an
  // install that failed still gives its handlers).
  bool end_session();

  struct Balloon {
    std::string title, text;
  };
  bool installed() const;
  Image icon() const;
  int icon_changes() const;
  std::string tooltip() const;
  std::vector<MenuItem> menu() const;
  std::vector<Balloon> balloons() const;
  base::Error install_error;  // what install answers (the icon is not added)

 private:
  mutable std::mutex mu_;  // guards everything below
  bool installed_ = false;
  Image icon_;
  int icon_changes_ = 0;
  std::string tooltip_;
  std::vector<MenuItem> menu_;
  std::vector<Balloon> balloons_;
  bool balloon_open_ = false;
  TrayHandlers handlers_;
};

class FakeHotkey final : public Hotkey {
 public:
  base::Error register_key(uint32_t mods, uint32_t key, std::function<void()> fn) override;
  void unregister() override;
  // The user pressing mods+key: true when it was the registered hotkey.
  bool press(uint32_t mods, uint32_t key);
  std::optional<std::pair<uint32_t, uint32_t>> registered() const;
  std::set<std::pair<uint32_t, uint32_t>> taken;  // combinations other programs hold

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<uint32_t, uint32_t>> reg_;
  std::function<void()> fn_;
};

// The system's one instance slot, shared by the FakeSingleInstance objects that
// play the copies of the program.
struct FakeInstanceSeat {
  std::mutex mu;
  class FakeSingleInstance* holder = nullptr;
  bool broken = false;  // the instance can't be made
};

class FakeSingleInstance final : public SingleInstance {
 public:
  explicit FakeSingleInstance(std::shared_ptr<FakeInstanceSeat> seat) : seat_(std::move(seat)) {}
  ~FakeSingleInstance() override { release(); }
  void set_on_show(std::function<void()> fn) override;
  bool acquire() override;
  void release() override;

 private:
  std::shared_ptr<FakeInstanceSeat> seat_;
  std::function<void()> on_show_;
};

class FakeAutostart final : public Autostart {
 public:
  bool enabled() override;
  base::Error set(bool on) override;
  base::Error fail_with;  // what set answers instead (nothing changes)

 private:
  std::mutex mu_;
  bool on_ = false;
};

class FakeDialogs final : public Dialogs {
 public:
  void error(Window* owner, const std::string& title, const std::string& instruction,
             const std::string& content) override;
  bool confirm(Window* owner, const std::string& title, const std::string& instruction,
               const std::string& content) override;
  std::optional<std::filesystem::path> pick_folder(Window* owner, const std::string& title) override;

  // The answers the user will give, in order; none left: No and cancel.
  void answer_confirm(bool yes);
  void answer_folder(std::optional<std::filesystem::path> folder);

  struct Shown {
    std::string kind;  // "error", "confirm" or "folder"
    Window* owner = nullptr;
    std::string title, instruction, content;
  };
  std::vector<Shown> shown() const;

 private:
  mutable std::mutex mu_;
  std::deque<bool> confirms_;
  std::deque<std::optional<std::filesystem::path>> folders_;
  std::vector<Shown> shown_;
};

class FakeShell final : public Shell {
 public:
  base::Error open(const std::string& target) override;
  base::Error relaunch_self() override;
  base::Result<std::filesystem::path> program_path() override {
    if (program_error) return program_error;
    return path;
  }
  base::Result<std::filesystem::path> temp_dir() override { return temp; }
  base::Error start_script(const std::filesystem::path& path) override;

  std::vector<std::string> opened() const;
  int relaunches() const;
  std::vector<std::filesystem::path> scripts() const;  // the scripts started, in order
  base::Error open_error, relaunch_error, script_error, program_error;  // what the calls answer
  std::filesystem::path path = "/opt/qxtarnel/qxtarnel";
  std::filesystem::path temp = "/tmp/qxtarnel-test";

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> scripts_;
  int relaunches_ = 0;
};

class FakePlatform final : public Platform {
 public:
  explicit FakePlatform(std::shared_ptr<FakeInstanceSeat> seat = std::make_shared<FakeInstanceSeat>())
      : instance_(std::move(seat)) {}
  // Each window made is kept in windows (owned by the caller).
  base::Result<std::unique_ptr<Window>> create_window(const WindowOptions& options) override;
  Tray& tray() override { return tray_; }
  Hotkey& hotkey() override { return hotkey_; }
  SingleInstance& single_instance() override { return instance_; }
  Autostart& autostart() override { return autostart_; }
  Dialogs& dialogs() override { return dialogs_; }
  Shell& shell() override { return shell_; }
  // The Win32 clipboard rules over an in-memory clipboard (clip_api_).
  Clipboard& clipboard() override { return clipboard_; }

  std::vector<FakeWindow*> windows;
  base::Error window_error;  // what create_window answers instead

  FakeTray tray_;
  FakeHotkey hotkey_;
  FakeSingleInstance instance_;
  FakeAutostart autostart_;
  FakeDialogs dialogs_;
  FakeShell shell_;
  FakeClipApi clip_api_;
  WinClipboard clipboard_{clip_api_};
};

}  // namespace tarnel::platform
