/*
 * Implements the store declared in junk.h together with its JSON encoding and its preview and
 * thumbnail helpers. Each add_ method checks the last signature under mu_ and writes any payload
 * file outside it. It then goes through insert or add_locked, which puts the scrap first and trims
 * to kJunkCap. persist_locked serialises the list under mu_ with a sequence number, and write
 * stores it under save_mu_ only when that number is newer than the last written. Payloads of
 * dropped scraps are collected into a doomed list and deleted after the lock, and only when they
 * lie inside the payload folder.
 */
#include "app/junk/junk.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "app/model/names.h"
#include "app/platform/clip_formats.h"
#include "app/platform/image_codec.h"
#include "base/bytes.h"
#include "base/encoding.h"
#include "base/jsonx.h"
#include "base/statefile.h"
#include "core/link/dialcandidates.h"
#include "os/os.h"

namespace tarnel::app {

namespace fs = std::filesystem;
using base::json;

namespace {

constexpr auto kDirPerms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;  // 0755
constexpr auto kFilePerms =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;  // 0644

// Writes the keys in JunkItem's field order. id, kind, origin, preview, when and ttlHours are
// always written; the others only when not empty, zero or false, and xfer never.
json item_json(const JunkItem& it) {
  json o = json::object();
  o["id"] = it.id;
  o["kind"] = it.kind;
  o["origin"] = it.origin;
  if (!it.text.empty()) o["text"] = it.text;
  if (!it.text_file.empty()) o["textFile"] = it.text_file;
  o["preview"] = it.preview;
  if (!it.path.empty()) o["path"] = it.path;
  if (!it.names.empty()) o["names"] = it.names;
  if (!it.thumb.empty()) o["thumb"] = it.thumb;
  o["when"] = it.when;
  o["ttlHours"] = it.ttl_hours;
  if (!it.shadow_id.empty()) o["shadowID"] = it.shadow_id;
  if (!it.shadow_peer.empty()) o["shadowPeer"] = it.shadow_peer;
  if (it.shadow_size != 0) o["shadowSize"] = it.shadow_size;
  if (it.shadow_dir) o["shadowDir"] = true;
  return o;
}

// Reads a scrap back with case-insensitive key lookups. What a missing key yields is up to the
// base::get_*_ci helpers.
base::Result<JunkItem> decode_item(const json& j) {
  if (!j.is_object()) return base::Error::make("json: a scrap is not an object");
  JunkItem it;
  auto text = [&](std::string_view key, std::string& out) -> base::Error {
    auto v = base::get_string_ci(j, key);
    if (!v) return v.error();
    out = std::move(*v);
    return {};
  };
  auto number = [&](std::string_view key, int64_t& out) -> base::Error {
    auto v = base::get_int_ci(j, key);
    if (!v) return v.error();
    out = *v;
    return {};
  };
  auto names = base::get_strings_ci(j, "names");
  auto dir = base::get_bool_ci(j, "shadowDir");
  // The braced list evaluates every lookup, left to right, before the loop checks them. The first
  // error in that order is returned.
  for (auto err : {text("id", it.id), text("kind", it.kind), text("origin", it.origin), text("text", it.text),
                   text("textFile", it.text_file),
                   text("preview", it.preview), text("path", it.path), text("thumb", it.thumb),
                   number("when", it.when), number("ttlHours", it.ttl_hours), text("shadowID", it.shadow_id),
                   text("shadowPeer", it.shadow_peer), number("shadowSize", it.shadow_size),
                   names ? base::Error() : names.error(), dir ? base::Error() : dir.error()})
    if (err) return err;
  // Both results were checked in the loop above, so dereferencing them here is valid.
  it.names = std::move(*names);
  it.shadow_dir = *dir;
  return it;
}

// Whether p lies strictly inside dir, judged on the absolute, cleaned paths.
bool inside(const fs::path& dir, const fs::path& p) {
  // The comparison is purely lexical, so symlinks are not followed. With dir /s/junk,
  // /s/junk/a.png gives "a.png" (inside); /s/junk itself gives "." (not inside); /s/other gives
  // "../other" (not inside).
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return false;
  fs::path d = fs::absolute(dir, ec);
  if (ec) return false;
  const fs::path rel = a.lexically_normal().lexically_relative(d.lexically_normal());
  // An empty result is what lexically_relative gives when no relative path exists, for example
  // when the roots differ.
  if (rel.empty() || rel == ".") return false;
  const auto first = *rel.begin();
  return first != "..";
}

// The files a scrap keeps in the payload folder (a files scrap's folder, an
// image, a long text's whole).
void payloads_of(const JunkItem& it, std::vector<std::string>& out) {
  // Appends without clearing, so callers can gather the payloads of many scraps into one list.
  if (!it.path.empty()) out.push_back(it.path);
  if (!it.text_file.empty()) out.push_back(it.text_file);
}

std::string files_preview(const std::vector<std::string>& names) {
  // Five or more names become a count, for example 5 names give "5 items". Up to four names are
  // joined, so {"a.txt","sub"} gives "a.txt, sub", and no names give "".
  if (names.size() > 4) return fmt::format("{} item{}", names.size(), names.size() == 1 ? "" : "s");
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::string encode_junk(const std::vector<JunkItem>& items) {
  // Starts as null, so an empty list encodes as null, which decode_junk reads back as an empty
  // list.
  json list = nullptr;
  for (const auto& it : items) list.push_back(item_json(it));
  return base::dump_json(list, 2);
}

base::Result<std::vector<JunkItem>> decode_junk(std::string_view text) {
  auto doc = base::parse_json(text);
  if (!doc) return doc.error();
  std::vector<JunkItem> out;
  // Matches persist_locked, which stores "null" for an empty store.
  if (doc->is_null()) return out;
  if (!doc->is_array()) return base::Error::make("json: the scraps are not a list");
  for (const auto& e : *doc) {
    auto it = decode_item(e);
    if (!it) return it.error();
    out.push_back(std::move(*it));
  }
  return out;
}

std::string clip_preview(std::string_view text) {
  std::string out = one_line(text, 0);
  // Count code points: every byte that does not continue a sequence.
  size_t points = 0;
  // The cut falls on the lead byte of the 201st code point, so no character is split. For example,
  // 201 ASCII letters keep 200 bytes plus "…".
  for (size_t k = 0; k < out.size(); ++k) {
    if ((static_cast<unsigned char>(out[k]) & 0xC0) == 0x80) continue;
    if (points == kPreviewChars) {
      out.resize(k);
      out += "…";
      return out;
    }
    ++points;
  }
  return out;
}

std::string_view text_head(std::string_view text) {
  // Indexing text[cut] is in range because the text is longer than kTextHeadBytes. If a 3-byte
  // character starts at byte 65535, the cut moves back from 65536 to 65535.
  if (text.size() <= kTextHeadBytes) return text;
  size_t cut = kTextHeadBytes;
  // Back to the first byte of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string whole_text(const JunkItem& item) {
  // When the file can't be read, the stored head is returned instead of failing.
  if (item.text_file.empty()) return item.text;
  auto data = base::read_file(os::path_of_utf8(item.text_file));
  if (!data) return item.text;
  return std::string(base::as_text(*data));
}

bool is_image_name(std::string_view name) {
  // "dir\\Photo.JPG" gives ".jpg", which matches. "README" has no dot and gives false. "a.png.zip"
  // gives ".zip", which does not match.
  const size_t sep = name.find_last_of("/\\");
  const std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(base.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* ok : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp"})
    if (ext == ok) return true;
  return false;
}

std::string thumb_from_image(const platform::Image& image) {
  if (image.empty()) return {};
  // Only the longer side is measured. For example, 1024x512 scales by 0.25 to 256x128, 300x10
  // becomes 256x8, and 2000x3 would round its height to 0, so it is raised to 1.
  const int longer = std::max(image.width, image.height);
  const double scale = longer > kThumbSide ? double(kThumbSide) / double(longer) : 1.0;
  const int w = std::max(1, static_cast<int>(image.width * scale));
  const int h = std::max(1, static_cast<int>(image.height * scale));
  // An image already within kThumbSide keeps its size and skips resampling.
  platform::Image small = (w == image.width && h == image.height) ? image : platform::resize_catmull_rom(image, w, h);
  auto png = platform::encode_png(small);
  if (!png) return {};
  return "data:image/png;base64," + base::base64_std_encode(*png);
}

std::string thumb_data_uri(base::BytesView png) {
  auto img = platform::decode_image(png);
  if (!img) return {};
  return thumb_from_image(*img);
}

namespace {

// The thumbnail of image data when a decode can start at once; none while the
// decoders are all busy.
std::optional<std::string> thumb_now(base::BytesView data) {
  // An outer nullopt means every decoder was busy, and the caller retries later. An inner false
  // result means the data did not decode; the empty string returned then is final and is not
  // queued.
  auto img = platform::try_decode_image(data);
  if (!img) return std::nullopt;
  if (!*img) return std::string();
  return thumb_from_image(**img);
}

}  // namespace

std::string thumb_from_image_file(const fs::path& path) {
  auto data = base::read_file(path);
  if (!data) return {};
  return thumb_data_uri(*data);
}

// ---- the store ----

JunkStore::JunkStore(JunkOptions opts) : opts_(std::move(opts)) {
  // Without an injected clock the system clock is used, so expiry works in production.
  if (!opts_.clock) opts_.clock = base::system_clock();
  dir_ = opts_.payload_dir.empty() ? opts_.state_dir / std::string(kJunkDir) : opts_.payload_dir;
}

// The constructor is private, which make_shared can't reach, so new is used directly. The store
// must live in a shared_ptr because mark_xfer takes weak_from_this.
std::shared_ptr<JunkStore> JunkStore::open(JunkOptions opts) {
  std::shared_ptr<JunkStore> s(new JunkStore(std::move(opts)));
  std::error_code ec;
  fs::create_directories(s->dir_, ec);
  // Permissions are set only when the folder was created or already existed. Both errors are
  // ignored, and the load runs either way.
  if (!ec) fs::permissions(s->dir_, kDirPerms, ec);
  s->load();
  return s;
}

// close() first cancels the mark timers. The thumbnail worker is then told to stop and joined, so
// its captured this stays valid; jobs still queued are dropped.
JunkStore::~JunkStore() {
  close();
  {
    std::lock_guard lk(thumb_mu_);
    thumbs_closed_ = true;
  }
  thumb_cv_.notify_all();
  if (thumb_worker_.joinable()) thumb_worker_.join();
}

fs::path JunkStore::json_path() const { return opts_.state_dir / std::string(kJunkFile); }

int64_t JunkStore::now_unix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(opts_.clock->now().time_since_epoch()).count();
}

void JunkStore::set_on_change(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_change_ = std::move(fn);
}

ReceiveLimits JunkStore::receive_limits() const {
  std::lock_guard lk(mu_);
  return receive_limits_;
}

void JunkStore::set_receive_limits(ReceiveLimits limits) {
  std::lock_guard lk(mu_);
  receive_limits_ = std::move(limits);
}

// The hook is copied under mu_ and called after release, so a hook that calls back into the store
// does not deadlock on the non-recursive mutex.
void JunkStore::changed() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = on_change_;
  }
  if (fn) fn();
}

void JunkStore::load() {
  const fs::path file = json_path();
  auto data = base::read_file(file);
  std::vector<std::string> doomed;
  if (data) {
    auto list = decode_junk(base::as_text(*data));
    if (list) {
      std::lock_guard lk(mu_);
      items_ = std::move(*list);
      for (auto& it : items_)
        if (!it.shadow_id.empty() && it.path.empty()) it.xfer = "shadow";
      prune_locked(doomed);
    } else {
      // A decode failure is turned into data's error, so the damaged-file branch below treats it
      // like a read failure.
      data = list.error();
    }
  }
  // Only a missing file is a normal start. Any other read error or a decode failure sets damaged_.
  if (!data && !base::is(data.error(), base::errNotExist)) {
    // Kept beside it before a save can overwrite it; the store starts empty.
    const fs::path kept = opts_.state_dir / std::string(kDamagedJunkFile);
    if (auto err = os::rename_replace(file, kept))
      damaged_ = base::Error::wrapped(fmt::format("{} is damaged ({}) and could not be kept as {} ({}); starting empty",
                                                  kJunkFile, data.error().message(), kDamagedJunkFile, err.message()),
                                      errJunkDamaged);
    else
      damaged_ = base::Error::wrapped(fmt::format("{} is damaged ({}); kept it as {} and started empty", kJunkFile,
                                                  data.error().message(), kDamagedJunkFile),
                                      errJunkDamaged);
  }
  // Deletes the payloads of scraps that expired while the store was closed, after the lock is
  // released.
  delete_payloads(doomed);
}

void JunkStore::prune_locked(std::vector<std::string>& doomed) {
  const int64_t now = now_unix();
  std::erase_if(items_, [&](const JunkItem& it) {
    // For example, when=1000 and ttl_hours=2 expire once now reaches 1000+7200=8200. A ttl of 0 or
    // less keeps the scrap forever.
    const bool gone = it.ttl_hours > 0 && now >= it.when + it.ttl_hours * 3600;
    if (gone) payloads_of(it, doomed);
    return gone;
  });
}

std::string JunkStore::add_locked(JunkItem item, std::vector<std::string>& doomed) {
  // Each stored scrap gets its id and time here, overriding whatever the caller set.
  item.id = new_id();
  item.when = now_unix();
  std::string id = item.id;
  items_.insert(items_.begin(), std::move(item));
  // Once the list reaches kJunkCap, each further scrap pushes the oldest out at the back, and its
  // payloads go to doomed.
  while (items_.size() > kJunkCap) {
    payloads_of(items_.back(), doomed);
    items_.pop_back();
  }
  return id;
}

std::pair<uint64_t, std::string> JunkStore::persist_locked() {
  // The number is taken under mu_, so save numbers follow the order in which the list states
  // arose.
  return {++save_seq_, items_.empty() ? std::string("null") : encode_junk(items_)};
}

void JunkStore::write(std::pair<uint64_t, std::string> save) {
  std::lock_guard lk(save_mu_);
  // A save that took its snapshot earlier but arrives here later is dropped, so it can't replace a
  // newer junk.json.
  if (save.first <= written_seq_) return;
  // A failure keeps the last junk.json; the next change tries again.
  if (!base::write_private_atomic(json_path(), base::as_bytes(save.second), base::TempStyle::kSibling))
    written_seq_ = save.first;
}

void JunkStore::delete_payloads(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    const fs::path path = os::path_of_utf8(p);
    if (!inside(dir_, path)) continue;  // a pulled file, or anything else outside the folder
    std::error_code ec;
    // Errors are ignored; remove_all deletes a files scrap's whole folder, including subfolders.
    fs::remove_all(path, ec);
  }
}

