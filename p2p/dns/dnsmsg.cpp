/*
 * Converts DNS messages between the Message structs and wire bytes, and compares text names.
 * decode runs one Reader over the packet: it checks the header counts against the remaining bytes,
 * then reads questions and records in order. Each record's data is parsed by its type and must
 * fill exactly its rdlength. encode feeds one Writer, which maps each lower-cased label suffix
 * already written to its offset, so later names can end in a pointer; it back-patches each
 * record's length once the data is written. split_name turns escaped text into label bytes for
 * writing, and append_label_text turns label bytes back into escaped text when reading.
 */
#include "p2p/dns/dnsmsg.h"

#include <algorithm>
#include <map>

namespace p2p::dns {

using base::Bytes;
using base::BytesView;
using base::Error;
using base::Result;

namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;  // wire length, with the length bytes and the root
// A compression pointer holds only 14 bits of offset, so 0x3fff (16383) is the highest offset a
// pointer can reach.
constexpr size_t kMaxPointerOffset = 0x3fff;
// A name has at most 127 labels, so a longer chain of pointers is a loop even
// if it went unnoticed otherwise.
constexpr int kMaxJumps = 127;

// Every failure built here wraps errMalformed, so callers can test with is(err, errMalformed) and
// still see the specific reason in the message.
Error malformed(std::string_view what) { return base::wrap(what, errMalformed); }

// Lower-cases ASCII only and does not depend on the locale; bytes above 0x7f pass through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- names as text -------------------------------------------------------

void append_label_text(std::string& out, BytesView label) {
  // Escapes so that split_name reads the text back to the same bytes. A '.' or '\' gets a
  // backslash, and printable ASCII other than space is copied. Every other byte, space included,
  // becomes three decimal digits: byte 32 becomes \032 and byte 7 becomes \007.
  for (uint8_t b : label) {
    if (b == '.' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b > 0x20 && b < 0x7f) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + b / 100));
      out.push_back(static_cast<char>('0' + b / 10 % 10));
      out.push_back(static_cast<char>('0' + b % 10));
    }
  }
}

// Splits a text name into its labels' bytes.
Result<std::vector<std::string>> split_name(std::string_view name) {
  std::vector<std::string> labels;
  // Both the empty string and "." mean the root, which has no labels.
  if (name.empty() || name == ".") return labels;
  std::string cur;
  // Starts at 1 for the root byte and adds length+1 per label, matching what Writer::name emits;
  // for example "a.bc" gives 1 + 2 + 3 = 6.
  size_t wire = 1;
  // Set only when the last character consumed was an unescaped dot. A trailing dot then ends the
  // name without adding an empty label, while a\. still ends in the label "a.".
  bool had_dot_at_end = false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    had_dot_at_end = false;
    if (c == '\\') {
      if (i + 1 >= name.size()) return malformed("name ends in an escape");
      char d = name[i + 1];
      if (d >= '0' && d <= '9') {
        // A decimal escape needs three more characters after the backslash. For "a\25" the
        // backslash is at index 1, and 1 + 3 is not below the size of 4, so it fails here.
        if (i + 3 >= name.size()) return malformed("short decimal escape in name");
        int v = 0;
        for (size_t k = 1; k <= 3; ++k) {
          char e = name[i + k];
          if (e < '0' || e > '9') return malformed("bad decimal escape in name");
          v = v * 10 + (e - '0');
        }
        // Three digits can reach 999, so anything above 255 is refused rather than truncated to a
        // byte.
        if (v > 255) return malformed("bad decimal escape in name");
        cur.push_back(static_cast<char>(v));
        i += 3;
      } else {
        // Any other escaped character, including '.' and '\', becomes a literal byte of the
        // current label.
        cur.push_back(d);
        i += 1;
      }
    } else if (c == '.') {
      // Catches a leading dot, as in ".local", and a doubled dot, as in "a..local". A lone "." was
      // already handled as the root.
      if (cur.empty()) return malformed("empty label in name");
      if (cur.size() > kMaxLabel) return malformed("label longer than 63 bytes");
      wire += cur.size() + 1;
      labels.push_back(std::move(cur));
      cur.clear();
      had_dot_at_end = true;
    } else {
      cur.push_back(c);
    }
  }
  // Without a trailing dot the last label is still pending in cur; with one, cur is already empty
  // and nothing more is added.
  if (!had_dot_at_end) {
    if (cur.empty()) return malformed("empty label in name");
    if (cur.size() > kMaxLabel) return malformed("label longer than 63 bytes");
    wire += cur.size() + 1;
    labels.push_back(std::move(cur));
  }
  // Checked once after all labels are split; four 63-byte labels already need 1 + 4*64 = 257 and
  // fail.
  if (wire > kMaxName) return malformed("name longer than 255 bytes");
  return labels;
}

