// The page functions: every native function the main page calls ("go…"), as
// one table of name, handler, what it answers (a fresh state, nothing, or an
// object of its own) and whether it starts background work, registered on the
// main window by one loop (bind_all) before the page is set. Answers that are
// a state are built after the handler's effect, so the page can show them at
// once.
//
// Threads: the handlers run on the window thread, one at a time. Background
// work (the reconnect round, connect by code) runs on tasks: the reconnect
// round on the page's own, closed by close(); connect by code on the node's
// connect job. Only the copy functions take a lock of the program's, the
// clipboard-handling lock, and hold it over the clipboard write alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/clip/capture.h"
#include "app/state/state.h"
#include "base/task.h"

namespace tarnel::app {

inline constexpr std::chrono::seconds kDialAndPairWait{40};
inline constexpr std::chrono::seconds kConnectByCodeWait{45};

// What goCopyCode, goCopyText and goJunkCopy reject with when the clipboard
// was not written; the page shows it in place of its "copied" toast.
inline constexpr const char* kCopyFailed = "Couldn't put that on the clipboard";

// The confirmations' texts.
inline constexpr const char* kForgetContent =
    "It will be disconnected and will need the connecting code to pair again.";
inline constexpr const char* kClearJunkInstruction = "Clear the Junk Yard?";
inline constexpr const char* kClearJunkContent = "This removes every scrap on this PC. It can't be undone.";
// The balloon of the first hide to the tray in a run.
inline constexpr const char* kTrayNoteTitle = "Still running in the tray";
inline constexpr const char* kTrayNoteText = "Right-click its icon for options, or click to reopen.";

// Registers one page function on the main window; the window's error.
using PageBinder = std::function<base::Error(const std::string& name, platform::PageFunction fn)>;

struct PageOptions {
  // What the answered states are built from; its model, node, activity and
  // platform are also what the handlers act on.
  StateSources sources;
  std::function<void()> push_state;  // none: no push
  // The clipboard-handling lock and the flag under it that keeps the program
  // from capturing its own next clipboard write.
  std::mutex* clip_mu = nullptr;
  bool* suppress_next_clip = nullptr;
  // The last text and image key the program wrote itself (under *clip_mu;
  // none: not kept), and the fetch of an offered file on demand (none: a
  // shadow's copy does nothing). The Junk Yard itself is sources.junk.
  std::optional<std::string>* last_text_sent = nullptr;
  std::string* last_img_key_sent = nullptr;
  std::function<void(const JunkItem&)> pull_shadow;
  // The clipboard switches (none: their functions reject, "clipboard sharing
  // is not running").
  ClipSharing* clip = nullptr;
  // The legal documents' page functions, registered through the binder it is
  // given (none: there are none).
  std::function<void(const PageBinder&)> bind_legal;
  std::function<void()> quit, restart;
  // The demo switch (after the page's own confirmation); none: not built.
  std::function<void(bool on)> set_demo_mode;
  // The window shown with its About box (none: "not built yet").
  std::function<void()> show_about;
  // The user's update check and the in-app install, each started on a task
  // of the updater's (none: "not built yet").
  std::function<void()> check_update, install_update;
  // How long the window thread waits for a dial-and-pair, and how long a
  // connect by code searches (tests shorten them).
  std::chrono::milliseconds dial_and_pair_wait = kDialAndPairWait;
  std::chrono::milliseconds connect_by_code_wait = kConnectByCodeWait;
};

// What a page function answers on success.
enum class PageAnswer { kState, kNothing, kObject };

struct PageEntry {
  const char* name;
  PageAnswer answers;
  bool background;  // starts work on a task and answers before it is done
  // The effect; for kObject also the answer (ignored otherwise). An error
  // rejects the page's promise with its text.
  std::function<platform::PageResult(const base::json& args)> handler;
};

// The reply of a page function whose work comes with a later part of the
// program: "not built yet: NAME".
base::Error not_built_yet(std::string_view name);

// Whether goOpenURL hands text to the shell: only a text that begins, in any
// case and with nothing before it, with "http:", "https:" or "mailto:".
bool is_openable_url(std::string_view text);

// The balloon "Still running in the tray", once a run (the model's flag).
void note_tray_once(Model& model);

class Page {
 public:
  explicit Page(PageOptions options);
  ~Page();  // close()
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // The page functions, in the order they are registered after goGetState
  // and the legal ones.
  const std::vector<PageEntry>& entries() const { return entries_; }
  // Registers goGetState, the legal functions and the table on w (which must
  // outlive the page); registration errors are ignored.
  void bind_all(platform::Window& w);
  // Runs one entry as the bound function does.
  platform::PageResult run(const PageEntry& e, const base::json& args);

  // Ends the reconnect rounds still running and waits for them. Idempotent.
  void close();

 private:
  std::vector<PageEntry> make_entries();
  base::json state() const { return snapshot(o_.sources); }
  void push() const;
  // Writes the text as the program's own copy; kCopyFailed when it wasn't.
  platform::PageResult copy_text(const std::string& text);

  const PageOptions o_;
  Model& model_;
  const std::shared_ptr<Node> node_;
  platform::Platform& platform_;
  platform::Window* window_ = nullptr;
  base::TaskGroup tasks_;
  std::vector<PageEntry> entries_;
};

}  // namespace tarnel::app
