/*
 * Turns clipboard changes on this PC into kept Junk Yard entries and sends to paired devices, and
 * drives the clipboard switches. Changes reach on_clipboard_changed from the backend's listener
 * (through the dispatch function when one is given) or from poll_loop's ticks on the program's
 * timers. Each change is checked against the last sequence number under seq_mu_, then checked and
 * handled under *clip_mu in two steps, with the clipboard read between them while no lock is held.
 * Whatever must not run under the lock is collected in a list and run after it is released, and
 * sends and file work go to background tasks in tasks_. The switch setters change the model or the
 * node's state, save, and push state to the page.
 */
#include "app/clip/capture.h"

#include <fmt/format.h>

#include <condition_variable>
#include <system_error>

#include "app/activity/activity.h"
#include "app/clip/files.h"
#include "app/clip/winlog.h"
#include "app/model/names.h"
#include "app/platform/clip_formats.h"
#include "core/clipboard/send.h"
#include "os/os.h"

namespace tarnel::app {

namespace fs = std::filesystem;

std::vector<ClipDevice> clip_devices_of(const std::vector<PairedDevice>& paired) {
  std::vector<ClipDevice> out;
  out.reserve(paired.size());
  // Keeps the order of the paired list and turns each id into its string form, the form the switch
  // map uses as its key.
  for (const auto& d : paired) out.push_back({d.id.to_string(), d.connected});
  return out;
}

namespace {
// A device with no entry in the map counts as off, the same as an entry set to false.
bool switch_on(const std::map<std::string, bool>& switches, const std::string& id) {
  auto it = switches.find(id);
  return it != switches.end() && it->second;
}
}  // namespace

size_t clip_sharing_count(const std::vector<ClipDevice>& devices, const std::map<std::string, bool>& switches) {
  size_t n = 0;
  for (const auto& d : devices)
    if (switch_on(switches, d.id)) ++n;
  return n;
}

// A pause beats the count: (true, 3) gives "paused"; (false, 0) gives "off"; (false, 1) gives
// "on".
std::string clip_effective_state(bool paused, size_t count) {
  if (paused) return "paused";
  return count == 0 ? "off" : "on";
}

// Example: for a (connected), b (not connected) and c (connected) with no switches set, the count
// is 0 and the result is {a, c}; with only b's switch on, the count is 1 and the result is empty.
// An empty device list gives an empty result.
std::vector<std::string> clip_turn_on_targets(const std::vector<ClipDevice>& devices,
                                              const std::map<std::string, bool>& switches) {
  if (clip_sharing_count(devices, switches) > 0) return {};
  std::vector<std::string> out;
  for (const auto& d : devices)
    if (d.connected) out.push_back(d.id);
  if (!out.empty()) return out;
  for (const auto& d : devices) out.push_back(d.id);
  return out;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "ü" is 0xC3 0xBC: 0xC3
// counts and 0xBC is skipped, so it counts as one character; "secret words ünï" is 18 bytes and 16
// characters.
size_t clip_char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Uses new because the constructor is private. The object must live in a shared_ptr because
// start() takes weak_from_this().
std::shared_ptr<ClipSharing> ClipSharing::make(ClipOptions options) {
  return std::shared_ptr<ClipSharing>(new ClipSharing(std::move(options)));
}

ClipSharing::ClipSharing(ClipOptions options) : o_(std::move(options)) {}

// close() waits for the background tasks, whose lambdas capture this, before any member is
// destroyed.
ClipSharing::~ClipSharing() { close(); }

void ClipSharing::start() {
  {
    std::lock_guard lk(life_mu_);
    // A second start(), or a start() after stop(), does nothing.
    if (started_ || stopped_) return;
    started_ = true;
  }
  if (o_.listen) {
    // The listener holds only a weak pointer, so a notification that arrives after the object is
    // gone does nothing.
    std::weak_ptr<ClipSharing> weak = weak_from_this();
    auto dispatch = o_.dispatch;
    o_.clipboard->set_on_change([weak, dispatch] {
      auto handle = [weak] {
        if (auto self = weak.lock()) self->on_clipboard_changed();
      };
      // With no dispatch function, the change is handled on whichever thread the backend notifies
      // on.
      if (dispatch) dispatch(handle);
      else handle();
    });
  }
  (void)poll_.spawn([this](const base::Context& ctx) { poll_loop(ctx); });
}

void ClipSharing::stop() {
  bool remove = false;
  {
    std::lock_guard lk(life_mu_);
    if (stopped_) return;
    stopped_ = true;
    // The listener is removed only if start() installed it; a stop() before start() removes
    // nothing, and a later start() returns early.
    remove = started_ && o_.listen;
  }
  if (remove) o_.clipboard->set_on_change(nullptr);
  // Closing the poll's group ends poll_loop; the loop's on_done callback opens the pending tick,
  // so the close does not have to wait for the timer.
  poll_.close();
}

void ClipSharing::close() {
  // stop() comes first, so the poll can no longer start work while tasks_ is being closed and
  // waited for.
  stop();
  tasks_.close();
}

std::vector<PairedDevice> ClipSharing::paired() const {
  // An empty list_paired seam falls back to the node's own paired list.
  return o_.list_paired ? o_.list_paired() : o_.node->list_paired();
}

void ClipSharing::line(std::string text) const { winlog_line(o_.state_dir, text); }

void ClipSharing::event(std::string kind, std::string text, std::string category, int64_t files) const {
  if (o_.log_event) o_.log_event(std::move(kind), std::move(text), std::move(category), files);
}

void ClipSharing::push() const {
  if (o_.push_state) o_.push_state();
}

void ClipSharing::spawn(std::function<void()> fn) {
  (void)tasks_.spawn([fn = std::move(fn)](const base::Context&) { fn(); });
}

// Tick is a one-shot gate that either the timer or the context's end can open. It is held by
// shared_ptr because both callbacks keep it alive, even one that fires after its round is over.
void ClipSharing::poll_loop(const base::Context& ctx) {
  struct Tick {
    std::mutex mu;
    std::condition_variable cv;
    bool due = false;
    void open() {
      {
        std::lock_guard lk(mu);
        due = true;
      }
      cv.notify_all();
    }
  };
  while (!ctx.done()) {
    // Each round gets a new Tick, so a late open() from the previous round's timer cannot release
    // this round's wait.
    auto tick = std::make_shared<Tick>();
    const auto id = o_.timers->after(kClipPollPeriod, [tick] { tick->open(); });
    if (id == 0) return;  // the timers are closed
    const auto token = ctx.on_done([tick] { tick->open(); });
    // armed_ is counted before the wait, so a test can see that the loop is waiting (polls_armed
    // greater than polls) before it advances the fake timers.
    ++armed_;
    {
      std::unique_lock lk(tick->mu);
      // The predicate covers a spurious wake, and also an open() that happened before the wait
      // began.
      tick->cv.wait(lk, [&] { return tick->due; });
    }
    // Whichever source opened the tick, both are dropped here, so callbacks do not pile up across
    // rounds.
    ctx.remove_callback(token);
    o_.timers->cancel(id);
    // A tick after the model's really_quit ends the loop without handling anything.
    if (ctx.done() || o_.model->really_quit()) return;
    // The poll goes through the same path as the listener; when the sequence number has not moved,
    // the check at the top returns at once.
    on_clipboard_changed();
    ++polls_;
  }
}

void ClipSharing::on_clipboard_changed() {
  const uint32_t seq = o_.clipboard->sequence();
  {
    std::lock_guard lk(seq_mu_);
    // 0 is what the system answers when it can't tell: never "already seen".
    if (seq != 0 && seq == o_.marks->last_sequence) return;
    // The number is stored before any later check can give up, so a change skipped for a pause or
    // for no connected device still counts as seen. Because a listener and a poll that see the
    // same new number are serialised here, only one of them goes on.
    o_.marks->last_sequence = seq;
  }
  std::vector<std::function<void()>> later;
  std::optional<std::vector<PairedDevice>> devices;
  {
    std::lock_guard lk(*o_.clip_mu);
    devices = begin_change(later);
  }
  if (devices) {
    // Read with the lock let go: a read may wait for the other program in a
    // nested main loop (GTK), which runs the window thread's other work, the
    // page's copies and the next change's handling among it, and those take
    // the lock.
    const ClipContents got = read_contents();
    std::lock_guard lk(*o_.clip_mu);
    // A change seen since then is the clipboard as it is now: it was handled
    // during the read, or will be, and this one is dropped.
    const uint32_t now = o_.clipboard->sequence();
    // Example: the read began at sequence 5, and a change to 6 was handled during it; now is 6,
    // not 5, so what was read at 5 is dropped. A now of 0 cannot be compared, so the read is kept.
    if (now == 0 || now == seq) handle_change(*devices, got, later);
  }
  // Runs after both locks are released: log lines, Junk Yard writes, events and the spawning of
  // background work.
  for (auto& fn : later) fn();
}

std::optional<std::vector<PairedDevice>> ClipSharing::begin_change(std::vector<std::function<void()>>& later) {
  ClipboardMarks& m = *o_.marks;
  // The mark is cleared as it is used, so only the one write that follows the program setting it
  // is dropped.
  if (m.suppress_next_clip) {
    m.suppress_next_clip = false;
    later.push_back([this] { line("clip change: suppressed (just copied a received scrap)"); });
    return std::nullopt;
  }
  // While the node is paused nothing is read, kept or sent, although last_sequence has already
  // been moved on.
  if (o_.node->state().paused()) return std::nullopt;
  std::vector<PairedDevice> devices = paired();
  bool any_connected = false;
  for (const auto& d : devices) any_connected = any_connected || d.connected;
  if (!any_connected) return std::nullopt;
  return devices;
}

ClipSharing::ClipContents ClipSharing::read_contents() const {
  platform::Clipboard& clip = *o_.clipboard;
  ClipContents got;
  // An empty file list or an empty image falls through to the next kind, so only one kind is ever
  // taken from a change.
  if (auto paths = clip.files(); paths && !paths->empty()) {
    got.files = std::move(*paths);
    return got;
  }
  if (auto png = clip.image_png(); png && !png->empty()) {
    got.png = std::make_shared<const base::Bytes>(std::move(*png));
    return got;
  }
  // The text may be absent; handle_change then ends without keeping or sending anything.
  got.text = clip.text();
  return got;
}

void ClipSharing::handle_change(const std::vector<PairedDevice>& devices, const ClipContents& got,
                                std::vector<std::function<void()>>& later) {
  ClipboardMarks& m = *o_.marks;
  auto log_later = [this, &later](std::string text) { later.push_back([this, text = std::move(text)] { line(text); }); };
  const AppSettings cfg = o_.model->settings();
  const bool capture = !cfg.capture_off;
  // Sharing is active only when the share setting is on, clipboard sharing is not paused, and at
  // least one connected device has its switch on.
  bool active = !cfg.share_off && !o_.node->state().clipboard_paused();
  if (active) {
    const auto switches = o_.model->clip_peers();
    bool any = false;
    for (const auto& d : devices) any = any || (d.connected && switch_on(switches, d.id.to_string()));
    active = any;
  }
  // A ttl of 0 or less in the settings falls back to the default: 0 gives 24 hours.
  const int64_t ttl = cfg.ttl_hours > 0 ? cfg.ttl_hours : kDefaultClipTtlHours;
  log_later(fmt::format("clip change: capture={} share={}", capture, active));

  if (!got.files.empty()) {
    const auto& paths = got.files;
    log_later(fmt::format("clip: {} file(s) — capture={} share={}", paths.size(), capture, active));
    // The paths are copied into the lambdas because got does not outlive this call. Measuring,
    // copying and sending all run on tasks_, never on the handling thread.
    if (capture) later.push_back([this, p = paths, ttl] { spawn([this, p, ttl] { capture_local_files(p, ttl); }); });
    if (active) later.push_back([this, p = paths] { spawn([this, p] { send_files(p); }); });
    return;
  }

  if (got.png) {
    const auto& bytes = got.png;
    // images_off blocks only the keeping; the image is still sent when sharing is active.
    if (capture && !cfg.images_off)
      later.push_back([this, bytes, ttl] { (void)o_.junk->add_image_png(std::string(kThisPC), *bytes, ttl); });
    if (active) {
      const std::string key = platform::img_key(*bytes);
      if (key == m.last_img_key_sent) {
        log_later("clip: image NOT sent (same-as-last=true)");
      } else {
        // The key is set before the send starts, so the same image copied again meanwhile is not
        // sent twice. share_then_forget_if_unsent clears the key if no device accepts the image.
        m.last_img_key_sent = key;
        log_later(fmt::format("clip: sending image to Mac ({} bytes)", bytes->size()));
        later.push_back([this, bytes, key] {
          ClipboardItem item;
          item.kind = "image";
          item.data = *bytes;
          event("sent", "Sent " + describe_clip(item), "image");
          spawn([this, item = std::move(item), key]() mutable {
            share_then_forget_if_unsent(std::move(item), [this, key] {
              // Clears the key only if it is still this image's, so a newer image sent in the
              // meantime keeps its mark.
              if (o_.marks->last_img_key_sent == key) o_.marks->last_img_key_sent.clear();
            });
          });
        });
      }
    }
    return;
  }

  const auto& text = got.text;
  // With no text, or empty text, only the "clip change" line is logged.
  if (!text || text->empty()) return;
  // Text is kept even when it is not sent, or is the same as the last text sent.
  if (capture) later.push_back([this, t = *text, ttl] { (void)o_.junk->add_text(std::string(kThisPC), t, ttl); });
  const bool same = m.last_text_sent && *m.last_text_sent == *text;
  if (active && !same) {
    m.last_text_sent = *text;
    log_later(fmt::format("clip: sending text to Mac ({} chars)", clip_char_count(*text)));
    later.push_back([this, t = *text] {
      ClipboardItem item;
      item.kind = "text";
      item.text = t;
      event("sent", "Sent " + describe_clip(item), "text");
      spawn([this, item = std::move(item), t]() mutable {
        share_then_forget_if_unsent(std::move(item), [this, t] {
          if (o_.marks->last_text_sent && *o_.marks->last_text_sent == t) o_.marks->last_text_sent.reset();
        });
      });
    });
  } else {
    // The line carries only the two flags, never the copied text.
    log_later(fmt::format("clip: text NOT sent (share={}, same-as-last={})", active, same));
  }
}

void ClipSharing::share_then_forget_if_unsent(ClipboardItem item, std::function<void()> forget) {
  // On success the mark stays, so the same item is not sent again. The forget step takes *clip_mu
  // because the marks are guarded by it, and the log line is written after the lock is released.
  if (share_clip(item)) return;
  {
    std::lock_guard lk(*o_.clip_mu);
    forget();
  }
  line(fmt::format("clip: {} not accepted by any device — will send again if copied again", item.kind));
}

bool ClipSharing::share_clip(const ClipboardItem& item) {
  const std::vector<PairedDevice> devices = paired();
  const auto switches = o_.model->clip_peers();
  std::vector<std::string> targets;
  // The targets are worked out at send time, so they may differ from the devices seen when the
  // change was handled.
  for (const auto& d : devices) {
    std::string id = d.id.to_string();
    if (d.connected && switch_on(switches, id)) targets.push_back(std::move(id));
  }
  // No device is switched on and connected, so nothing is sent, one line goes to the log file, and
  // the result is false.
  if (targets.empty()) {
    if (o_.logf)
      o_.logf(fmt::format("clipboard: captured {} but sent to nobody — no paired device has \"{}\" switched on ({} paired)",
                          item.kind, kShareClipSwitch, devices.size()));
    return false;
  }
  bool any = false;
  // The sends run one after another; a failed send is logged and does not stop the rest, and one
  // success is enough for true.
  for (const auto& id : targets) {
    base::Error err = o_.share_to ? o_.share_to(id, item) : o_.node->clip_send().share_clipboard_to(id, item);
    if (!err) {
      any = true;
    } else if (o_.logf) {
      o_.logf(fmt::format("clipboard: send to {} failed: {}", id, err.message()));
    }
  }
  return any;
}

void ClipSharing::send_files(const std::vector<std::string>& paths) {
  // The sizes are summed over the whole selection: sizes of (limit − 10) and 11 total one byte
  // over the limit, so every path is offered instead.
  if (selection_byte_size(paths) > kClipInlineLimit) {
    send_shadows(paths);
    return;
  }
  auto files = build_clip_files(paths);
  if (!files) return;  // nothing is sent and nothing is said
  ClipboardItem item;
  item.kind = "files";
  item.files = std::move(*files);
  // The event is recorded before the send and whatever its result. Files carry no last-sent mark,
  // so copying the same files again sends them again.
  event("sent", "Sent " + describe_clip(item), "files", static_cast<int64_t>(item.files.size()));
  (void)share_clip(item);
}

void ClipSharing::send_shadows(const std::vector<std::string>& paths) {
  ClipboardItem item;
  item.kind = "files";
  for (const auto& s : paths) {
    const fs::path p = os::path_of_utf8(s);
    auto offer = o_.offer_file ? o_.offer_file(p) : o_.node->offers().offer_file(p);
    // A path that cannot be offered is skipped without a log line.
    if (!offer) continue;
    ClipFile f;
    f.name = offer->name;
    f.is_dir = offer->is_dir;
    f.offer_id = offer->id;
    f.size = offer->size;
    item.files.push_back(std::move(f));
  }
  // With nothing offered, no event is recorded and nothing is sent.
  if (item.files.empty()) return;
  event("sent", "Offered " + describe_clip(item) + " (large — sent on demand)", "files",
        static_cast<int64_t>(item.files.size()));
  (void)share_clip(item);
}

void ClipSharing::capture_local_files(const std::vector<std::string>& paths, int64_t ttl_hours) {
  // A selection too large to travel inline is offered, never copied here: a
  // copy of gigabytes would fill the disk for a history entry.
  if (selection_byte_size(paths) > kClipInlineLimit) return;
  // The folder gets a new id under the "local-" prefix, which is how the tests find these folders.
  const fs::path folder = o_.junk->dir() / ("local-" + new_id());
  std::error_code ec;
  // An existing folder, or any error, ends the capture before anything is copied.
  if (!fs::create_directory(folder, ec) || ec) return;
  // Sets mode 0755 whatever the process umask produced.
  fs::permissions(folder, fs::perms(0755), ec);
  std::vector<std::string> names;
  UniqueNames taken;
  for (const auto& s : paths) {
    const fs::path p = os::path_of_utf8(s);
    fs::path name = p.filename();
    // A path with a trailing separator, such as "/x/Docs/", has an empty filename, so the parent's
    // name "Docs" is used.
    if (name.empty()) name = p.parent_path().filename();
    // ".." or "." would name a folder outside this one, or this one itself.
    if (name.empty() || name == "." || name == "..") continue;
    // The name is reserved even if the copy then fails. As the tests show, clashing names match in
    // any letter case and get numbers: same.txt, same (2).txt, SAME (3).txt.
    const std::string saved = taken.take(os::utf8_of(name));
    // copy_path's result is falsy on success, so only paths that copied without an error are
    // listed.
    if (!copy_path(p, folder / os::path_of_utf8(saved))) names.push_back(saved);
  }
  // Nothing was copied, so the empty folder is removed and no scrap is added.
  if (names.empty()) {
    fs::remove_all(folder, ec);
    return;
  }
  (void)o_.junk->add_files(std::string(kThisPC), folder, names, ttl_hours);
}

// Uses the same rule as the per-device part of handle_change's active test, leaving out the
// settings and the pause.
bool ClipSharing::share_active() {
  const auto devices = paired();
  const auto switches = o_.model->clip_peers();
  for (const auto& d : devices)
    if (d.connected && switch_on(switches, d.id.to_string())) return true;
  return false;
}

std::vector<ClipDevice> ClipSharing::clip_devices() { return clip_devices_of(paired()); }

std::string ClipSharing::clip_state() {
  const auto devices = clip_devices();
  // The switches are counted for every paired device, connected or not, so a switch on only for an
  // absent device still gives "on".
  return clip_effective_state(o_.node->state().clipboard_paused(), clip_sharing_count(devices, o_.model->clip_peers()));
}

void ClipSharing::set_clip_share(const std::string& id, bool on) {
  // Saves and pushes on every call, even when the switch already had this value.
  o_.model->set_clip_peer(id, on);
  o_.model->save_state();
  push();
}

void ClipSharing::set_clip_paused(bool paused) {
  auto& st = o_.node->state();
  // The event and the save happen only when the pause really changes; the push happens every time.
  if (paused != st.clipboard_paused()) {
    st.set_clipboard_paused(paused);
    if (paused) event("paused", "Paused clipboard sharing — nothing is sent or accepted until you resume");
    else event("resumed", "Resumed clipboard sharing");
    o_.model->save_state();
  }
  push();
}

void ClipSharing::set_clip_on(bool on) {
  if (on) {
    // Turning on switches on the targets and saves only if there are any, then resumes. Turning
    // off only pauses and leaves every switch as it was.
    const auto targets = clip_turn_on_targets(clip_devices(), o_.model->clip_peers());
    for (const auto& id : targets) o_.model->set_clip_peer(id, true);
    if (!targets.empty()) o_.model->save_state();
  }
  set_clip_paused(!on);
}

}  // namespace tarnel::app