// ---- reading ---------------------------------------------------------------

class Reader {
 public:
  // Reads big-endian fields from a view of the whole packet, which it keeps so compression
  // pointers can reach earlier bytes. Each read fails by returning false and leaves the position
  // where it was when too few bytes remain.
  explicit Reader(BytesView b) : b_(b) {}

  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }

  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = base::get_be32(b_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool bytes(size_t n, BytesView& out) {
    if (left() < n) return false;
    // The result views the packet's own bytes rather than a copy.
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // A name at the current position, following compression pointers anywhere
  // before it in the message; each pointer must point before the previous
  // jump target, which bounds the walk.
  Result<std::string> name() {
    std::string out;
    // cur follows labels and pointers anywhere in the packet; pos_ itself moves only at the end,
    // to end.
    size_t cur = pos_;
    size_t limit = pos_;  // a pointer must point below this
    size_t end = 0;       // where the name ends in the stream, once known
    bool jumped = false;
    int jumps = 0;
    // Counts the wire length across every jump, as split_name does, so a name assembled through
    // pointers is still held to 255 bytes.
    size_t wire = 1;
    for (;;) {
      if (cur >= b_.size()) return malformed("name runs past the end");
      uint8_t len = b_[cur];
      // When the top two bits are set, this is a two-byte pointer whose other 14 bits are an
      // offset from the start of the message. For example, c0 0c points to offset 12, just after
      // the header.
      if ((len & 0xc0) == 0xc0) {
        if (cur + 1 >= b_.size()) return malformed("name runs past the end");
        size_t target = static_cast<size_t>(len & 0x3f) << 8 | b_[cur + 1];
        // Only the first pointer fixes where the name ends in the stream, two bytes past that
        // pointer; later jumps happen elsewhere in the packet.
        if (!jumped) end = cur + 2;
        // Because limit starts at pos_, the first pointer must target bytes before this name. Each
        // later pointer must target bytes before the previous target. A pointer to itself, or to a
        // label that leads back to it, fails here.
        if (target >= limit) return malformed("compression pointer does not point backwards");
        if (++jumps > kMaxJumps) return malformed("too many compression pointers");
        jumped = true;
        limit = target;
        cur = target;
        continue;
      }
      // The prefixes 01 and 10, for example a length byte of 0x41, are label types this reader
      // does not accept.
      if ((len & 0xc0) != 0) return malformed("unknown label type");
      if (len == 0) {
        if (!jumped) end = cur + 1;
        break;
      }
      // cur + 1 + len is one past the label's last byte, so it may equal the packet size.
      if (cur + 1 + len > b_.size()) return malformed("name runs past the end");
      wire += len + 1u;
      if (wire > kMaxName) return malformed("name longer than 255 bytes");
      if (!out.empty()) out.push_back('.');
      append_label_text(out, b_.subspan(cur + 1, len));
      cur += 1 + len;
    }
    // Without a pointer, end is one past the root byte; with one, it is just past the first
    // pointer.
    pos_ = end;
    return out;
  }

 private:
  BytesView b_;
  size_t pos_ = 0;
};

Result<Question> read_question(Reader& r) {
  Question q;
  auto n = r.name();
  if (!n) return n.error();
  q.name = std::move(*n);
  uint16_t type = 0;
  if (!r.u16(type) || !r.u16(q.klass)) return malformed("truncated question");
  // The type is read as a plain 16-bit value, so numbers with no RRType enumerator are kept as
  // they are.
  q.type = static_cast<RRType>(type);
  return q;
}

// Parses len bytes of record data at the reader's position. Fixed-size types check len first.
// Name-bearing types parse a name, which may follow pointers to anywhere earlier in the packet,
// and then finish requires that exactly len bytes were consumed.
Result<RData> read_rdata(Reader& r, RRType type, size_t len) {
  size_t start = r.pos();
  // Checked up front so the unchecked reads below for A, AAAA and raw data cannot fail.
  if (r.left() < len) return malformed("record data runs past the end");
  auto finish = [&](RData d) -> Result<RData> {
    if (r.pos() != start + len) return malformed("record data length does not match its contents");
    return d;
  };
  switch (type) {
    case RRType::A: {
      if (len != 4) return malformed("A record data is not 4 bytes");
      BytesView v;
      (void)r.bytes(4, v);
      AData d;
      std::copy(v.begin(), v.end(), d.addr.begin());
      return RData(d);
    }
    case RRType::AAAA: {
      if (len != 16) return malformed("AAAA record data is not 16 bytes");
      BytesView v;
      (void)r.bytes(16, v);
      AaaaData d;
      std::copy(v.begin(), v.end(), d.addr.begin());
      return RData(d);
    }
    case RRType::PTR:
    case RRType::CNAME:
    case RRType::NS: {
      auto n = r.name();
      if (!n) return n.error();
      return finish(NameData{std::move(*n)});
    }
    case RRType::SRV: {
      SrvData s;
      // Priority, weight and port take 6 bytes and the shortest name, the root, takes 1, so a len
      // below 7 cannot hold an SRV record.
      if (len < 7 || !r.u16(s.priority) || !r.u16(s.weight) || !r.u16(s.port))
        return malformed("truncated SRV record");
      auto n = r.name();
      if (!n) return n.error();
      s.target = std::move(*n);
      return finish(std::move(s));
    }
    case RRType::TXT: {
      TxtData t;
      // A string may not cross end, so the loop stops exactly at end and needs no finish check; a
      // len of 0 yields a TXT record with no strings.
      size_t end = start + len;
      while (r.pos() < end) {
        uint8_t n = 0;
        (void)r.u8(n);
        BytesView v;
        if (r.pos() + n > end || !r.bytes(n, v)) return malformed("TXT string runs past its record");
        t.strings.push_back(base::to_string(v));
      }
      return RData(std::move(t));
    }
    // Every other type, OPT and ANY included, keeps its len bytes unparsed as RawData.
    default: {
      BytesView v;
      (void)r.bytes(len, v);
      return RData(RawData{Bytes(v.begin(), v.end())});
    }
  }
}

Result<Record> read_record(Reader& r) {
  Record rec;
  auto n = r.name();
  if (!n) return n.error();
  rec.name = std::move(*n);
  uint16_t type = 0, len = 0;
  // rdlength goes into a 16-bit len, so it is at most 65535; read_rdata then checks it against the
  // bytes that are left.
  if (!r.u16(type) || !r.u16(rec.klass) || !r.u32(rec.ttl) || !r.u16(len))
    return malformed("truncated record");
  rec.type = static_cast<RRType>(type);
  auto d = read_rdata(r, rec.type, len);
  if (!d) return d.error();
  rec.data = std::move(*d);
  return rec;
}

// ---- writing ---------------------------------------------------------------

class Writer {
 public:
  // Appends big-endian fields to out_. One Writer serves a whole message, because pointer offsets
  // count from the message start, which is out_[0].
  Bytes& out() { return out_; }
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  // Overwrites two bytes already written; write_record uses it to fill in rdlength once the data
  // length is known.
  void put16_at(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }

  // Writes a name label by label, looking up the rest of the name from each label on. With
  // compress set, a hit replaces the remaining labels and the root with a pointer. For example,
  // after "_p2p._udp.local" at offset 12, "inst._p2p._udp.local" becomes the label inst followed
  // by c0 0c. Uncompressed names still register their suffixes, so later names can point into
  // them.
  Error name(std::string_view text, bool compress) {
    auto labels = split_name(text);
    if (!labels) return labels.error();
    const auto& ls = *labels;
    for (size_t i = 0; i < ls.size(); ++i) {
      std::string key = suffix_key(ls, i);
      if (compress) {
        if (auto it = seen_.find(key); it != seen_.end()) {
          u16(static_cast<uint16_t>(0xc000 | it->second));
          return Error();
        }
      }
      // emplace keeps the first offset seen for a suffix, and offsets beyond what a pointer can
      // hold are never stored.
      if (out_.size() <= kMaxPointerOffset) seen_.emplace(std::move(key), out_.size());
      u8(static_cast<uint8_t>(ls[i].size()));
      out_.insert(out_.end(), ls[i].begin(), ls[i].end());
    }
    // Reached only when no pointer ended the name; the root name is just this single zero byte.
    u8(0);
    return Error();
  }

 private:
  // Labels from i on, lower-cased and length-prefixed, so that different
  // label splits never collide.
  static std::string suffix_key(const std::vector<std::string>& ls, size_t i) {
    std::string k;
    for (size_t j = i; j < ls.size(); ++j) {
      // Fits in one char because split_name already refused labels over 63 bytes.
      k.push_back(static_cast<char>(ls[j].size()));
      for (char c : ls[j]) k.push_back(lower(c));
    }
    return k;
  }

  Bytes out_;
  // Maps each suffix key to the offset where that suffix was first written.
  std::map<std::string, size_t> seen_;
};

// Writes one record with a zero rdlength placeholder, appends the data chosen by the variant
// alternative rather than by rec.type, then patches the real length.
Error write_record(Writer& w, const Record& rec) {
  BASE_TRY_ERR(w.name(rec.name, true));
  w.u16(static_cast<uint16_t>(rec.type));
  w.u16(rec.klass);
  w.u32(rec.ttl);
  // The placeholder offset is kept because the data length is known only after the data is
  // written, and compressed names make that length hard to predict.
  size_t len_at = w.out().size();
  w.u16(0);
  size_t start = w.out().size();
  Error err = std::visit(
      [&](const auto& d) -> Error {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, RawData>) {
          w.out().insert(w.out().end(), d.bytes.begin(), d.bytes.end());
        } else if constexpr (std::is_same_v<T, AData> || std::is_same_v<T, AaaaData>) {
          w.out().insert(w.out().end(), d.addr.begin(), d.addr.end());
        } else if constexpr (std::is_same_v<T, NameData>) {
          return w.name(d.name, true);
        } else if constexpr (std::is_same_v<T, SrvData>) {
          w.u16(d.priority);
          w.u16(d.weight);
          w.u16(d.port);
          // RFC 2782: the target is not compressed.
          return w.name(d.target, false);
        } else if constexpr (std::is_same_v<T, TxtData>) {
          // No strings at all is written as one empty string (RFC 6763 6.1).
          if (d.strings.empty()) w.u8(0);
          for (const auto& s : d.strings) {
            if (s.size() > 255) return malformed("TXT string longer than 255 bytes");
            w.u8(static_cast<uint8_t>(s.size()));
            w.out().insert(w.out().end(), s.begin(), s.end());
          }
        }
        return Error();
      },
      rec.data);
  if (err) return err;
  size_t len = w.out().size() - start;
  // rdlength is a 16-bit field, so longer data fails instead of being written with a wrapped
  // length.
  if (len > 0xffff) return malformed("record data longer than 65535 bytes");
  w.put16_at(len_at, static_cast<uint16_t>(len));
  return Error();
}

}  // namespace

