/*
 * Writes a clipboard item as a JSON body and reads one back as it streams in. ClipBody lays the
 * body out as segments: literal text, views of the item's strings, and data that is base64-encoded
 * only when copied. This lets any byte range be produced without building the whole string.
 * ClipFrameReader parses, piece by piece, the compact form ClipBody writes, decoding base64
 * straight into the item's buffers while PageAhead faults in pages ahead of a large one. Anything
 * outside that form makes it rebuild the text seen so far and hand the whole body to
 * decode_clip_body at finish; too many file entries decide the result at once.
 */
#include "core/clipboard/clipframe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "os/os.h"

namespace tarnel {

using base::Error;
using base::Result;

namespace {

// A character a string of the plain form may hold (besides its closing quote).
inline bool plain_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  // Control characters, non-ASCII bytes and the backslash are refused, so a plain string ends at
  // its first quote and never holds an escape.
  return c >= 0x20 && c < 0x80 && c != '\\';
}

// The item's bytes (an image's) from this length on are faulted in ahead of
// their decoding (PageAhead).
constexpr size_t kPageAheadFrom = 8 << 20;

// The first character of s that no plain string holds, or s.size().
size_t first_unplain(std::string_view s) {
  // The quote is not tested, since callers pass only the part before the closing quote.
  for (size_t i = 0; i < s.size(); ++i)
    if (!plain_char(s[i])) return i;
  return s.size();
}

}  // namespace

// ---- ClipBody ----

void ClipBody::add(Seg s) {
  // Each segment starts where the last ended; an empty one is not stored, so starts stay strictly
  // increasing for copy's search.
  s.start = size_;
  size_ += s.len;
  if (s.len == 0) return;
  // A literal whose text sits right after the previous literal's in lits_ extends it: {"kind": at
  // 0 (length 8) followed by a quote at 8 becomes one literal of length 9.
  if (s.kind == Kind::literal && !segs_.empty() && segs_.back().kind == Kind::literal &&
      segs_.back().lit + segs_.back().len == s.lit) {
    segs_.back().len += s.len;
    return;
  }
  segs_.push_back(s);
}

void ClipBody::literal(std::string_view s) {
  Seg g;
  g.kind = Kind::literal;
  g.lit = lits_.size();
  g.len = s.size();
  lits_.append(s);
  add(g);
}

// As dump_json writes a JSON string: text that needs no escape as it is,
// anything else through the JSON library.
void ClipBody::string(std::string_view s) {
  // Any character the reader's plain form refuses, or a quote, sends the string through dump_json,
  // which adds quotes and escapes; otherwise the segment views s itself, so that text must stay
  // alive and unchanged until the body is copied.
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) { return plain_char(ch) && ch != '"'; });
  if (!plain) {
    literal(base::dump_json(base::json(std::string(s))));
    return;
  }
  literal("\"");
  Seg g;
  g.kind = Kind::view;
  g.text = s;
  g.len = s.size();
  add(g);
  literal("\"");
}

void ClipBody::bytes(base::BytesView b) {
  literal("\"");
  Seg g;
  g.kind = Kind::base64;
  g.bytes = b;
  // Only the length is fixed here; copy makes the base64 text a range at a time, so the data is
  // never encoded as a whole.
  g.len = base::base64_len(b.size());
  add(g);
  literal("\"");
}

// Empty text, data, files, from, cid, file data and id, and a zero size or unix, are left out, and
// nothing is spaced: the compact form ClipFrameReader's plain path parses.
ClipBody::ClipBody(const ClipboardItem& item) {
  literal("{\"kind\":");
  string(item.kind);
  if (!item.text.empty()) {
    literal(",\"text\":");
    string(item.text);
  }
  if (!item.data.empty()) {
    literal(",\"data\":");
    bytes(item.data);
  }
  if (!item.files.empty()) {
    literal(",\"files\":[");
    for (size_t i = 0; i < item.files.size(); ++i) {
      const ClipFile& f = item.files[i];
      literal(i == 0 ? "{\"name\":" : ",{\"name\":");
      string(f.name);
      literal(f.is_dir ? ",\"isDir\":true" : ",\"isDir\":false");
      if (!f.data.empty()) {
        literal(",\"data\":");
        bytes(f.data);
      }
      if (!f.offer_id.empty()) {
        literal(",\"id\":");
        string(f.offer_id);
      }
      if (f.size != 0) literal(fmt::format(",\"size\":{}", f.size));
      literal("}");
    }
    literal("]");
  }
  if (!item.from.empty()) {
    literal(",\"from\":");
    string(item.from);
  }
  if (!item.corr_id.empty()) {
    literal(",\"cid\":");
    string(item.corr_id);
  }
  if (item.unix_time != 0) literal(fmt::format(",\"unix\":{}", item.unix_time));
  literal("}");
}

