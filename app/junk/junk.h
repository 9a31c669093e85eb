// The Junk Yard: the clipboard history of this PC. Every text, image and set
// of files copied here or received from a paired device is a scrap; the store
// keeps them newest first in memory and in "junk.json" in the state folder,
// their payloads (image files, copied or received files) in a folder of its
// own ("junk"), expires them after their lifetime on the injected clock, caps
// them at 200, skips a text or image equal to the last one added, makes
// previews and thumbnails, and shows short transfer marks on the newest
// scraps.
//
// Threads: any. The store's lock (mu_) guards the scraps, the last signature
// and the marks' timers; it is never held across file I/O, the thumbnail
// work or the change hook, which always runs after it is released. Saves are
// serialised by a save lock and a sequence number, so an older list never
// lands over a newer one. A thumbnail is made at once when an image decoder is
// free (platform::kMaxDecodes run at once), else on the store's own thumbnail
// thread after the scrap is added, so that adding never waits for other
// decodes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/platform/image.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timers.h"

namespace tarnel::app {

inline constexpr std::string_view kJunkFile = "junk.json";
inline constexpr std::string_view kDamagedJunkFile = "junk.json.damaged";
inline constexpr std::string_view kJunkDir = "junk";
inline constexpr std::string_view kThisPC = "This PC";
inline constexpr size_t kJunkCap = 200;
inline constexpr size_t kPreviewChars = 200;
// A longer text is kept whole in a payload file, its first bytes in junk.json.
inline constexpr size_t kTextHeadBytes = 64 * 1024;
inline constexpr int kThumbSide = 256;
inline constexpr std::chrono::seconds kMarkHold{3};

// What JunkStore::damaged() matches with is().
inline const base::Error errJunkDamaged = base::Error::sentinel("junk file damaged");

// One scrap. The comments name the keys of junk.json; xfer is not stored.
struct JunkItem {
  std::string id;                  // "id": new_id()
  std::string kind;                // "kind": "text", "image" or "files"
  std::string origin;              // "origin": "This PC" or the sender's name
  std::string text;                // "text", left out when empty: the text, or its head when text_file is set
  std::string text_file;           // "textFile", left out when empty: the file of a long text's whole
  std::string preview;             // "preview"
  std::string path;                // "path", left out when empty: the PNG file or the entries' folder
  std::vector<std::string> names;  // "names", left out when empty
  std::string thumb;               // "thumb", left out when empty: a PNG data URI
  int64_t when = 0;                // "when": Unix seconds
  int64_t ttl_hours = 0;           // "ttlHours": 0 or less never expires
  std::string xfer;                // "", "sending", "sent", "failed" or "shadow"
  std::string shadow_id;           // "shadowID", left out when empty: the offer still on the sender
  std::string shadow_peer;         // "shadowPeer", left out when empty
  int64_t shadow_size = 0;         // "shadowSize", left out when 0
  bool shadow_dir = false;         // "shadowDir", left out when false
  bool operator==(const JunkItem&) const = default;
};

// One row of the state object's "junk" list.
struct UiJunk {
  std::string id, kind, origin, preview, thumb;  // thumb left out when empty
  int64_t expires = 0;                           // Unix seconds; 0 is never
  std::string xfer;                              // left out when empty
  bool operator==(const UiJunk&) const = default;
};

// junk.json's bytes for a list, newest first: two blanks of indent, the keys
// in the order of JunkItem, null for an empty list.
std::string encode_junk(const std::vector<JunkItem>& items);
// The list a file's text holds; an error when it is not JSON or not a list.
// Keys match without regard to case; null is an empty list.
base::Result<std::vector<JunkItem>> decode_junk(std::string_view text);

// The card's one line: runs of Unicode white space collapsed to one blank,
// the ends trimmed; past 200 code points cut to 200 and "…" appended.
std::string clip_preview(std::string_view text);
// The first kTextHeadBytes bytes of a text, less the end of a character cut
// there; the whole of a shorter text.
std::string_view text_head(std::string_view text);
// A text scrap's whole text: its file read back when it has one (its head
// when that can't be read), else its text.
std::string whole_text(const JunkItem& item);
// Whether the name (after its last "/" or "\") ends, in any case, in ".png",
// ".jpg", ".jpeg", ".gif", ".bmp" or ".webp".
bool is_image_name(std::string_view name);
// A PNG "data:image/png;base64," URI of the picture at most 256 pixels on its
// longer side (never enlarged), or empty when it can't be made.
std::string thumb_from_image(const platform::Image& image);
std::string thumb_data_uri(base::BytesView png);
std::string thumb_from_image_file(const std::filesystem::path& path);

// What one received item may write in the payload folder, its plain files
// and its archives' entries together.
struct ReceiveLimits {
  int64_t bytes = int64_t(1) << 30;
  int64_t entries = 100'000;                // files and folders made
  int64_t disk_reserve = int64_t(1) << 30;  // the disk's free space never goes below this
  // The free bytes of the disk holding a folder (none: std::filesystem::space).
  std::function<base::Result<int64_t>(const std::filesystem::path&)> free_space;
};

struct JunkOptions {
  std::filesystem::path state_dir;    // junk.json lives here
  std::filesystem::path payload_dir;  // empty: state_dir / "junk"
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<base::Timers> timers;  // the marks' 3 s timers
};

class JunkStore : public std::enable_shared_from_this<JunkStore> {
 public:
  // Makes the payload folder (0755), loads junk.json (a file that does not
  // decode is moved to "junk.json.damaged" and reported by damaged()), marks
  // the shadows and drops what has expired.
  static std::shared_ptr<JunkStore> open(JunkOptions opts);
  ~JunkStore();
  JunkStore(const JunkStore&) = delete;
  JunkStore& operator=(const JunkStore&) = delete;