// Each factory sets class IN with the top bit clear; callers that need cache-flush set klass
// afterwards.
Record Record::a(std::string name, uint32_t ttl, std::array<uint8_t, 4> addr) {
  return Record{std::move(name), RRType::A, kClassIN, ttl, AData{addr}};
}
Record Record::aaaa(std::string name, uint32_t ttl, std::array<uint8_t, 16> addr) {
  return Record{std::move(name), RRType::AAAA, kClassIN, ttl, AaaaData{addr}};
}
Record Record::ptr(std::string name, uint32_t ttl, std::string target) {
  return Record{std::move(name), RRType::PTR, kClassIN, ttl, NameData{std::move(target)}};
}
Record Record::txt(std::string name, uint32_t ttl, std::vector<std::string> strings) {
  return Record{std::move(name), RRType::TXT, kClassIN, ttl, TxtData{std::move(strings)}};
}
Record Record::srv(std::string name, uint32_t ttl, SrvData srv) {
  return Record{std::move(name), RRType::SRV, kClassIN, ttl, std::move(srv)};
}

// Reads the header, then every question and the three record sections in order from one Reader,
// and stops at the first item that fails.
Result<Message> decode(BytesView packet, size_t max_size) {
  // The size limit is checked first, so an oversized packet yields errTooLarge even if it is also
  // malformed.
  if (packet.size() > max_size) return errTooLarge;
  if (packet.size() < kHeaderSize) return malformed("shorter than a header");
  Reader r(packet);
  Message m;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  (void)(r.u16(m.id) && r.u16(m.flags) && r.u16(qd) && r.u16(an) && r.u16(ns) && r.u16(ar));
  // A question takes at least 5 bytes and a record at least 11.
  if (size_t{qd} * 5 + (size_t{an} + ns + ar) * 11 > r.left())
    return malformed("section counts exceed the packet");
  // The count check above bounds this reserve by the packet size; a qdcount of 0xffff alone would
  // need 327675 bytes.
  m.questions.reserve(qd);
  for (uint16_t i = 0; i < qd; ++i) {
    auto q = read_question(r);
    if (!q) return q.error();
    m.questions.push_back(std::move(*q));
  }
  // Answers, authorities and additionals are read in wire order, each into its own vector.
  for (auto [count, section] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities},
                                std::pair{ar, &m.additionals}}) {
    section->reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      auto rec = read_record(r);
      if (!rec) return rec.error();
      section->push_back(std::move(*rec));
    }
  }
  // Trailing bytes are an error even when every counted item parsed.
  if (r.left() != 0) return malformed("bytes after the last record");
  return m;
}