void ClipBody::copy(size_t at, char* out, size_t n) const {
  if (n == 0) return;
  // hint_ is the segment the last copy ended in, or one past it, so copies that go on in order
  // skip the search; otherwise upper_bound finds the first segment starting after at, and the one
  // before it holds at. at plus n must not pass size_.
  size_t k = hint_;
  if (k >= segs_.size() || segs_[k].start > at || segs_[k].start + segs_[k].len <= at) {
    auto it = std::upper_bound(segs_.begin(), segs_.end(), at, [](size_t a, const Seg& s) { return a < s.start; });
    k = static_cast<size_t>(it - segs_.begin()) - 1;
  }
  while (n > 0) {
    const Seg& g = segs_[k];
    const size_t off = at - g.start;
    const size_t m = std::min(n, g.len - off);
    switch (g.kind) {
      case Kind::literal: std::memcpy(out, lits_.data() + g.lit + off, m); break;
      case Kind::view: std::memcpy(out, g.text.data() + off, m); break;
      case Kind::base64: base::base64_encode_part(out, g.bytes, off, m); break;
    }
    out += m;
    at += m;
    n -= m;
    // A finished segment moves on to the next, whose offset is then zero.
    if (off + m == g.len) ++k;
  }
  hint_ = k;
}

std::string ClipBody::str() const {
  std::string out(size_, '\0');
  copy(0, out.data(), size_);
  return out;
}

// ---- PageAhead ----

void PageAhead::start(uint8_t* p, size_t n) {
  // Any earlier thread is stopped first; the new one may fault up to kLead bytes before the first
  // filled call.
  stop();
  n_ = n;
  told_ = std::min(n, kLead);
  until_.store(told_);
  try {
    thread_ = std::thread([this, p] {
      size_t done = 0;
      for (;;) {
        // until_ only grows until stop sets kStop; once caught up, the thread sleeps on the atomic
        // until filled or stop changes it, and a failed prefault ends it, leaving the rest to
        // ordinary faults.
        const size_t until = until_.load(std::memory_order_acquire);
        if (until == kStop) return;
        if (done >= until) {
          until_.wait(until, std::memory_order_acquire);
          continue;
        }
        const size_t step = std::min(kStep, until - done);
        if (!os::prefault_pages(p + done, step)) return;
        done += step;
      }
    });
  } catch (const std::system_error&) {  // no thread: the filling faults its own pages
  }
}

void PageAhead::filled(size_t filled) {
  if (!running()) return;
  // filled counts bytes written from p. The target stays kLead ahead of it, capped at n, and the
  // thread is told only once the target moves at least kStep past the last one told, or reaches
  // the end.
  const size_t until = std::min(n_, filled + kLead);
  if (until < told_ + kStep && until != n_) return;  // wakes it once per step
  if (until <= told_) return;
  told_ = until;
  until_.store(until, std::memory_order_release);
  until_.notify_one();
}

void PageAhead::stop() {
  if (!running()) return;
  // kStop wakes the thread whether it waits or works, and the join means no prefault touches the
  // buffer after stop returns.
  until_.store(kStop, std::memory_order_release);
  until_.notify_one();
  thread_.join();
}

// ---- ClipFrameReader ----

ClipFrameReader::ClipFrameReader(size_t frame_len) : frame_len_(frame_len), max_files_(max_clip_files(frame_len)) {}

// The item string a hole's text belongs to; data fields have none and give nullptr.
std::string* ClipFrameReader::text_of(Field f, size_t entry) {
  switch (f) {
    case kind: return &item_.kind;
    case text: return &item_.text;
    case from: return &item_.from;
    case cid: return &item_.corr_id;
    case name: return &item_.files[entry].name;
    case id: return &item_.files[entry].offer_id;
    default: return nullptr;
  }
}

base::Bytes* ClipFrameReader::bytes_of(Field f, size_t entry) {
  if (f == data) return &item_.data;
  if (f == file_data) return &item_.files[entry].data;
  return nullptr;
}