std::string JunkStore::insert(JunkItem item) {
  std::vector<std::string> doomed;
  std::pair<uint64_t, std::string> save;
  std::string id;
  {
    std::lock_guard lk(mu_);
    id = add_locked(std::move(item), doomed);
    save = persist_locked();
  }
  // Saves first, then deletes the pushed-out payloads, then runs the hook, all outside mu_.
  write(std::move(save));
  delete_payloads(doomed);
  changed();
  return id;
}

namespace {

// Writes a scrap's payload file, owner-only; its path, or empty (and no file)
// when the write failed.
std::string write_payload(const fs::path& file, base::BytesView bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  std::error_code ec;
  // The stream state is checked after close(), so a failed open, write or flush all count as
  // failure, and a partial file is removed.
  if (!out) {
    fs::remove(file, ec);
    return {};
  }
  fs::permissions(file, kFilePerms, ec);
  return os::utf8_of(file);
}

}  // namespace

std::string JunkStore::add_text(const std::string& origin, const std::string& text, int64_t ttl_hours) {
  // Nothing but white space: the call is ignored, returns an empty id and runs no hook.
  if (one_line(text, 0).empty()) return {};  // nothing but white space
  const std::string_view head = text_head(text);
  // A shorter head means the text exceeds kTextHeadBytes.
  if (head.size() < text.size()) return add_long_text(origin, text, ttl_hours);
  std::vector<std::string> doomed;
  std::pair<uint64_t, std::string> save;
  std::string id;
  {
    std::lock_guard lk(mu_);
    // The signature includes the origin, so the same text from another device is still added. Only
    // the last signature is compared: adding A, then B, then A again adds three scraps.
    std::string sig = "t:" + origin + ":" + text;
    if (sig == last_sig_) return {};
    last_sig_ = std::move(sig);
    JunkItem it;
    it.kind = "text";
    it.origin = origin;
    it.text = text;
    it.preview = clip_preview(text);
    it.ttl_hours = ttl_hours;
    id = add_locked(std::move(it), doomed);
    save = persist_locked();
  }
  write(std::move(save));
  delete_payloads(doomed);
  changed();
  return id;
}