// Counts are checked first because each header count is a 16-bit field. All names go through one
// Writer, so any name may be compressed against any earlier name in the message. The total size is
// checked only at the end.
Result<Bytes> encode(const Message& m) {
  for (const auto* s : {&m.answers, &m.authorities, &m.additionals})
    if (s->size() > 0xffff) return malformed("too many records");
  if (m.questions.size() > 0xffff) return malformed("too many questions");
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<uint16_t>(m.questions.size()));
  w.u16(static_cast<uint16_t>(m.answers.size()));
  w.u16(static_cast<uint16_t>(m.authorities.size()));
  w.u16(static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    BASE_TRY_ERR(w.name(q.name, true));
    w.u16(static_cast<uint16_t>(q.type));
    w.u16(q.klass);
  }
  for (const auto* s : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *s) BASE_TRY_ERR(write_record(w, rec));
  if (w.out().size() > kMaxMessage) return errTooLarge;
  return std::move(w.out());
}

namespace {

// The name without a trailing unescaped dot.
std::string_view trim_dot(std::string_view s) {
  // A final dot is escaped when an odd number of backslashes precede it: a\. keeps its dot, while
  // a\\. loses it.
  if (s.empty() || s.back() != '.') return s;
  size_t bs = 0;
  for (size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++bs;
  return bs % 2 == 0 ? s.substr(0, s.size() - 1) : s;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

bool name_equal(std::string_view a, std::string_view b) {
  return equal_nocase(trim_dot(a), trim_dot(b));
}

bool name_has_suffix(std::string_view name, std::string_view suffix) {
  name = trim_dot(name);
  suffix = trim_dot(suffix);
  // An empty suffix means the root, which every name ends in.
  if (suffix.empty()) return true;
  if (equal_nocase(name, suffix)) return true;
  // Needs at least one label byte and a dot before the suffix, hence the + 2; name "x.ab" (4
  // bytes) and suffix "ab" (2 bytes) just qualify.
  if (name.size() < suffix.size() + 2) return false;
  size_t dot = name.size() - suffix.size() - 1;
  if (name[dot] != '.' || !equal_nocase(name.substr(dot + 1), suffix)) return false;
  // The dot must not be escaped: an even number of backslashes before it.
  size_t bs = 0;
  for (size_t i = dot; i > 0 && name[i - 1] == '\\'; --i) ++bs;
  return bs % 2 == 0;
}

}  // namespace p2p::dns