// The body so far, rebuilt from what was kept and the string values, then
// the rest as it comes, for the whole-body reader.
void ClipFrameReader::give_up(std::string_view rest) {
  // The item's buffers are dropped below, so the page-ahead thread stops first; body_ is reserved
  // for the whole frame so these appends and feed's whole mode need not grow it.
  ahead_.stop();
  body_.reserve(frame_len_);
  const bool open = at_ == At::in_string;
  size_t pos = 0;
  // Each hole marks where a string value was cut out of kept_: a text field puts back its text, a
  // failed data field its raw text, and a good one its bytes in base64 again, plus, if the body
  // ends inside that last string, the characters the decoder still holds.
  for (size_t i = 0; i < holes_.size(); ++i) {
    Hole& h = holes_[i];
    body_.append(kept_, pos, h.at - pos);
    pos = h.at;
    if (const std::string* t = text_of(h.field, h.entry)) {
      body_ += *t;
    } else if (h.failed) {
      body_ += h.raw;
    } else {
      const base::Bytes& b = *bytes_of(h.field, h.entry);
      const size_t at = body_.size();
      body_.resize(at + base::base64_len(b.size()));
      base::base64_encode_to(body_.data() + at, b);
      if (open && i + 1 == holes_.size()) body_ += dec_.pending();
    }
  }
  body_.append(kept_, pos);
  // rest starts at the first character not yet copied to kept_; kept_ is then swapped out so its
  // memory is released.
  body_.append(rest);
  item_ = ClipboardItem{};
  holes_.clear();
  std::string().swap(kept_);
  mode_ = Mode::whole;
}

void ClipFrameReader::fail_bytes(Hole& h) {
  ahead_.stop();
  base::Bytes& b = *bytes_of(h.field, h.entry);
  // The field becomes text: its bytes encoded again plus the decoder's pending characters stand
  // for what was read, string_piece appends the rest to raw, and finish reports illegal base64
  // unless the body goes to the whole reader.
  h.raw = base::base64_encode(b);
  h.raw += dec_.pending();
  base::Bytes().swap(b);
  h.failed = true;
  bad_bytes_ = true;
}