std::string JunkStore::add_long_text(const std::string& origin, const std::string& text, int64_t ttl_hours) {
  // The signature of a long text is its size and digest, never a copy; its
  // own prefix keeps it from ever equalling a short text's.
  unsigned char digest[crypto_generichash_BYTES];
  // Hashes the whole text with libsodium's generic hash, so repeating a large text is detected
  // without keeping a copy of it.
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr,
                     0);
  std::string sig = fmt::format("T:{}:{}:{}", origin, text.size(), base::hex_encode(base::BytesView(digest, sizeof digest)));
  {
    std::lock_guard lk(mu_);
    if (sig == last_sig_) return {};
    // The signature is recorded before the payload is written, so a repeat is skipped even when
    // this write fails.
    last_sig_ = std::move(sig);
  }
  JunkItem it;
  it.kind = "text";
  it.origin = origin;
  it.text = std::string(text_head(text));
  // The preview of the head: the card shows no more than its start.
  it.preview = clip_preview(it.text);
  it.ttl_hours = ttl_hours;
  // The file name uses a fresh new_id of its own, not the id that insert later gives the scrap.
  const fs::path file = dir_ / ("text-" + new_id() + ".txt");
  it.text_file = write_payload(file, base::as_bytes(text));  // on failure the head alone stays
  return insert(std::move(it));
}

