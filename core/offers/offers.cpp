/*
 * Keeps the files and folders offered to peers, saves their list as JSON through OffersWriter, and
 * serves and fetches their bytes over a stream. The fetcher sends the offer id (length-prefixed)
 * and a big-endian 8-byte offset; the server answers with the 8-byte total T, then the bytes from
 * that offset, zipping a folder anew for each fetch and sending it from zero. The fetcher appends
 * to a ".part" file so a broken fetch can resume, then renames it or unpacks the folder. offered_
 * and held_ are shared under mu_; bytes offered by offer_writing stay in held_ until one writer
 * thread has written them.
 */
#include "core/offers/offers.h"

#include <sodium.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/jsonx.h"
#include "base/statefile.h"
#include "core/log/corrlog.h"
#include "core/wire/frame.h"
#include "os/os.h"
#include "p2p/core/errors.h"

namespace tarnel {

using base::Error;
using base::Result;
using p2p::PeerId;

namespace {

// A system error as its operation and the system's text, never a path.
Error sys_error(std::string_view op, int err) {
  return Error::system(fmt::format("{}: {}", op, std::generic_category().message(err)), err);
}

// Stores the low n bytes of v, most significant first: v = 0x0102 with n = 4 gives 00 00 01 02.
void put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t get_be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Signed values go out as their two's-complement bits: -1 becomes eight 0xff bytes and read_i64
// gives back -1.
Error write_i64(Stream& s, int64_t v) {
  uint8_t b[8];
  put_be(b, static_cast<uint64_t>(v), 8);
  return s.write(base::BytesView(b, 8));
}
Result<int64_t> read_i64(Stream& s) {
  uint8_t b[8];
  if (auto e = read_full(s, base::MutBytesView(b, 8))) return e;
  return static_cast<int64_t>(get_be(b, 8));
}

int64_t unix_seconds(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Removes the file when the scope ends.
struct TempFile {
  // Empty means there is nothing to remove; handle_file_fetch sets it only once a folder's archive
  // exists.
  fs::path path;
  ~TempFile() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

}  // namespace

// A 4-byte big-endian length, then the bytes; a text over kMaxOfferIdLen is refused before
// anything is written.
Error write_short_string(Stream& s, std::string_view text) {
  if (text.size() > kMaxOfferIdLen) return errIdTooLong;
  std::string buf(4 + text.size(), '\0');
  put_be(reinterpret_cast<uint8_t*>(buf.data()), text.size(), 4);
  std::copy(text.begin(), text.end(), buf.begin() + 4);
  return s.write(base::as_bytes(buf));
}

Result<std::string> read_short_string(Stream& s) {
  uint8_t b[4];
  if (auto e = read_full(s, base::MutBytesView(b, 4))) return e;
  const uint64_t n = get_be(b, 4);
  // The length is checked before allocating, so an oversized length costs no memory.
  if (n > kMaxOfferIdLen) return errIdTooLong;
  std::string text(n, '\0');
  if (auto e = read_full(s, base::MutBytesView(reinterpret_cast<uint8_t*>(text.data()), n))) return e;
  return text;
}

// Lists the offers in JSON, leaving out ids in skip (bytes still held, file not yet written),
// numbered with the next seq_; every call here holds mu_, so seq_ follows the order the lists were
// made.
OffersWriter::Snapshot OffersWriter::snapshot(const std::map<std::string, Offer>& offers,
                                              const std::map<std::string, std::shared_ptr<const base::Bytes>>* skip) {
  base::json arr = base::json::array();
  for (const auto& [id, o] : offers) {
    if (skip && skip->count(id)) continue;
    base::json j = base::json::object();
    j["id"] = id;
    j["path"] = os::utf8_of(o.path);
    j["name"] = o.name;
    j["size"] = o.size;
    j["isDir"] = o.is_dir;
    j["at"] = unix_seconds(o.at);
    arr.push_back(std::move(j));
  }
  return Snapshot{++seq_, base::dump_json(arr, 2)};
}

// Saves run after mu_ is released and can arrive out of order, so a snapshot no newer than the
// last one written is dropped; written_ moves only on success.
void OffersWriter::write(const Snapshot& s) {
  if (dir_.empty()) return;
  std::lock_guard lk(mu_);
  if (s.seq <= written_) return;  // a newer list is already on disk
  if (!base::write_private_atomic(dir_ / std::string(kOffersFile), base::as_bytes(s.text), base::TempStyle::kSibling))
    written_ = s.seq;
}

OfferService::OfferService(ServiceEnv env, LinkService& links, const TransferEvents& progress)
    : env_(std::move(env)), links_(links), progress_(progress), writer_(env_.state_dir) {}

Admission OfferService::admission() {
  return Admission{
      .paired = false, .pause = PauseRule::none, .limited_ok = true, .kind = TrafficClass::transfer, .reset = true};
}

void OfferService::save(OffersWriter::Snapshot s) { writer_.write(s); }

std::vector<Offer> OfferService::offers() const {
  std::lock_guard lk(mu_);
  std::vector<Offer> out;
  for (const auto& [id, o] : offered_) out.push_back(o);
  return out;
}

Result<OfferInfo> OfferService::offer_file(const fs::path& path) {
  std::error_code ec;
  // fs::status follows links, so a link is offered as what it points to; a folder's size is summed
  // now and not updated later.
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return sys_error("stat", ec ? ec.value() : ENOENT);
  const bool is_dir = fs::is_directory(st);
  int64_t size = 0;
  if (is_dir) {
    size = dir_byte_size(path);
  } else {
    const auto n = fs::file_size(path, ec);
    if (ec) return sys_error("stat", ec.value());
    size = static_cast<int64_t>(n);
  }
  Offer o;
  o.path = path;
  o.size = size;
  o.is_dir = is_dir;
  return add_offer(std::move(o), nullptr);
}

// Gives the offer its id, name and time, drops the offers over a day old and
// adds it, with the bytes its fetches read while they are being written.
Result<OfferInfo> OfferService::add_offer(Offer o, std::shared_ptr<const base::Bytes> held) {
  uint8_t raw[16];
  randombytes_buf(raw, sizeof raw);
  o.id = base::hex_encode(base::BytesView(raw, sizeof raw));
  o.name = os::utf8_of(o.path.filename());
  // A path ending in a separator or "." has no usable filename, so "/x/docs/" is named "docs".
  if (o.name.empty() || o.name == ".") o.name = os::utf8_of(o.path.parent_path().filename());
  o.at = env_.now();
  OffersWriter::Snapshot snap;
  {
    std::lock_guard lk(mu_);
    // Age is measured against the new offer's time; erase returns the next iterator, so the loop
    // stays valid while removing.
    for (auto it = offered_.begin(); it != offered_.end();)
      it = o.at - it->second.at > kOfferLifetime ? offered_.erase(it) : std::next(it);
    offered_[o.id] = o;
    if (held) held_[o.id] = std::move(held);
    // Taken under mu_ but saved after it is released, so a slow disk never blocks other calls on
    // mu_.
    snap = writer_.snapshot(offered_, &held_);
  }
  save(std::move(snap));
  return OfferInfo{o.id, o.name, o.size, o.is_dir};
}

// bytes must not be null: the offer is fetchable from memory at once, while its file is written
// later by the writer thread, which starts on first use.
Result<OfferInfo> OfferService::offer_writing(const fs::path& path, std::shared_ptr<const base::Bytes> bytes) {
  Offer o;
  o.path = path;
  o.size = static_cast<int64_t>(bytes->size());
  auto made = add_offer(std::move(o), std::move(bytes));
  if (!made) return made;
  {
    std::lock_guard lk(write_mu_);
    to_write_.push_back(made->id);
    if (!writer_thread_.joinable()) writer_thread_ = std::thread([this] { write_held(); });
  }
  write_cv_.notify_all();
  return made;
}

// The writer thread: each queued offer's bytes into its file, then the bytes
// let go (a fetch reading them keeps its own reference).
void OfferService::write_held() {
  std::unique_lock wl(write_mu_);
  for (;;) {
    // Wakes for work or for stop; after stop it still writes every queued item and returns only
    // once the queue is empty.
    write_cv_.wait(wl, [&] { return write_stop_ || !to_write_.empty(); });
    if (to_write_.empty()) return;
    const std::string id = std::move(to_write_.front());
    to_write_.pop_front();
    // Set before write_mu_ is released, so wait_writes can't see an empty queue and return while
    // this item is still being written.
    writing_ = true;
    wl.unlock();
    std::shared_ptr<const base::Bytes> bytes;
    fs::path path;
    {
      std::lock_guard lk(mu_);
      if (auto it = held_.find(id); it != held_.end()) bytes = it->second;
      if (auto it = offered_.find(id); it != offered_.end()) path = it->second.path;
    }
    // An offer expired meanwhile has no path, so nothing is written and it counts as a success.
    Error e = bytes && !path.empty() ? base::write_private_in_place(path, *bytes) : Error();
    std::optional<OffersWriter::Snapshot> snap;
    {
      std::lock_guard lk(mu_);
      // The held bytes go whatever the outcome; on success the list is resaved with this offer in
      // it, on failure only if the offer was still listed and is now removed.
      held_.erase(id);
      // Written: the offer joins the saved list; failed: it goes.
      if (!e || offered_.erase(id) > 0) snap = writer_.snapshot(offered_, &held_);
    }
    // Let go before the save, whose sync may wait long on a busy disk while
    // the next item's bytes are already being read.
    bytes.reset();
    if (snap) save(std::move(*snap));
    if (e) ilog("xfer: offer id={} → DROPPED writing the offered file failed: {}", xfer_key(id), e.message());
    wl.lock();
    writing_ = false;
    write_cv_.notify_all();
  }
}

// Blocks until the queue is empty and no item is mid-write; an offer queued after it returns isn't
// waited for.
void OfferService::wait_writes() {
  std::unique_lock wl(write_mu_);
  write_cv_.wait(wl, [&] { return to_write_.empty() && !writing_; });
}

OfferService::~OfferService() {
  {
    std::lock_guard lk(write_mu_);
    // Set under write_mu_ so the writer can't miss it between its check and its wait; queued items
    // are still written before join returns.
    write_stop_ = true;
  }
  write_cv_.notify_all();
  if (writer_thread_.joinable()) writer_thread_.join();
}

// Loads nothing when the file is missing, unreadable or not a JSON array, and nothing at all if
// any single item is malformed.
void OfferService::load_offers() {
  if (env_.state_dir.empty()) return;
  auto data = base::read_file(env_.state_dir / std::string(kOffersFile));
  if (!data) return;
  auto doc = base::parse_json(base::to_string(*data));
  if (!doc || !doc->is_array()) return;
  std::vector<Offer> read;
  for (const auto& j : *doc) {
    if (!j.is_object()) return;
    Offer o;
    try {
      o.id = j.at("id").get<std::string>();
      o.path = os::path_of_utf8(j.at("path").get<std::string>());
      o.name = j.at("name").get<std::string>();
      o.size = j.at("size").get<int64_t>();
      o.is_dir = j.at("isDir").get<bool>();
      o.at = base::SysTime(std::chrono::seconds(j.at("at").get<int64_t>()));
    } catch (const std::exception&) {
      return;  // a file that does not decode loads nothing
    }
    read.push_back(std::move(o));
  }
  const auto now = env_.now();
  std::vector<Offer> kept;
  for (auto& o : read) {
    std::error_code ec;
    if (now - o.at <= kOfferLifetime && fs::exists(o.path, ec)) kept.push_back(std::move(o));
  }
  std::optional<OffersWriter::Snapshot> snap;
  {
    std::lock_guard lk(mu_);
    for (auto& o : kept) offered_[o.id] = o;
    // Resaves when the map's size differs from the count read: 3 read, 1 expired, into an empty
    // map gives 2, so the pruned list is written.
    if (offered_.size() != read.size()) snap = writer_.snapshot(offered_, &held_);
  }
  if (snap) save(std::move(*snap));
}

// Serves one fetch: only pinned, unpaused peers are served, and a bad id or offset read resets the
// stream with no reply.
void OfferService::handle_file_fetch(const base::Context&, Stream& s) {
  const PeerId peer = s.remote_peer();
  const std::string pid = peer.to_string();
  const std::string from = log_peer(env_.self().to_string()), to = log_peer(pid);

  const bool pinned = env_.trust->is_pinned(peer);
  const bool paused = env_.state->paused_for(peer);
  if (!pinned || paused) {
    if (env_.corr->throttle("xfer-refuse|" + pid, kXferRefusalMute))
      ilog("xfer: send REFUSED from={} to={} paired={} paused={}", from, to, pinned, paused);
    s.reset();
    return;
  }
  if (limited_inbound(env_, s, TrafficClass::transfer)) {
    s.reset();
    return;
  }
  auto id = read_short_string(s);
  if (!id) {
    s.reset();
    return;
  }
  auto asked = read_i64(s);
  if (!asked) {
    s.reset();
    return;
  }
  std::optional<Offer> found;
  std::shared_ptr<const base::Bytes> held;  // the bytes while the file is being written
  std::optional<OffersWriter::Snapshot> snap;
  {
    std::lock_guard lk(mu_);
    // A fetch renews the offer's time, so an offer in use doesn't expire, and the list is
    // snapshotted again to save it.
    if (auto it = offered_.find(*id); it != offered_.end()) {
      it->second.at = env_.now();
      found = it->second;
      snap = writer_.snapshot(offered_, &held_);
      // held is copied, so the bytes outlive the writer thread erasing them from held_.
      if (auto h = held_.find(*id); h != held_.end()) held = h->second;
    }
  }
  if (!found) {
    ilog("xfer: send REFUSED from={} to={} reason=unknown-or-expired-offer", from, to);
    s.reset();
    return;
  }
  // The renewed time is saved once the stream has ended (this is destroyed
  // after the ending below): a sync of "offers.json" that waits on the disk,
  // or on another save under way, never holds up the bytes.
  struct SaveAfter {
    OfferService& svc;
    std::optional<OffersWriter::Snapshot> snap;
    ~SaveAfter() {
      if (snap) svc.save(std::move(*snap));
    }
  } save_after{*this, std::move(snap)};

  const std::string key = xfer_key(*id);
  int64_t total = 0, reached = 0;
  std::string outcome = "FAILED (stream ended early)";
  // The summary line, then the stream's end: a reset before T was sent (a
  // refusal), a close after it.
  struct Ending {
    std::function<void()> log;
    Stream& s;
    bool sent_total = false;
    ~Ending() {
      log();
      if (sent_total) s.close();
      else s.reset();
    }
  } ending{[&] { ilog("xfer: send id={} from={} to={} size={} sent={} → {}", key, from, to, total, reached, outcome); },
           s};

  // Declared after ending, so the temporary archive is deleted before the stream is closed or
  // reset.
  TempFile archive;
  fs::path src = found->path;
  int64_t offset = *asked;
  if (found->is_dir) {
    auto z = zip_to_temp(found->path);
    if (!z) {
      outcome = "FAILED zipping the folder: " + z.error().message();
      return;
    }
    archive.path = *z;
    src = *z;
    // The archive is made anew for each fetch, so the asked offset is ignored and it is sent from
    // zero.
    offset = 0;
  }
  std::ifstream in;
  if (held) {
    total = static_cast<int64_t>(held->size());
  } else {
    in.open(src, std::ios::binary);
    if (!in) {
      outcome = "FAILED opening the offered file: " + sys_error("open", errno ? errno : ENOENT).message();
      return;
    }
    // The size is taken by seeking to the end, then back to the start.
    in.seekg(0, std::ios::end);
    total = static_cast<int64_t>(in.tellg());
    in.seekg(0, std::ios::beg);
    if (!in || total < 0) {
      outcome = "FAILED opening the offered file: " + sys_error("seek", errno ? errno : EIO).message();
      return;
    }
  }
  // An offset equal to total is allowed: T is sent and no bytes follow. A refusal resets the
  // stream, the reset fetch_file's retry from zero looks for.
  if (offset < 0 || offset > total) {
    outcome = fmt::format("REFUSED bad resume offset {}", offset);
    return;
  }
  ilog("xfer: send id={} from={} to={} size={} offset={} dir={} → START", key, from, to, total, offset,
       found->is_dir);
  if (offset > 0 && !held) {
    in.seekg(offset);
    if (!in) {
      return;
    }
  }
  // If T can't be written, sent_total stays false and the stream is reset.
  if (write_i64(s, total)) return;
  ending.sent_total = true;
  auto emit = [&](int64_t sent, bool done, bool ok) {
    progress_.emit_progress(peer, found->name, kDirSend, sent, total, done, ok);
  };
  emit(offset, false, false);
  std::vector<uint8_t> buf(held ? 0 : kFetchChunk);
  int64_t pos = offset;
  for (;;) {
    // A chunk: the held bytes in place, or a read of the file.
    const uint8_t* chunk = buf.data();
    int64_t n = 0;
    bool end = false;
    if (held) {
      // Example: total 10 and pos 4 give n = 6 when the chunk is larger, and end is true.
      n = std::min<int64_t>(static_cast<int64_t>(kFetchChunk), total - pos);
      chunk = held->data() + pos;
      end = pos + n == total;
    } else {
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      n = in.gcount();
      // The last partial read both returns bytes and sets eof; they are written before the loop
      // ends.
      end = in.eof();
    }
    if (n > 0) {
      if (auto e = s.write(base::BytesView(chunk, static_cast<size_t>(n)))) {
        outcome = "FAILED writing: " + e.message();
        reached = pos;
        emit(pos, true, false);
        return;
      }
      pos += n;
      emit(pos, false, false);
    }
    if (end) break;
    if (!held && !in) {
      outcome = "FAILED reading the source: " + sys_error("read", errno ? errno : EIO).message();
      reached = pos;
      emit(pos, true, false);
      return;
    }
  }
  reached = total;
  outcome = "WRITTEN";
  emit(total, true, true);
}

// Wraps fetch_file with start and result log lines; the logged size is measured on disk
// afterwards, summed with dir_byte_size for a folder.
Result<fs::path> OfferService::fetch_file_logged(const base::Context& ctx, const std::string& peer,
                                                 const std::string& offer_id, const std::string& name, bool is_dir,
                                                 const fs::path& dest) {
  const std::string key = xfer_key(offer_id);
  const std::string from = log_peer_string(peer), to = log_peer(env_.self().to_string());
  ilog("xfer: recv id={} from={} to={} dir={} → START", key, from, to, is_dir);
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch_file(ctx, peer, offer_id, name, is_dir, dest);
  const auto took = base::go_duration(base::go_round(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1)));
  if (r) {
    int64_t size = 0;
    std::error_code ec;
    if (fs::is_directory(*r, ec)) size = dir_byte_size(*r);
    else if (auto n = fs::file_size(*r, ec); !ec) size = static_cast<int64_t>(n);
    ilog("xfer: recv id={} from={} to={} size={} → OK in {}", key, from, to, size, took);
  } else {
    ilog("xfer: recv id={} from={} to={} → FAILED after {}: {}", key, from, to, took, r.error());
  }
  return r;
}

namespace {

// One exchange up to T: the id and offset written, T read.
struct Asked {
  std::unique_ptr<Stream> s;
  int64_t total = 0;
};

}  // namespace

Result<fs::path> OfferService::fetch_file(const base::Context& ctx, const std::string& peer_text,
                                          const std::string& offer_id, const std::string& name, bool is_dir,
                                          const fs::path& dest) {
  auto peer = PeerId::parse(peer_text);
  if (!peer) return peer.error();
  // The id comes from the device and goes into file names here: one that
  // would leave the folder, name a stream or be refused there is not asked.
  if (auto why = offer_id_name_problem(offer_id); !why.empty())
    return Error::make(fmt::format("the offer id can't be used in a file name ({})", why));
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return sys_error("mkdir", ec.value());
  auto final_name = fetch_final_name(name, windows_name_rules());
  if (!final_name) return final_name.error();
  const fs::path final_path = dest / os::path_of_utf8(*final_name);
  // The part name carries the id's name part, so the same name fetched from two offers uses two
  // part files: "a.pdf" gives "a.pdf.<part>.part".
  const std::string part_name = *final_name + "." + std::string(offer_id_in_name(offer_id)) + ".part";
  const fs::path part = dest / os::path_of_utf8(part_name);

  // Only this offer's part file of the name may remain.
  const std::string stale_head = *final_name + ".";
  for (auto it = fs::directory_iterator(dest, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string n = os::utf8_of(it->path().filename());
    // The length check keeps both compares in range; any other "<final name>.….part" is removed,
    // such as an earlier offer's part of the same name.
    if (n == part_name || n.size() < stale_head.size() + 5) continue;
    if (n.compare(0, stale_head.size(), stale_head) == 0 && n.compare(n.size() - 5, 5, ".part") == 0) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }

  int64_t offset = 0;
  if (is_dir) {
    // A folder is always fetched from zero, as the server zips it anew each time.
    fs::remove(part, ec);
  } else if (auto n = fs::file_size(part, ec); !ec) {
    // An existing part file's size is the resume offset; with none, file_size fails and the offset
    // stays 0.
    offset = static_cast<int64_t>(n);
  }

  if (auto e = links_.refuse_on_limited_link(*peer, TrafficClass::transfer, 0)) return e;

  auto ask = [&](int64_t from) -> Result<Asked> {
    auto s = env_.host->open_stream(ctx, *peer, {std::string(kFileFetchProtocol)});
    if (!s) return s.error();
    Asked a{std::move(*s)};
    if (auto e = write_short_string(*a.s, offer_id)) return e;
    if (auto e = write_i64(*a.s, from)) return e;
    auto t = read_i64(*a.s);
    if (!t) return t.error();
    a.total = *t;
    return a;
  };
  auto asked = ask(offset);
  if (!asked && offset > 0 && base::is(asked.error(), p2p::errStreamReset)) {
    // A part file longer than what is served now is refused: ask once more
    // from the start, and start the part file over only when that is taken.
    auto again = ask(0);
    // If asking from zero fails too, the first error is returned and the part file is left as it
    // was.
    if (!again) return asked.error();
    offset = 0;
    std::ofstream(part, std::ios::binary | std::ios::trunc);
    asked = std::move(again);
  }
  if (!asked) return asked.error();
  std::unique_ptr<Stream> s = std::move(asked->s);
  struct Closer {
    Stream& s;
    ~Closer() { s.close(); }
  } closer{*s};
  const int64_t total = asked->total;
  // A T below the offset means the part file can't belong to what is served; it is removed so the
  // next try starts over.
  if (total < 0 || total < offset) {
    fs::remove(part, ec);
    return errSizeMismatch;
  }

  std::ofstream out(part, std::ios::binary | std::ios::app);
  if (!out) return sys_error("open", errno ? errno : EIO);
  auto emit = [&](int64_t sent, bool done, bool ok) {
    progress_.emit_progress(*peer, name, kDirReceive, sent, total, done, ok);
  };
  emit(offset, false, false);
  std::vector<uint8_t> buf(kFetchChunk);
  int64_t have = offset;
  while (have < total) {
    // Never asks for more than what remains, so no byte past T is read here.
    const size_t want = static_cast<size_t>(std::min<int64_t>(kFetchChunk, total - have));
    auto r = s->read(base::MutBytesView(buf.data(), want));
    if (!r) {
      // An end before T stops the loop; the part is kept and the error below reports where to
      // resume, e.g. "interrupted at 300/1000 bytes", next time asking from 300.
      if (base::is(r.error(), p2p::errEOF)) break;
      out.close();
      emit(have, true, false);
      return r.error();
    }
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(*r));
    if (!out) {
      const int err = errno ? errno : EIO;
      out.close();
      emit(have, true, false);
      return sys_error("write", err);
    }
    have += static_cast<int64_t>(*r);
    emit(have, false, false);
  }
  out.close();
  if (!out) {
    emit(have, true, false);
    return sys_error("write", errno ? errno : EIO);
  }
  if (have < total) {
    emit(have, true, false);
    return Error::make(fmt::format("interrupted at {}/{} bytes — will resume", have, total));
  }
  // The stream must end here: more than T bytes is not the offer. A server
  // that keeps the stream open after T gets a while to close it.
  {
    uint8_t extra;
    s->set_read_deadline(std::chrono::steady_clock::now() + kFetchEndWait);
    auto r = s->read(base::MutBytesView(&extra, 1));
    // Only end of stream or the deadline passes; a byte read or any other error fails the fetch,
    // though the part file holds all T bytes.
    if (r || !(base::is(r.error(), p2p::errEOF) || base::is(r.error(), p2p::errDeadline))) {
      emit(have, true, false);
      if (!r) return r.error();
      s->reset();
      return Error::make(fmt::format("the device sent more than the {} bytes it announced", total));
    }
  }

  if (is_dir) {
    // The part is renamed to ".zip" before unpacking, so a folder that fails to unpack keeps its
    // archive in dest.
    const fs::path zip = dest / os::path_of_utf8(*final_name + "." + std::string(offer_id_in_name(offer_id)) + ".zip");
    fs::rename(part, zip, ec);
    if (ec) {
      emit(total, true, false);
      return sys_error("rename", ec.value());
    }
    auto folder = unpack_pulled_folder(zip, dest, *final_name);
    if (!folder) {
      ilog("xfer: recv id={} from={} dir=true → fetched but could not unpack: {} (zip kept as {})",
           xfer_key(offer_id), log_peer(peer_text), folder.error(), xfer_key(offer_id));
      emit(total, true, false);
      return Error::wrapped("received the folder but could not unpack it: " + folder.error().message(), folder.error());
    }
    emit(total, true, true);
    return *folder;
  }
  fs::path target = final_path;
  // A folder holding the final name makes the file take a fresh " (2)" name instead.
  if (fs::is_directory(target, ec)) target = fresh_path(dest, *final_name);
  fs::rename(part, target, ec);
  if (ec) return sys_error("rename", ec.value());
  emit(total, true, true);
  return target;
}

}  // namespace tarnel
