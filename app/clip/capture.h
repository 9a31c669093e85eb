// What this PC copies reaches the paired devices: every clipboard change is
// noticed (the backend's change notification, handed to the window thread,
// and a 600 ms poll of the sequence number on the program's timers), told
// apart from the program's own writes, kept in the Junk Yard and sent to the
// connected devices whose "Share my clipboard" switch is on. Copied files go
// inline up to 47 MiB in all (a folder as a zip archive made in memory);
// above that every copied path is offered and the devices fetch it on
// demand. The room also owns the clipboard switches: the per-device switch,
// the pause of clipboard sharing and the single switch over both.
//
// Order of one change (ClipSharing::on_clipboard_changed): under the
// clipboard lock, the program's own write is dropped once, and nothing is
// done while sharing is paused or no device is connected (the change still
// counts as seen); then the clipboard is read with no lock held (files, else
// an image, else text); then, under the lock again, a change seen during the
// read drops this one, else what was read is kept (unless the settings say
// otherwise) and sent unless it equals the last one sent. Sends, and all work on copied
// files (measuring, zipping, offering, copying into the Junk Yard), run on
// background tasks of the room: the window thread never reads a copied file.
//
// Locks: the clipboard-handling lock (given, *clip_mu) guards the marks of
// ClipboardMarks but last_sequence, and serialises the handling of a change,
// the Junk Yard's copy-back, the page's copy functions and the forget steps
// of unsent items; it is never held across a clipboard read (GTK's waits run
// a nested main loop on the window thread, which takes the lock again for a
// page copy or the next change), a send, a file copy, a Junk Yard write or a
// log line (those run after it is released). The sequence lock
// (seq_mu_) guards last_sequence alone and is let go before the handling
// starts, so a change seen by both the listener and the poll is handled once.
// The model's lock guards the switches and settings (through Model).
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

#include "app/junk/junk.h"
#include "app/model/model.h"
#include "app/platform/clipboard.h"
#include "base/task.h"
#include "base/timers.h"
#include "core/clipboard/clipitem.h"
#include "core/log/corrlog.h"
#include "core/node/node.h"
#include "core/offers/offers.h"

namespace tarnel::app {

inline constexpr std::chrono::milliseconds kClipPollPeriod{600};
inline constexpr int64_t kDefaultClipTtlHours = 24;
inline constexpr const char* kShareClipSwitch = "Share my clipboard";

// What the program knows of the clipboard besides its contents: the last
// text and image key sent (or written back by the program), the flag set
// just before the program writes the clipboard itself, so that its own write
// is not captured, and the sequence number last handled. Start-up fills them
// from the clipboard as it is; from then on last_sequence is the capture's
// (its sequence lock), the rest guarded by the clipboard-handling lock.
struct ClipboardMarks {
  std::optional<std::string> last_text_sent;
  uint32_t last_sequence = 0;
  bool suppress_next_clip = false;
  std::string last_img_key_sent;
};

// A paired device as the switches see it.
struct ClipDevice {
  std::string id;  // base58
  bool connected = false;
  bool operator==(const ClipDevice&) const = default;
};

std::vector<ClipDevice> clip_devices_of(const std::vector<PairedDevice>& paired);
// How many of the devices have their switch on.
size_t clip_sharing_count(const std::vector<ClipDevice>& devices, const std::map<std::string, bool>& switches);
// "paused" when paused, else "off" for a count of 0, else "on".
std::string clip_effective_state(bool paused, size_t count);
// The ids the single switch turns on: none when a device already has its
// switch on; else the connected devices; else, none being connected, all.
std::vector<std::string> clip_turn_on_targets(const std::vector<ClipDevice>& devices,
                                              const std::map<std::string, bool>& switches);

// The number of characters (code points) of UTF-8 text.
size_t clip_char_count(std::string_view text);

struct ClipOptions {
  std::shared_ptr<Node> node;
  Model* model = nullptr;
  std::shared_ptr<JunkStore> junk;
  platform::Clipboard* clipboard = nullptr;
  std::shared_ptr<base::Timers> timers;  // the poll's ticks
  std::filesystem::path state_dir;       // where the clipboard lines are appended
  std::mutex* clip_mu = nullptr;
  ClipboardMarks* marks = nullptr;
  LogFn logf;                         // the log file's writer (none: no lines)
  std::function<void()> push_state;   // none: no push
  // Records an activity event: kind, text, category ("files", "image",
  // "text" or empty) and the number of files.
  std::function<void(std::string kind, std::string text, std::string category, int64_t files)> log_event;
  // Hands the change notification, which comes on the backend's thread, to
  // the window thread (none: handled where it comes).
  std::function<void(std::function<void()>)> dispatch;
  // start() installs the clipboard's change listener; false when another part
  // of the program owns the listener (the tray, with the window's other
  // events) and calls on_clipboard_changed itself.
  bool listen = true;
  // Seams over the node, for tests; each empty one is the node's own:
  // list_paired, clip_send().share_clipboard_to, offers().offer_file.
  std::function<std::vector<PairedDevice>()> list_paired;
  std::function<base::Error(const std::string& peer, ClipboardItem item)> share_to;
  std::function<base::Result<OfferInfo>(const std::filesystem::path& path)> offer_file;
};

class ClipSharing : public std::enable_shared_from_this<ClipSharing> {
 public:
  static std::shared_ptr<ClipSharing> make(ClipOptions options);
  ~ClipSharing();  // close()
  ClipSharing(const ClipSharing&) = delete;
  ClipSharing& operator=(const ClipSharing&) = delete;

