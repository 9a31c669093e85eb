/*
 * Keeps an in-memory activity history, made of an event log and throughput sample series by key,
 * and moves it to and from one JSON document on disk. decode_activity turns text into an
 * ActivityFile, and load runs it once, trims old and surplus entries, and moves a file it cannot
 * use aside. record, note_connection_changes and sample_throughput change events_ and hist_ under
 * mu_ and set dirty_. persist copies both under that lock, encodes them with no lock held, and
 * writes under save_mu_, where a sequence number keeps an older copy from landing after a newer
 * one. The free functions at the end build display texts for clipboard items, uptime and the
 * status line.
 */
#include "app/activity/activity.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/statefile.h"
#include "core/demo/demo.h"
#include "os/os.h"

namespace tarnel::app {

namespace fs = std::filesystem;
using base::json;

namespace {

// duration_cast truncates, so 12.9 s after the epoch gives 12.
int64_t unix_seconds(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A number member; missing or null is 0.
base::Result<double> get_number_ci(const json& obj, std::string_view key) {
  // is_number accepts integers and floats alike, so a rate stored as 2 decodes as 2.0, while a
  // text such as "x" is an error that load reports as a damaged file.
  const json* v = base::find_ci(obj, key);
  if (!v || v->is_null()) return 0.0;
  if (!v->is_number()) return base::errorf("json: {} is not a number", key);
  return v->get<double>();
}

base::Result<ActivityEvent> decode_event(const json& j) {
  if (!j.is_object()) return base::Error::make("json: an event is not an object");
  auto time = base::get_int_ci(j, "time");
  auto kind = base::get_string_ci(j, "kind");
  auto peer = base::get_string_ci(j, "peer");
  auto name = base::get_string_ci(j, "name");
  auto text = base::get_string_ci(j, "text");
  auto category = base::get_string_ci(j, "category");
  auto count = base::get_int_ci(j, "fileCount");
  // Every field is read first and the errors are checked in key order, so an event whose time and
  // kind are both wrong reports the time error.
  for (base::Error e : {time.error(), kind.error(), peer.error(), name.error(), text.error(), category.error(),
                        count.error()})
    if (e) return e;
  return ActivityEvent{*time, std::move(*kind), std::move(*peer), std::move(*name), std::move(*text),
                       std::move(*category), *count};
}

// Here each field is checked as soon as all three are read: t, then i, then o.
base::Result<HistSample> decode_sample(const json& j) {
  if (!j.is_object()) return base::Error::make("json: a sample is not an object");
  auto t = base::get_int_ci(j, "t");
  auto i = get_number_ci(j, "i");
  auto o = get_number_ci(j, "o");
  if (!t) return t.error();
  if (!i) return i.error();
  if (!o) return o.error();
  return HistSample{*t, *i, *o};
}

// Drops the samples at the front older than cutoff.
void drop_old(std::vector<HistSample>& s, int64_t cutoff) {
  // Relies on the series being oldest first: the scan stops at the first sample not older than
  // cutoff, so t = 10, 20, 30 with cutoff 20 leaves 20 and 30.
  auto keep = std::find_if(s.begin(), s.end(), [&](const HistSample& x) { return x.t >= cutoff; });
  s.erase(s.begin(), keep);
}

}  // namespace

// The optional keys are added only when set, so an event with no category and file_count 0 encodes
// with just the five fixed keys.
json event_json(const ActivityEvent& e) {
  json j = {{"time", e.time}, {"kind", e.kind}, {"peer", e.peer}, {"name", e.name}, {"text", e.text}};
  if (!e.category.empty()) j["category"] = e.category;
  if (e.file_count != 0) j["fileCount"] = e.file_count;
  return j;
}

json sample_json(const HistSample& s) { return {{"t", s.t}, {"i", s.i}, {"o", s.o}}; }

std::string encode_activity(const std::vector<ActivityEvent>& events, const HistSeries& hist) {
  json j = json::object();
  // No events are written as null rather than an empty list; decode_activity reads null back as no
  // events.
  if (events.empty()) {
    j["events"] = nullptr;
  } else {
    json a = json::array();
    for (const auto& e : events) a.push_back(event_json(e));
    j["events"] = std::move(a);
  }
  json h = json::object();
  // Every key in hist is written, even one whose series is empty.
  for (const auto& [key, samples] : hist) {
    json a = json::array();
    for (const auto& s : samples) a.push_back(sample_json(s));
    h[key] = std::move(a);
  }
  j["hist"] = std::move(h);
  return base::dump_json(j);
}

// A null document gives an empty history, and top-level keys other than the two looked up are
// ignored. One bad event or sample fails the whole decode, with no partial result.
base::Result<ActivityFile> decode_activity(std::string_view text) {
  auto doc = base::parse_json(text);
  if (!doc) return doc.error();
  ActivityFile out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return base::Error::make("json: the activity store is not an object");
  if (const json* ev = base::find_ci(*doc, "events"); ev && !ev->is_null()) {
    if (!ev->is_array()) return base::Error::make("json: events is not a list");
    for (const auto& e : *ev) {
      auto got = decode_event(e);
      if (!got) return got.error();
      out.events.push_back(std::move(*got));
    }
  }
  if (const json* h = base::find_ci(*doc, "hist"); h && !h->is_null()) {
    if (!h->is_object()) return base::Error::make("json: hist is not an object");
    for (const auto& [key, list] : h->items()) {
      // A null series is skipped without creating its key, so {"hist":{"all":null}} decodes to an
      // empty map.
      if (list.is_null()) continue;
      if (!list.is_array()) return base::errorf("json: hist.{} is not a list", key);
      // operator[] creates the key even for an empty list, so "all":[] decodes as an empty series
      // that load later drops.
      auto& series = out.hist[key];
      for (const auto& s : list) {
        auto got = decode_sample(s);
        if (!got) return got.error();
        series.push_back(*got);
      }
    }
  }
  return out;
}

// With no list_paired, note_connection_changes sees an empty device list.
Activity::Activity(ActivityOptions o)
    : state_dir_(std::move(o.state_dir)),
      clock_(o.clock ? std::move(o.clock) : base::system_clock()),
      list_paired_(std::move(o.list_paired)) {}

void Activity::set_push_state(std::function<void()> fn) {
  std::lock_guard lk(hook_mu_);
  // Swapped under hook_mu_ so that record, which copies the hook under the same lock, sees the old
  // hook or the new one and never one half assigned.
  push_ = std::move(fn);
}

fs::path Activity::store_path() const { return state_dir_ / std::string(kActivityFile); }

int64_t Activity::now_unix() const { return unix_seconds(clock_->now()); }

base::Error Activity::load() {
  const fs::path file = store_path();
  auto data = base::read_file(file);
  // A missing file returns no error and leaves the in-memory history as it was.
  if (!data && base::is(data.error(), base::errNotExist)) return {};
  // Holds the read error if reading failed; a decode error replaces it below.
  base::Error why = data.error();
  if (data) {
    auto got = decode_activity(base::as_text(*data));
    if (got) {
      // With now at 1,700,000,000 the cutoff is 1,697,408,000, and an entry stamped exactly at the
      // cutoff is kept.
      const int64_t cutoff = now_unix() - kActivityKeepSeconds;
      std::vector<ActivityEvent> events;
      for (auto& e : got->events)
        if (e.time >= cutoff) events.push_back(std::move(e));
      // The age filter runs before the cap: 6,000 recent events lose their 1,000 oldest, because
      // the vector is oldest first.
      if (events.size() > kMaxActivityEvents)
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kMaxActivityEvents));
      HistSeries hist;
      for (auto& [key, samples] : got->hist) {
        std::vector<HistSample> kept;
        for (const auto& s : samples)
          if (s.t >= cutoff) kept.push_back(s);
        // A series with no sample left is dropped rather than kept empty.
        if (!kept.empty()) hist[key] = std::move(kept);
      }
      // The lock is taken only to swap in the result, which replaces whatever history was held
      // before.
      std::lock_guard lk(mu_);
      events_ = std::move(events);
      hist_ = std::move(hist);
      return {};
    }
    why = got.error();
  }
  // Kept beside it before the first save replaces it; the history starts empty.
  const fs::path kept = state_dir_ / std::string(kDamagedActivityFile);
  // On both damaged paths the in-memory history is left untouched and the report wraps
  // errActivityDamaged; only the message differs, depending on whether the file could be moved
  // aside.
  if (auto err = os::rename_replace(file, kept))
    return base::Error::wrapped(fmt::format("{} is damaged ({}) and could not be kept as {} ({}); the history starts empty",
                                            kActivityFile, why.message(), kDamagedActivityFile, err.message()),
                                errActivityDamaged);
  return base::Error::wrapped(fmt::format("{} is damaged ({}); kept it as {} and started an empty history",
                                          kActivityFile, why.message(), kDamagedActivityFile),
                              errActivityDamaged);
}