  // The load's report (is errJunkDamaged), or none.
  const base::Error& damaged() const { return damaged_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path json_path() const;
  // Called after every change, never under the store's lock.
  void set_on_change(std::function<void()> fn);
  // What one received item may write: the defaults of ReceiveLimits unless
  // a test set others.
  ReceiveLimits receive_limits() const;
  void set_receive_limits(ReceiveLimits limits);

  // Each returns the new scrap's id, or empty when the call was ignored. A
  // text longer than kTextHeadBytes is written whole to "text-<id>.txt" in
  // the payload folder (0644) and the scrap keeps its head.
  std::string add_text(const std::string& origin, const std::string& text, int64_t ttl_hours);
  std::string add_image_png(const std::string& origin, base::BytesView png, int64_t ttl_hours);
  std::string add_files(const std::string& origin, const std::filesystem::path& folder,
                        const std::vector<std::string>& names, int64_t ttl_hours);
  std::string add_shadow(const std::string& origin, const std::string& peer, const std::string& offer_id,
                         const std::string& name, int64_t size, bool is_dir, int64_t ttl_hours);

  void set_shadow_state(const std::string& id, const std::string& mark);
  // A shadow not already "sending" becomes "sending" and its copy is
  // returned; else none (a fetch already runs, or no such shadow).
  std::optional<JunkItem> begin_pull(const std::string& id);
  void complete_shadow(const std::string& id, const std::filesystem::path& fetched);
  void set_send_xfer(const std::string& mark);
  void mark_received();

  void remove(const std::string& id);
  void clear();
  std::optional<JunkItem> get(const std::string& id) const;
  // Drops the expired scraps, then one row per scrap, newest first.
  std::vector<UiJunk> snapshot();
  std::vector<JunkItem> items() const;
  std::string last_preview() const;

  // Cancels the marks' timers; later marks arm none. Idempotent.
  void close();

 private:
  explicit JunkStore(JunkOptions opts);
  void load();
  std::string add_long_text(const std::string& origin, const std::string& text, int64_t ttl_hours);
  int64_t now_unix() const;
  // Under mu_: puts the scrap first with a new id and the time; returns the
  // paths of the payloads pushed out by the cap.
  std::string add_locked(JunkItem item, std::vector<std::string>& doomed);
  // add_locked under mu_, then the write, the pushed-out payloads and the
  // change hook outside it; returns the new id.
  std::string insert(JunkItem item);
  // Under mu_: drops the expired scraps, their payloads into doomed.
  void prune_locked(std::vector<std::string>& doomed);
  // Under mu_: the list to write next, with its sequence number.
  std::pair<uint64_t, std::string> persist_locked();
  void write(std::pair<uint64_t, std::string> save);
  void delete_payloads(const std::vector<std::string>& paths);
  void mark_xfer(bool outgoing, const std::string& mark);
  void changed();
  // The thumbnail of the first of files that renders, made on the store's
  // thumbnail thread (its decode waits for a free decoder there) and set on
  // the scrap id if it is still kept.
  void thumb_later(const std::string& id, std::vector<std::filesystem::path> files);
  void run_thumbs();

  JunkOptions opts_;
  std::filesystem::path dir_;
  base::Error damaged_;
  mutable std::mutex mu_;  // guards items_, last_sig_, timers_, closed_, on_change_, save_seq_, receive_limits_
  std::vector<JunkItem> items_;
  std::string last_sig_;
  std::vector<base::Timers::Id> timers_;
  bool closed_ = false;
  std::function<void()> on_change_;
  uint64_t save_seq_ = 0;
  ReceiveLimits receive_limits_;
  std::mutex save_mu_;  // guards written_seq_; held across the write alone
  uint64_t written_seq_ = 0;
  struct LaterThumb {
    std::string id;
    std::vector<std::filesystem::path> files;
  };
  std::mutex thumb_mu_;  // guards thumb_queue_, thumbs_closed_, thumb_worker_'s start
  std::condition_variable thumb_cv_;
  std::deque<LaterThumb> thumb_queue_;
  bool thumbs_closed_ = false;
  std::thread thumb_worker_;  // started by the first thumbnail made later; joined by the destructor
};

}  // namespace tarnel::app