  // Installs the change listener (unless the options say otherwise) and
  // starts the poll; the poll ends at its
  // first tick after the model's really_quit, or at stop().
  void start();
  // Removes the listener and ends the poll (waiting for a tick being
  // handled). Idempotent.
  void stop();
  // stop(), then waits for the sends and copies still running. Idempotent.
  void close();

  // One change notification (the listener's and the poll's).
  void on_clipboard_changed();

  // The items of a files selection; public for the tests of their parts.
  // Each runs on the caller's thread.
  void send_files(const std::vector<std::string>& paths);
  void send_shadows(const std::vector<std::string>& paths);
  void capture_local_files(const std::vector<std::string>& paths, int64_t ttl_hours);
  // Sends one item to every connected device whose switch is on, one after
  // another; true when at least one send came back without an error.
  bool share_clip(const ClipboardItem& item);

  // The switches.
  bool share_active();
  std::vector<ClipDevice> clip_devices();
  std::string clip_state();
  void set_clip_share(const std::string& id, bool on);
  void set_clip_paused(bool paused);
  void set_clip_on(bool on);

  // For tests: the poll's handled ticks, the ticks it has waited for (one
  // more than those handled while it waits), and the background tasks
  // running.
  uint64_t polls() const { return polls_.load(); }
  uint64_t polls_armed() const { return armed_.load(); }
  size_t running() const { return tasks_.running(); }

 private:
  explicit ClipSharing(ClipOptions options);
  std::vector<PairedDevice> paired() const;
  void poll_loop(const base::Context& ctx);
  // What one change found on the clipboard: files, else an image, else a
  // text (or nothing), read in that order.
  struct ClipContents {
    std::vector<std::string> files;
    std::shared_ptr<const base::Bytes> png;
    std::optional<std::string> text;
  };
  // A change's handling in three steps: under the clipboard lock, the
  // suppress mark, the pause and a connected device (the devices, or none
  // when there is nothing to read); then the read with no lock held; then,
  // under the lock again, the rest. What must wait for the lock's release
  // goes to later.
  std::optional<std::vector<PairedDevice>> begin_change(std::vector<std::function<void()>>& later);
  ClipContents read_contents() const;
  void handle_change(const std::vector<PairedDevice>& devices, const ClipContents& got,
                     std::vector<std::function<void()>>& later);
  void share_then_forget_if_unsent(ClipboardItem item, std::function<void()> forget);
  void spawn(std::function<void()> fn);
  void line(std::string text) const;  // one clipboard line in the log file
  void event(std::string kind, std::string text, std::string category = {}, int64_t files = 0) const;
  void push() const;

  const ClipOptions o_;
  base::TaskGroup poll_;   // the poll
  base::TaskGroup tasks_;  // the sends and the work on copied files
  std::mutex seq_mu_;      // guards marks' last_sequence
  std::mutex life_mu_;     // guards started_, stopped_
  bool started_ = false, stopped_ = false;
  std::atomic<uint64_t> polls_{0}, armed_{0};
};

}  // namespace tarnel::app