base::Error Activity::persist(bool force) {
  std::vector<ActivityEvent> events;
  HistSeries hist;
  uint64_t seq;
  {
    std::lock_guard lk(mu_);
    // Clearing dirty_ and taking the sequence number in the same locked step as the copy keeps
    // sequence order equal to snapshot order.
    if (!dirty_ && !force) return {};
    events = events_;
    hist = hist_;
    dirty_ = false;
    seq = ++save_seq_;
  }
  const std::string text = encode_activity(events, hist);
  // One writer of the temporary file at a time, the newest copy last.
  std::lock_guard lk(save_mu_);
  // If saves with sequence numbers 3 and 4 race and 4 writes first, written_seq_ becomes 4, and
  // save 3 then returns without writing its older copy.
  if (seq <= written_seq_) return {};  // a newer copy is already on disk
  auto err = base::write_private_atomic(store_path(), base::as_bytes(text), base::TempStyle::kSibling);
  // written_seq_ moves only when the write succeeded.
  if (!err) written_seq_ = seq;
  return err;
}

void Activity::record(ActivityEvent e) {
  {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    // Only one event is added per call, so this erase removes at most the single oldest.
    if (events_.size() > kMaxActivityEvents)
      events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(kMaxActivityEvents));
    dirty_ = true;
  }
  std::function<void()> push;
  {
    std::lock_guard lk(hook_mu_);
    push = push_;
  }
  // The hook runs after both locks are released, so it may call recent_events, which takes mu_,
  // without deadlocking.
  if (push) push();
}