bool ClipFrameReader::key_done() {
  // Unknown keys, and a key seen twice in the same object, are left to the whole-body reader; each
  // Field's value is its bit in seen_ for the root or entry_seen_ for the current entry.
  static constexpr std::pair<std::string_view, Field> kRoot[] = {
      {"kind", kind}, {"text", text}, {"data", data}, {"files", files}, {"from", from}, {"cid", cid}, {"unix", unix_time}};
  static constexpr std::pair<std::string_view, Field> kEntry[] = {
      {"name", name}, {"isDir", is_dir}, {"data", file_data}, {"id", id}, {"size", size}};
  field_ = none;
  if (in_entry_) {
    for (const auto& [k, f] : kEntry)
      if (tok_ == k) field_ = f;
  } else {
    for (const auto& [k, f] : kRoot)
      if (tok_ == k) field_ = f;
  }
  if (field_ == none) return false;
  unsigned& seen = in_entry_ ? entry_seen_ : seen_;
  const unsigned bit = 1u << field_;
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

bool ClipFrameReader::value_start(char c) {
  switch (field_) {
    case kind: case text: case from: case cid: case name: case id: case data: case file_data: {
      if (c != '"') return false;
      kept_ += c;
      Hole& h = holes_.emplace_back();
      // The hole marks the spot in kept_, just after the opening quote, where the value's text
      // belongs; entry is the last file's index, used only by name, id and file data.
      h.at = kept_.size();
      h.field = field_;
      h.entry = item_.files.empty() ? 0 : item_.files.size() - 1;
      dec_ = base::Base64Decoder();
      at_ = At::in_string;
      return true;
    }
    case unix_time: case size:
      if (c != '-' && (c < '0' || c > '9')) return false;
      kept_ += c;
      tok_.assign(1, c);
      at_ = At::in_number;
      return true;
    case is_dir:
      if (c != 't' && c != 'f') return false;
      kept_ += c;
      tok_.assign(1, c);
      at_ = At::in_bool;
      return true;
    case files:
      if (c != '[') return false;
      kept_ += c;
      in_list_ = true;
      at_ = At::entry_or_end;
      return true;
    default: return false;
  }
}

// A number or literal ended: its value into the item, when the plain form
// has it so.
bool ClipFrameReader::value_done() {
  if (at_ == At::in_bool) {
    if (tok_ != "true" && tok_ != "false") return false;
    item_.files.back().is_dir = tok_ == "true";
  } else {
    const bool neg = tok_[0] == '-';
    const std::string_view digits = std::string_view(tok_).substr(neg ? 1 : 0);
    const size_t n = digits.size();
    // Only 1 to 18 digits with no leading zero and no -0 are kept, so the value fits int64 without
    // overflow; "-12" gives digits "12" and then -12. Any other number goes to the whole reader.
    if (n == 0 || n > 18 || (n > 1 && digits[0] == '0') || (neg && digits == "0")) return false;
    int64_t v = 0;
    for (char d : digits) v = v * 10 + (d - '0');
    if (neg) v = -v;
    if (field_ == unix_time) item_.unix_time = v;
    else item_.files.back().size = v;
  }
  at_ = At::after_value;
  return true;
}

// Inside a string value: takes what s holds of it, through its closing quote.
size_t ClipFrameReader::string_piece(std::string_view s) {
  Hole& h = holes_.back();
  // A plain string holds no backslash, so its first quote ends it.
  const size_t q = s.find('"');
  const size_t span = q == std::string_view::npos ? s.size() : q;
  // got_ already counts the current piece, so left is what remains of the frame from s on: with 16
  // MiB left, a bytes field reserves 16 MiB / 4 × 3 + 3 = 12 MiB + 3 once, at 3 bytes per 4 base64
  // characters.
  const size_t left = frame_len_ - (got_ - s.size());  // of the frame, from s on
  size_t i = 0;
  if (base::Bytes* b = bytes_of(h.field, h.entry); b && !h.failed) {
    if (q == std::string_view::npos && b->capacity() < b->size() + left / 4 * 3 + 3) {
      b->reserve(b->size() + left / 4 * 3 + 3);
      os::advise_large_pages(b->data() + b->size(), b->capacity() - b->size());
      // Only the item's own bytes: they run to about the frame's end, so the
      // pages faulted ahead are the ones they fill.
      if (h.field == data && b->capacity() - b->size() >= kPageAheadFrom) {
        ahead_base_ = b->data() + b->size();
        ahead_.start(b->data() + b->size(), b->capacity() - b->size());
      }
    }
    i = dec_.feed(s.substr(0, span), *b);
    if (ahead_.running()) ahead_.filled(static_cast<size_t>(b->data() + b->size() - ahead_base_));
    // The decoder stopped early: a character no plain string holds sends everything to the whole
    // reader, while a plain one it refused turns the field into raw text, and the text step below
    // goes on from i.
    if (i < span) {
      if (!plain_char(s[i])) {
        give_up(s.substr(i));
        return s.size();
      }
      fail_bytes(h);
    }
  }
  if (i < span) {
    std::string* t = text_of(h.field, h.entry);
    if (!t) t = &h.raw;
    // Plain characters are kept up to the first that is not; from there the whole reader takes
    // over.
    const size_t bad = i + first_unplain(s.substr(i, span - i));
    if (q == std::string_view::npos && t->capacity() < t->size() + left) {
      t->reserve(t->size() + left);
      os::advise_large_pages(t->data() + t->size(), t->capacity() - t->size());
    }
    t->append(s.data() + i, bad - i);
    if (bad < span) {
      give_up(s.substr(bad));
      return s.size();
    }
  }
  if (q == std::string_view::npos) return s.size();
  // The string closed: dec_.finish takes what is left, and if it refuses that, the field fails as
  // above.
  ahead_.stop();
  kept_ += '"';
  if (base::Bytes* b = bytes_of(h.field, h.entry); b && !h.failed && !dec_.finish(*b)) fail_bytes(h);
  at_ = At::after_value;
  return span + 1;
}

// Walks the compact form a character at a time with at_ as the state, copying every character
// taken to kept_ except string values; the first character outside the form goes, with the rest of
// s, to give_up.
size_t ClipFrameReader::step(std::string_view s) {
  size_t i = 0;
  auto unplain = [&] {
    give_up(s.substr(i));
    return s.size();
  };
  while (i < s.size()) {
    const char c = s[i];
    switch (at_) {
      case At::start:
        if (c != '{') return unplain();
        kept_ += c;
        at_ = At::key_or_end;
        break;
      case At::key_or_end:
      case At::key:
        if (c == '"') {
          kept_ += c;
          tok_.clear();
          at_ = At::in_key;
        } else if (c == '}' && at_ == At::key_or_end) {
          kept_ += c;
          if (in_entry_) {
            in_entry_ = false;
            at_ = At::after_value;
          } else {
            at_ = At::done;
          }
        } else {
          return unplain();
        }
        break;
      case At::in_key:
        if (c == '"') {
          kept_ += c;
          if (!key_done()) {
            // The closing quote is already in kept_, so the rest starts after it.
            ++i;
            return unplain();
          }
          at_ = At::colon;
        } else {
          // No key is longer than five characters.
          if (!plain_char(c) || tok_.size() >= 5) return unplain();
          kept_ += c;
          tok_ += c;
        }
        break;
      case At::colon:
        if (c != ':') return unplain();
        kept_ += c;
        at_ = At::value;
        break;
      case At::value:
        if (!value_start(c)) return unplain();
        break;
      case At::in_string:
        i += string_piece(s.substr(i));
        if (mode_ != Mode::plain) return s.size();
        continue;
      case At::in_number:
        // Digits past what value_done accepts stop here, so tok_ cannot grow without bound.
        if (c >= '0' && c <= '9' && tok_.size() <= 19) {
          kept_ += c;
          tok_ += c;
          break;
        }
        if (c == '.' || c == 'e' || c == 'E' || !value_done()) return unplain();
        continue;  // c again, after the value
      case At::in_bool: {
        const std::string_view want = tok_[0] == 't' ? "true" : "false";
        if (tok_.size() >= want.size() || want[tok_.size()] != c) return unplain();
        kept_ += c;
        tok_ += c;
        if (tok_.size() == want.size() && !value_done()) return unplain();
        break;
      }
      case At::after_value:
        if (c == ',') {
          kept_ += c;
          // After a comma, a key follows inside an object and an entry inside the files list.
          at_ = in_entry_ || !in_list_ ? At::key : At::entry;
        } else if (c == '}' && (in_entry_ || !in_list_)) {
          kept_ += c;
          if (in_entry_) {
            in_entry_ = false;
          } else {
            at_ = At::done;
          }
        } else if (c == ']' && in_list_ && !in_entry_) {
          kept_ += c;
          in_list_ = false;
        } else {
          return unplain();
        }
        break;
      case At::entry_or_end:
      case At::entry:
        // A closing bracket right after the opening one is the empty list; after a comma an entry
        // must follow.
        if (c == ']' && at_ == At::entry_or_end) {
          kept_ += c;
          in_list_ = false;
          at_ = At::after_value;
          break;
        }
        if (c != '{') return unplain();
        // max_files_ comes from the frame length through max_clip_files; once past it, everything
        // kept is freed and all further input is ignored.
        if (item_.files.size() >= max_files_) {
          // So many entries make the answer whatever follows.
          mode_ = Mode::decided;
          decided_ = errClipTooManyFiles;
          item_ = ClipboardItem{};
          holes_.clear();
          std::string().swap(kept_);
          return s.size();
        }
        kept_ += c;
        item_.files.emplace_back();
        in_entry_ = true;
        entry_seen_ = 0;
        at_ = At::key_or_end;
        break;
      case At::done:
        return unplain();
    }
    ++i;
  }
  return i;
}

void ClipFrameReader::feed(std::string_view piece) {
  // got_ counts every piece, even an ignored one, before step runs; string_piece's
  // remaining-length figure relies on that.
  got_ += piece.size();
  switch (mode_) {
    case Mode::decided: return;
    case Mode::whole: body_.append(piece); return;
    case Mode::plain: step(piece); return;
  }
}

Result<ClipboardItem> ClipFrameReader::finish() {
  ahead_.stop();
  if (mode_ == Mode::decided) return decided_;
  // A body that stopped short of its closing brace is rebuilt so that decode_clip_body reports the
  // error.
  if (mode_ == Mode::plain && at_ != At::done) give_up({});
  if (mode_ == Mode::whole) return decode_clip_body(std::move(body_));
  // Bytes that failed to decode give this error only when everything else stayed in the plain
  // form.
  if (bad_bytes_) return base::wrap("json: field data", Error::make("illegal base64 data"));
  return std::move(item_);
}

}  // namespace tarnel