std::string JunkStore::add_image_png(const std::string& origin, base::BytesView png, int64_t ttl_hours) {
  if (png.empty()) return {};
  // Repeats are detected by the platform's img_key of the PNG bytes together with the origin.
  std::string sig = fmt::format("i:{}:{}", origin, platform::img_key(png));
  {
    std::lock_guard lk(mu_);
    if (sig == last_sig_) return {};
    last_sig_ = std::move(sig);
  }
  JunkItem it;
  it.kind = "image";
  it.origin = origin;
  it.preview = "Image";
  it.ttl_hours = ttl_hours;
  const fs::path file = dir_ / ("img-" + new_id() + ".png");
  // Empty when the write failed; the scrap is still added, showing only "Image".
  it.path = write_payload(file, png);
  // The item's receipt waits for this: a decode that would wait for others
  // is made later instead.
  std::optional<std::string> thumb = thumb_now(png);
  if (thumb) it.thumb = std::move(*thumb);
  // Deferred only when every decoder was busy and the file exists, since the worker decodes from
  // the file.
  const std::string later = thumb || it.path.empty() ? std::string() : it.path;
  std::string id = insert(std::move(it));
  // Queued after insert so the worker can find the scrap by its id.
  if (!later.empty() && !id.empty()) thumb_later(id, {os::path_of_utf8(later)});
  return id;
}