void Activity::log_transfer(std::string kind, std::string peer, std::string name, std::string text,
                            std::string category, int64_t file_count) {
  record(ActivityEvent{now_unix(), std::move(kind), std::move(peer), std::move(name), std::move(text),
                       std::move(category), file_count});
}

void Activity::log_event(std::string kind, std::string peer, std::string name, std::string text) {
  // An empty category and a count of 0 make event_json leave out both optional keys.
  log_transfer(std::move(kind), std::move(peer), std::move(name), std::move(text), "", 0);
}

void Activity::note_connection_changes() {
  // One call at a time, from the list to the events recorded: a list read
  // earlier is never written over a later one. The list itself is read
  // outside the activity lock, so the node's locks are never taken under it.
  std::lock_guard turn(changes_mu_);
  const std::vector<PairedDevice> devices = list_paired_ ? list_paired_() : std::vector<PairedDevice>{};
  struct Change {
    bool connected;
    std::string id, name;
  };
  std::vector<Change> changes;
  {
    std::lock_guard lk(mu_);
    // now is rebuilt from the list alone, so a device missing from the list leaves connected_ with
    // no "disconnected" event.
    std::set<std::string> now;
    for (const auto& d : devices) {
      std::string id = d.id.to_string();
      // On the first call connected_ is empty, so every device connected then yields a "connected"
      // event, in list order.
      const bool was = connected_.count(id) > 0;
      if (d.connected && !was) changes.push_back({true, id, d.name});
      if (!d.connected && was) changes.push_back({false, id, d.name});
      if (d.connected) now.insert(std::move(id));
    }
    connected_ = std::move(now);
  }
  // log_event goes through record, which takes mu_ and runs the push hook, so this waits until mu_
  // is released; changes_mu_ is still held. Each change pushes the state once.
  for (auto& c : changes)
    log_event(c.connected ? "connected" : "disconnected", std::move(c.id), std::move(c.name),
              c.connected ? "Connected" : "Disconnected");
}

void Activity::sample_throughput(const std::vector<PairedDevice>& devices, double rate_in, double rate_out) {
  // Spacing is measured on the steady clock while the stamps come from the wall clock, so changing
  // the wall time does not shift the 30 s spacing.
  const auto steady = clock_->steady_now();
  const int64_t now = now_unix();
  const int64_t cutoff = now - kActivityKeepSeconds;
  std::lock_guard lk(mu_);
  // With a first round at 0 s, a call at 29 s is dropped whole and leaves last_sample_ alone, and
  // the next call at 30 s or later samples.
  if (last_sample_ && steady - *last_sample_ < kSampleEvery) return;
  last_sample_ = steady;
  auto add = [&](const std::string& key, double in, double out) {
    auto& s = hist_[key];
    s.push_back(HistSample{now, in, out});
    // Only the series being appended to is trimmed here; the series of a device no longer
    // connected keeps its samples until the next load.
    drop_old(s, cutoff);
  };
  // The "all" series gets the host's rates each round, even with no devices.
  add(std::string(kAllSeries), rate_in, rate_out);
  for (const auto& d : devices)
    if (d.connected) add(d.id.to_string(), d.rate_in, d.rate_out);
  dirty_ = true;
}

std::vector<ActivityEvent> Activity::recent_events() const {
  std::lock_guard lk(mu_);
  // Copies the events in reverse, so the newest comes first.
  return {events_.rbegin(), events_.rend()};
}

int64_t Activity::history_start() const {
  std::lock_guard lk(mu_);
  std::optional<int64_t> start;
  // events_ and each series are oldest first, so their front elements are enough to find the
  // earliest time.
  if (!events_.empty()) start = events_.front().time;
  for (const auto& [key, s] : hist_)
    if (!s.empty() && (!start || s.front().t < *start)) start = s.front().t;
  return start.value_or(0);
}

std::vector<HistSample> Activity::activity_history(const std::string& key, int64_t from, int64_t to) const {
  std::lock_guard lk(mu_);
  std::vector<HistSample> out;
  auto it = hist_.find(key);
  if (it == hist_.end()) return out;
  // Both bounds are inclusive; from above to, or an unknown key (found with find, so no series is
  // created), gives an empty result.
  for (const auto& s : it->second)
    if (s.t >= from && s.t <= to) out.push_back(s);
  return out;
}

// ---- texts

std::string describe_clip(const ClipboardItem& item) {
  std::string d;
  // Any kind other than "files" or "image" is described as text.
  if (item.kind == "files") {
    const auto& f = item.files;
    if (f.empty()) {
      d = "files";
    } else if (f.size() <= 3) {
      for (size_t i = 0; i < f.size(); ++i) d += (i ? ", " : "") + f[i].name;
    } else {
      // Four or more files name the first and count the rest: four files give "a.txt and 3 more".
      d = fmt::format("{} and {} more", f[0].name, f.size() - 1);
    }
  } else if (item.kind == "image") {
    d = "an image";
  } else {
    constexpr std::string_view kBlank = " \t\n\r\v\f";
    std::string_view t = item.text;
    const size_t b = t.find_first_not_of(kBlank);
    // Trims ASCII whitespace at both ends; a text that is all blanks becomes empty.
    t = b == std::string_view::npos ? std::string_view{} : t.substr(b, t.find_last_not_of(kBlank) - b + 1);
    if (t.empty()) {
      d = "text";
    } else {
      constexpr size_t kMax = 48;
      std::string body(t);
      // kMax counts bytes, not characters.
      if (body.size() > kMax) {
        size_t cut = kMax;
        // Back to the start of the character the cut falls in.
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        // For 46 ASCII bytes followed by two three-byte characters, byte 48 is the last byte of
        // the first character, so the loop backs up to 46 and the first 46 bytes are kept.
        body = body.substr(0, cut) + "…";
      }
      d = "“" + body + "”";
    }
  }
  // In demo mode, the description built above is passed with the kind to demo_clip_description,
  // and its result is returned instead.
  if (demo_mode()) return demo_clip_description(item.kind, d);
  return d;
}

std::string uptime_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  // Adding 500 ms rounds half up: 59.6 s becomes 60 s ("1m 0s"), while 59.499 s stays 59 s.
  const int64_t s = duration_cast<seconds>(d + milliseconds(500)).count();
  // Hours never roll over into days, and seconds are dropped past an hour: 90,061 s gives "25h
  // 1m".
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string beat_text(std::time_t now, std::chrono::nanoseconds up, size_t seen) {
  const std::tm tm = os::local_time(now).tm;
  // Hours 0 and 12 both show as 12; hour 17 shows as 5, with PM because it is not below 12.
  const int h12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::string s = fmt::format("Last checked {}:{:02d}:{:02d} {} · up {}", h12, tm.tm_min, tm.tm_sec,
                              tm.tm_hour < 12 ? "AM" : "PM", uptime_text(up));
  if (seen > 0) s += fmt::format(" · {} device(s) seen on your network", seen);
  return s;
}

}  // namespace tarnel::app