std::string JunkStore::add_files(const std::string& origin, const fs::path& folder,
                                 const std::vector<std::string>& names, int64_t ttl_hours) {
  if (names.empty()) return {};
  JunkItem it;
  it.kind = "files";
  it.origin = origin;
  it.path = os::utf8_of(folder);
  it.names = names;
  it.preview = files_preview(names);
  it.ttl_hours = ttl_hours;
  std::vector<fs::path> later;
  // For example, with names {a.txt, b.png, c.jpg}, a.txt is skipped and b.png is tried now. If the
  // decoders are busy, b.png and c.jpg are both deferred in that order.
  for (const auto& n : names) {
    if (!is_image_name(n)) continue;
    const fs::path file = folder / os::path_of_utf8(n);
    if (!later.empty()) {
      later.push_back(file);
      continue;
    }
    auto data = base::read_file(file);
    // An unreadable file is skipped and is not retried later.
    if (!data) continue;
    std::optional<std::string> thumb = thumb_now(*data);
    if (!thumb) {
      later.push_back(file);  // this one and the next are tried later
      continue;
    }
    it.thumb = std::move(*thumb);
    // An image that did not decode leaves the thumbnail empty, so the next image name is tried.
    if (!it.thumb.empty()) break;
  }
  std::string id = insert(std::move(it));
  if (!later.empty() && !id.empty()) thumb_later(id, std::move(later));
  return id;
}

void JunkStore::thumb_later(const std::string& id, std::vector<fs::path> files) {
  std::lock_guard lk(thumb_mu_);
  // After the destructor began, jobs are ignored so no worker is started or fed.
  if (thumbs_closed_) return;
  thumb_queue_.push_back({id, std::move(files)});
  // The worker thread is started lazily under thumb_mu_, so at most one ever runs.
  if (!thumb_worker_.joinable()) thumb_worker_ = std::thread([this] { run_thumbs(); });
  thumb_cv_.notify_one();
}

void JunkStore::run_thumbs() {
  std::unique_lock lk(thumb_mu_);
  for (;;) {
    // Closing wins over pending jobs, so shutdown does not wait for the queue to empty.
    thumb_cv_.wait(lk, [&] { return thumbs_closed_ || !thumb_queue_.empty(); });
    if (thumbs_closed_) return;
    LaterThumb job = std::move(thumb_queue_.front());
    thumb_queue_.pop_front();
    // Unlocked while the files are read and decoded, so thumb_later can keep queuing jobs.
    lk.unlock();
    std::string thumb;
    for (const auto& f : job.files) {
      thumb = thumb_from_image_file(f);
      if (!thumb.empty()) break;
    }
    bool found = false;
    std::pair<uint64_t, std::string> save;
    if (!thumb.empty()) {
      std::lock_guard items_lk(mu_);
      // The scrap may have been removed or pushed out by the cap meanwhile; then nothing is set or
      // saved.
      for (auto& it : items_) {
        if (it.id != job.id) continue;
        it.thumb = std::move(thumb);
        found = true;
      }
      if (found) save = persist_locked();
    }
    if (found) {
      write(std::move(save));
      changed();
    }
    // Relocked before the next wait, which needs the lock held.
    lk.lock();
  }
}

std::string JunkStore::add_shadow(const std::string& origin, const std::string& peer, const std::string& offer_id,
                                  const std::string& name, int64_t size, bool is_dir, int64_t ttl_hours) {
  // Without an offer id and a peer, the scrap could never be fetched, so the call is ignored.
  if (offer_id.empty() || peer.empty()) return {};
  JunkItem it;
  it.kind = "files";
  it.origin = origin;
  it.names = {name};
  it.preview = name;
  it.ttl_hours = ttl_hours;
  // A shadow has no path until complete_shadow; load marks it again by the same rule.
  it.xfer = "shadow";
  it.shadow_id = offer_id;
  it.shadow_peer = peer;
  it.shadow_size = size;
  it.shadow_dir = is_dir;
  return insert(std::move(it));
}

void JunkStore::set_shadow_state(const std::string& id, const std::string& mark) {
  {
    std::lock_guard lk(mu_);
    // Sets xfer, which is not stored, so no save follows. The hook runs even when no scrap
    // matched.
    for (auto& it : items_)
      if (it.id == id) it.xfer = mark;
  }
  changed();
}

std::optional<JunkItem> JunkStore::begin_pull(const std::string& id) {
  std::optional<JunkItem> out;
  {
    std::lock_guard lk(mu_);
    for (auto& it : items_) {
      if (it.id != id) continue;
      // "sending" is refused, so at most one fetch per shadow runs.
      if (it.shadow_id.empty() || it.shadow_peer.empty() || it.xfer == "sending") return std::nullopt;
      it.xfer = "sending";
      out = it;
    }
  }
  if (out) changed();
  return out;
}

void JunkStore::complete_shadow(const std::string& id, const fs::path& fetched) {
  std::pair<uint64_t, std::string> save;
  {
    std::lock_guard lk(mu_);
    for (auto& it : items_) {
      if (it.id != id) continue;
      // For example, a fetched /s/junk/r/pic.png gives path /s/junk/r and names {pic.png}.
      const std::string base = os::utf8_of(fetched.filename());
      it.path = os::utf8_of(fetched.parent_path());
      it.names = {base};
      it.preview = base;
      it.xfer = "sent";
      // Clearing shadow_id turns it into a plain files scrap, so load no longer marks it as a
      // shadow.
      it.shadow_id.clear();
    }
    // Saved even when no scrap matched the id.
    save = persist_locked();
  }
  write(std::move(save));
  changed();
}

void JunkStore::mark_xfer(bool outgoing, const std::string& mark) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    JunkItem* best = nullptr;
    for (auto& it : items_) {
      // A shadow's mark is its fetch's own.
      if (!it.shadow_id.empty()) continue;
      const bool here = it.origin == kThisPC;
      // Outgoing marks go to this PC's newest files or image scrap; incoming marks go to the
      // newest scrap from another device.
      const bool candidate = outgoing ? here && (it.kind == "files" || it.kind == "image") : !here;
      if (!candidate) continue;
      if (!best || it.when > best->when) best = &it;  // ties: the one nearer the front
    }
    // Returns with no hook when there is no candidate or the mark is already set.
    if (!best || best->xfer == mark) return;
    best->xfer = mark;
    id = best->id;
    // "sending" stays until another mark replaces it. Other marks are cleared after kMarkHold,
    // unless the store was closed or has no timers.
    if (mark != "sending" && !closed_ && opts_.timers) {
      // The timer holds a weak_ptr, so a store destroyed before the timer fires is never touched.
      std::weak_ptr<JunkStore> weak = weak_from_this();
      auto tid = opts_.timers->after(kMarkHold, [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        bool cleared = false;
        {
          std::lock_guard lk(self->mu_);
          if (self->closed_) return;
          for (auto& it : self->items_)
            if (it.id == id && !it.xfer.empty() && it.xfer != "sending" && it.shadow_id.empty()) {
              it.xfer.clear();
              cleared = true;
            }
        }
        if (cleared) self->changed();
      });
      if (tid) timers_.push_back(tid);
      // Old ones have long run: cancelling them at close is all they are kept for.
      if (timers_.size() > 64) timers_.erase(timers_.begin(), timers_.begin() + 32);
    }
  }
  // Reached only when a mark changed, and called after mu_ is released.
  changed();
}

void JunkStore::set_send_xfer(const std::string& mark) { mark_xfer(true, mark); }
void JunkStore::mark_received() { mark_xfer(false, "sent"); }

void JunkStore::remove(const std::string& id) {
  std::vector<std::string> doomed;
  std::pair<uint64_t, std::string> save;
  {
    std::lock_guard lk(mu_);
    // An unknown id removes nothing, but the list is still saved and the hook still runs.
    std::erase_if(items_, [&](const JunkItem& it) {
      if (it.id != id) return false;
      payloads_of(it, doomed);
      return true;
    });
    save = persist_locked();
  }
  delete_payloads(doomed);
  write(std::move(save));
  changed();
}

void JunkStore::clear() {
  std::vector<std::string> doomed;
  std::pair<uint64_t, std::string> save;
  {
    std::lock_guard lk(mu_);
    for (const auto& it : items_) payloads_of(it, doomed);
    items_.clear();
    // Forgetting the last signature lets the same text or image be added again right after
    // clearing.
    last_sig_.clear();
    save = persist_locked();
  }
  delete_payloads(doomed);
  write(std::move(save));
  changed();
}

// Returns a copy, so the caller may keep it after the lock is released.
std::optional<JunkItem> JunkStore::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  for (const auto& it : items_)
    if (it.id == id) return it;
  return std::nullopt;
}

std::vector<JunkItem> JunkStore::items() const {
  std::lock_guard lk(mu_);
  return items_;
}

std::vector<UiJunk> JunkStore::snapshot() {
  std::vector<std::string> doomed;
  std::vector<UiJunk> rows;
  {
    std::lock_guard lk(mu_);
    // The pruned list is not saved here. The expired scraps leave junk.json at the next save, or
    // are pruned again at the next load.
    prune_locked(doomed);
    rows.reserve(items_.size());
    for (const auto& it : items_)
      rows.push_back(UiJunk{it.id, it.kind, it.origin, it.preview, it.thumb,
                            it.ttl_hours > 0 ? it.when + it.ttl_hours * 3600 : 0, it.xfer});
  }
  delete_payloads(doomed);
  return rows;
}

std::string JunkStore::last_preview() const {
  std::lock_guard lk(mu_);
  // items_ is newest first, so the front holds the latest scrap.
  return items_.empty() ? std::string() : items_.front().preview;
}

void JunkStore::close() {
  std::vector<base::Timers::Id> ids;
  {
    std::lock_guard lk(mu_);
    // Once closed_ is set, later marks arm no timers, and callbacks already queued return without
    // changes.
    closed_ = true;
    ids.swap(timers_);
  }
  // The ids were swapped out under mu_, and the cancels run after it is released.
  if (opts_.timers)
    for (auto t : ids) opts_.timers->cancel(t);
}

}  // namespace tarnel::app
