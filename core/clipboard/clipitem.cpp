#include "core/clipboard/clipitem.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>

#include "base/encoding.h"
#include "core/clipboard/clipframe.h"
#include "core/log/corrlog.h"

namespace tarnel {

using base::Error;
using base::json;
using base::Result;

namespace {

int64_t b64_bound(size_t n) { return static_cast<int64_t>((n + 2) / 3 * 4); }

// The member of key (case-blind), taken from a document the caller owns.
json* member(json& obj, std::string_view key) { return const_cast<json*>(base::find_ci(obj, key)); }

Error type_error(const json& v, std::string_view key, std::string_view want) {
  return base::errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want);
}

Error take_string(json& obj, std::string_view key, std::string& out) {
  json* v = member(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return type_error(*v, key, "string");
  out = std::move(v->get_ref<std::string&>());
  return Error();
}

// Decodes the base64 text into out and frees the text.
Error take_bytes(json& obj, std::string_view key, base::Bytes& out) {
  json* v = member(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return type_error(*v, key, "bytes");
  std::string text = std::move(v->get_ref<std::string&>());
  if (auto e = base::base64_std_decode_into(text, out)) return base::wrap(fmt::format("json: field {}", key), e);
  return Error();
}

Error take_file(json& j, ClipFile& f) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return type_error(j, "files", "ClipFile");
  if (auto e = take_string(j, "name", f.name)) return e;
  auto dir = base::get_bool_ci(j, "isDir");
  if (!dir) return dir.error();
  f.is_dir = *dir;
  if (auto e = take_bytes(j, "data", f.data)) return e;
  if (auto e = take_string(j, "id", f.offer_id)) return e;
  auto size = base::get_int_ci(j, "size");
  if (!size) return size.error();
  f.size = *size;
  return Error();
}

}  // namespace

int64_t ClipboardItem::size() const {
  int64_t n = static_cast<int64_t>(text.size() + data.size());
  for (const auto& f : files) n += static_cast<int64_t>(f.name.size() + f.data.size());
  return n;
}

int64_t ClipboardItem::encoded_size_bound() const {
  int64_t n = static_cast<int64_t>(text.size()) + b64_bound(data.size()) + 256;
  for (const auto& f : files)
    n += static_cast<int64_t>(f.name.size() + f.offer_id.size()) + b64_bound(f.data.size()) + 64;
  return n;
}

void ClipboardItem::ensure_corr_id() {
  if (corr_id.empty()) corr_id = new_corr_id();
}

json to_json(const ClipFile& f) {
  json j = json::object();
  j["name"] = f.name;
  j["isDir"] = f.is_dir;
  if (!f.data.empty()) j["data"] = base::json_bytes(f.data);
  if (!f.offer_id.empty()) j["id"] = f.offer_id;
  if (f.size != 0) j["size"] = f.size;
  return j;
}

json to_json(const ClipboardItem& item) {
  json j = json::object();
  j["kind"] = item.kind;
  if (!item.text.empty()) j["text"] = item.text;
  if (!item.data.empty()) j["data"] = base::json_bytes(item.data);
  if (!item.files.empty()) {
    json files = json::array();
    for (const auto& f : item.files) files.push_back(to_json(f));
    j["files"] = std::move(files);
  }
  if (!item.from.empty()) j["from"] = item.from;
  if (!item.corr_id.empty()) j["cid"] = item.corr_id;
  if (item.unix_time != 0) j["unix"] = item.unix_time;
  return j;
}

// Byte for byte as dump_json(to_json(item)): a 64 MiB item is encoded
// without the document's copies of its strings.
std::string encode_clip_item(const ClipboardItem& item) { return ClipBody(item).str(); }

Result<ClipboardItem> clip_item_from(json&& j) {
  ClipboardItem item;
  if (j.is_null()) return item;
  if (!j.is_object()) return Error::make("json: cannot unmarshal " + std::string(j.type_name()) + " into a clipboard item");
  if (auto e = take_string(j, "kind", item.kind)) return e;
  if (auto e = take_string(j, "text", item.text)) return e;
  if (auto e = take_bytes(j, "data", item.data)) return e;
  if (json* files = member(j, "files"); files && !files->is_null()) {
    if (!files->is_array()) return type_error(*files, "files", "[]ClipFile");
    item.files.resize(files->size());
    for (size_t i = 0; i < files->size(); ++i)
      if (auto e = take_file((*files)[i], item.files[i])) return e;
  }
  if (auto e = take_string(j, "from", item.from)) return e;
  if (auto e = take_string(j, "cid", item.corr_id)) return e;
  auto unix_time = base::get_int_ci(j, "unix");
  if (!unix_time) return unix_time.error();
  item.unix_time = *unix_time;
  return item;
}

namespace {

// A reader of the frame as this node and the usual senders write it: no
// white space, the keys spelt as written, each once, strings of plain ASCII
// without escapes, integers that fit. It gives up (nullopt) on anything
// else, which then goes to the JSON library; what it does take, it reads
// exactly as clip_item_from would, only without the document's copies.
class PlainFrame {
 public:
  explicit PlainFrame(std::string_view b) : b_(b) {}

  std::optional<Result<ClipboardItem>> read() {
    std::optional<std::string_view> kind, text, data, from, cid;
    std::optional<int64_t> unix_time;
    std::optional<size_t> files_at;  // just after the files list's "["
    size_t count = 0;
    if (!eat('{')) return std::nullopt;
    for (bool first = true; !peek('}'); first = false) {
      if (!first && !eat(',')) return std::nullopt;
      auto key = string();
      if (!key || !eat(':')) return std::nullopt;
      bool ok = false;
      if (*key == "kind") ok = once(kind) && (kind = string());
      else if (*key == "text") ok = once(text) && (text = string());
      else if (*key == "data") ok = once(data) && (data = string());
      else if (*key == "from") ok = once(from) && (from = string());
      else if (*key == "cid") ok = once(cid) && (cid = string());
      else if (*key == "unix") ok = once(unix_time) && (unix_time = integer());
      else if (*key == "files" && !files_at && eat('[')) {
        files_at = i_;
        ok = entries(count, nullptr);
      }
      if (!ok) return std::nullopt;
    }
    ++i_;  // '}'
    if (i_ != b_.size()) return std::nullopt;
    if (count > max_clip_files(b_.size())) return Result<ClipboardItem>(errClipTooManyFiles);

    // Taken in clip_item_from's order, so that the first bad field is the same.
    ClipboardItem item;
    if (kind) item.kind = *kind;
    if (text) item.text = *text;
    if (auto e = bytes("data", data, item.data)) return Result<ClipboardItem>(e);
    if (files_at) {
      // Read again, now into a list of the size counted.
      item.files.reserve(count);
      i_ = *files_at;
      Error bad;
      entries(count, &item.files, &bad);
      if (bad) return Result<ClipboardItem>(bad);
    }
    if (from) item.from = *from;
    if (cid) item.corr_id = *cid;
    item.unix_time = unix_time.value_or(0);
    return Result<ClipboardItem>(std::move(item));
  }

 private:
  // The entries after the files list's "[", through its "]": counted, or
  // with out each made into a ClipFile, its data decoded, until the first
  // that fails (bad). False when they are not in the plain form.
  bool entries(size_t& count, std::vector<ClipFile>* out, Error* bad = nullptr) {
    for (bool f1 = true; !peek(']'); f1 = false) {
      if ((!f1 && !eat(',')) || !eat('{')) return false;
      std::optional<std::string_view> name, data, id;
      std::optional<bool> is_dir;
      std::optional<int64_t> size;
      for (bool k1 = true; !peek('}'); k1 = false) {
        if (!k1 && !eat(',')) return false;
        auto fk = string();
        if (!fk || !eat(':')) return false;
        bool fok = false;
        if (*fk == "name") fok = once(name) && (name = string());
        else if (*fk == "data") fok = once(data) && (data = string());
        else if (*fk == "id") fok = once(id) && (id = string());
        else if (*fk == "size") fok = once(size) && (size = integer());
        else if (*fk == "isDir") fok = once(is_dir) && (is_dir = boolean());
        if (!fok) return false;
      }
      ++i_;  // '}'
      if (!out) {
        ++count;
        continue;
      }
      if (*bad) continue;
      ClipFile& f = out->emplace_back();
      if (name) f.name = *name;
      f.is_dir = is_dir.value_or(false);
      *bad = bytes("data", data, f.data);
      if (id) f.offer_id = *id;
      f.size = size.value_or(0);
    }
    return eat(']');
  }

  template <class T>
  static bool once(const std::optional<T>& seen) {
    return !seen.has_value();
  }
  bool peek(char c) const { return i_ < b_.size() && b_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  std::optional<std::string_view> string() {
    if (!eat('"')) return std::nullopt;
    const size_t start = i_;
    for (; i_ < b_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(b_[i_]);
      if (c == '"') return b_.substr(start, i_++ - start);
      if (c < 0x20 || c >= 0x80 || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }
  std::optional<int64_t> integer() {
    const size_t start = i_;
    const bool neg = eat('-');
    const size_t digits = i_;
    while (i_ < b_.size() && b_[i_] >= '0' && b_[i_] <= '9') ++i_;
    const size_t n = i_ - digits;
    if (n == 0 || n > 18 || (n > 1 && b_[digits] == '0') || (neg && n == 1 && b_[digits] == '0')) return std::nullopt;
    if (i_ < b_.size() && (b_[i_] == '.' || b_[i_] == 'e' || b_[i_] == 'E')) return std::nullopt;
    int64_t v = 0;
    for (size_t k = digits; k < i_; ++k) v = v * 10 + (b_[k] - '0');
    (void)start;
    return neg ? -v : v;
  }
  std::optional<bool> boolean() {
    if (b_.substr(i_, 4) == "true") {
      i_ += 4;
      return true;
    }
    if (b_.substr(i_, 5) == "false") {
      i_ += 5;
      return false;
    }
    return std::nullopt;
  }
  static Error bytes(std::string_view key, const std::optional<std::string_view>& text, base::Bytes& out) {
    if (!text) return Error();
    if (auto e = base::base64_std_decode_into(*text, out)) return base::wrap(fmt::format("json: field {}", key), e);
    return Error();
  }

  std::string_view b_;
  size_t i_ = 0;
};

}  // namespace

namespace {

// A clipboard item read from the parser's events, for bodies outside the
// plain form. Only the item is made: unknown members, and values of a type
// their field does not take, are passed over without being built (their
// type is kept for the error); the files list grows in pieces and is moved
// into one vector of its exact size; entries beyond what the frame's length
// allows stop the parse. Members are matched as find_ci matches them
// (case-blind; of several spellings the one met first most recently, with
// its last value), and the fields are checked in clip_item_from's order once
// the whole document has been read, so that the item and the first error are
// the ones the document would give.
class ClipEvents final : public base::JsonEvents {
 public:
  explicit ClipEvents(size_t frame_len) : max_files_(max_clip_files(frame_len)) {}

  // After the parse: the fields checked and the byte strings decoded in
  // clip_item_from's order.
  Result<ClipboardItem> finish() {
    if (root_type_) {
      if (std::string_view(root_type_) == "null") return ClipboardItem{};
      return Error::make("json: cannot unmarshal " + std::string(root_type_) + " into a clipboard item");
    }
    ClipboardItem item;
    for (int f = 0; f < kRootFields; ++f) {
      const Field& fl = root_[f];
      if (fl.bad) return type_error_named(fl.bad, kRootNames[f], kRootWants[f]);
      if (f == kData) {
        if (auto e = decode("data", std::move(data_), item.data)) return e;
      } else if (f == kFiles) {
        if (auto e = finish_files(item)) return e;
      }
    }
    item.kind = std::move(kind_);
    item.text = std::move(text_);
    item.from = std::move(from_);
    item.corr_id = std::move(cid_);
    item.unix_time = unix_;
    return item;
  }

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool v) override { return scalar("boolean", &v); }
  bool number_integer(number_integer_t v) override {
    const int64_t i = v;
    return scalar("number", nullptr, &i);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return scalar("number", nullptr);
    const int64_t i = static_cast<int64_t>(v);
    return scalar("number", nullptr, &i);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", nullptr); }
  bool string(string_t& v) override { return scalar("string", nullptr, nullptr, &v); }
  bool binary(binary_t&) override { return scalar("binary", nullptr); }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (depth_ == 1) to_ = claim(root_, kRootNames, kRootFields, k);
    else if (depth_ == 3) to_ = claim(entry_, kFileNames, kFileFields, k);
    return true;
  }
  bool start_object(std::size_t) override { return open("object"); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

 private:
  static constexpr int kKind = 0, kText = 1, kData = 2, kFiles = 3, kFrom = 4, kCid = 5, kUnix = 6, kRootFields = 7;
  static constexpr int kName = 0, kIsDir = 1, kFileData = 2, kId = 3, kSize = 4, kFileFields = 5;
  static constexpr const char* kRootNames[kRootFields] = {"kind", "text", "data", "files", "from", "cid", "unix"};
  static constexpr const char* kRootWants[kRootFields] = {"string", "string", "bytes", "[]ClipFile",
                                                          "string", "string", "int64"};
  static constexpr const char* kFileNames[kFileFields] = {"name", "isDir", "data", "id", "size"};
  static constexpr const char* kFileWants[kFileFields] = {"string", "bool", "bytes", "string", "int64"};
  static constexpr int kNone = -1;

  // One member as far as it has been read: the spellings of its key met so
  // far, in the order first met (the last is the one find_ci takes), and
  // the type of that one's value when its field does not take it.
  struct Field {
    std::vector<std::string> spellings;
    const char* bad = nullptr;
  };

  static Error type_error_named(const char* type, std::string_view key, std::string_view want) {
    return base::errorf("json: cannot unmarshal {} into field {} of type {}", type, key, want);
  }

  // The field the value after key k goes to, or kNone when it is passed
  // over (unknown, or a spelling that find_ci would not take).
  static int claim(Field* fields, const char* const* names, int n, const std::string& k) {
    for (int f = 0; f < n; ++f) {
      if (!base::ascii_equal_fold(k, names[f])) continue;
      auto& sp = fields[f].spellings;
      if (!sp.empty() && sp.back() == k) return f;
      if (std::find(sp.begin(), sp.end(), k) != sp.end()) return kNone;
      sp.push_back(k);
      return f;
    }
    return kNone;
  }

  // A value where the parse is now: the root, a root member, an entry of
  // the files list or an entry's member.
  bool scalar(const char* type, const bool* b, const int64_t* i = nullptr, string_t* s = nullptr) {
    if (skip_ > 0) return true;
    if (depth_ == 0) {
      root_type_ = type;
      return true;
    }
    if (depth_ == 1) {
      if (to_ != kNone) set_root(to_, type, b, i, s);
      to_ = kNone;
      return true;
    }
    if (depth_ == 2) {  // an entry of the files list that is not an object
      if (!add_entry()) return false;
      if (std::string_view(type) != "null") entry_error(type_error_named(type, "files", "ClipFile"), 0);
      return true;
    }
    if (to_ != kNone) set_file(to_, type, b, i, s);
    to_ = kNone;
    return true;
  }

  void set_root(int f, const char* type, const bool*, const int64_t* i, string_t* s) {
    Field& fl = root_[f];
    const bool null = std::string_view(type) == "null";
    fl.bad = nullptr;
    std::string* text = f == kKind ? &kind_ : f == kText ? &text_ : f == kData ? &data_ : f == kFrom ? &from_
                      : f == kCid ? &cid_ : nullptr;
    if (text) {
      text->clear();
      if (s) *text = std::move(*s);
      else if (!null) fl.bad = type;
    } else if (f == kUnix) {
      unix_ = 0;
      if (i) unix_ = *i;
      else if (!null) fl.bad = type;
    } else {  // files: null, or a list (opened in open())
      drop_files();
      if (!null) fl.bad = type;
    }
  }

  void set_file(int f, const char* type, const bool* b, const int64_t* i, string_t* s) {
    ClipFile& cf = files_.back();
    const bool null = std::string_view(type) == "null";
    const char*& bad = entry_bad_[f];
    bad = nullptr;
    switch (f) {
      case kName:
      case kId: {
        std::string& text = f == kName ? cf.name : cf.offer_id;
        text.clear();
        if (s) text = std::move(*s);
        else if (!null) bad = type;
        break;
      }
      case kIsDir:
        cf.is_dir = b ? *b : false;
        if (!b && !null) bad = type;
        break;
      case kFileData:
        if (!file_data_.empty() && file_data_.back().first == files_.size() - 1) file_data_.pop_back();
        if (s) file_data_.emplace_back(files_.size() - 1, std::move(*s));
        else if (!null) bad = type;
        break;
      case kSize:
        cf.size = i ? *i : 0;
        if (!i && !null) bad = type;
        break;
    }
  }

  bool open(const char* type) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      if (std::string_view(type) == "object") {
        depth_ = 1;
        return true;
      }
      root_type_ = type;
      skip_ = 1;
      return true;
    }
    if (depth_ == 1) {
      const int f = std::exchange(to_, kNone);
      if (f == kFiles && std::string_view(type) == "array") {
        set_root(kFiles, "null", nullptr, nullptr, nullptr);
        depth_ = 2;
        return true;
      }
      if (f != kNone) set_root(f, type, nullptr, nullptr, nullptr);
      skip_ = 1;
      return true;
    }
    if (depth_ == 2) {
      if (!add_entry()) return false;
      if (std::string_view(type) == "object") {
        for (auto& fl : entry_) fl.spellings.clear();
        std::fill(std::begin(entry_bad_), std::end(entry_bad_), nullptr);
        depth_ = 3;
        return true;
      }
      entry_error(type_error_named(type, "files", "ClipFile"), 0);
      skip_ = 1;
      return true;
    }
    const int f = std::exchange(to_, kNone);  // an entry's member
    if (f != kNone) set_file(f, type, nullptr, nullptr, nullptr);
    skip_ = 1;
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (depth_ == 3) {
      for (int f = 0; f < kFileFields; ++f)
        if (entry_bad_[f]) {
          entry_error(type_error_named(entry_bad_[f], kFileNames[f], kFileWants[f]), f);
          break;
        }
    }
    --depth_;
    return true;
  }

  bool add_entry() {
    if (files_.size() >= max_files_) return stop(errClipTooManyFiles);
    files_.emplace_back();
    return true;
  }
  // The first entry with a field of the wrong type, and which field.
  void entry_error(Error e, int field) {
    if (bad_entry_) return;
    bad_entry_ = files_.size() - 1;
    bad_field_ = field;
    bad_error_ = std::move(e);
  }
  void drop_files() {
    files_.clear();
    file_data_.clear();
    bad_entry_.reset();
    bad_error_ = Error();
  }

  static Error decode(std::string_view key, std::string&& text, base::Bytes& out) {
    const std::string t = std::move(text);
    if (auto e = base::base64_std_decode_into(t, out)) return base::wrap(fmt::format("json: field {}", key), e);
    return Error();
  }

  // The entries into the item in order, each one's data decoded, up to the
  // first entry that fails.
  Error finish_files(ClipboardItem& item) {
    item.files.reserve(files_.size());
    size_t d = 0;  // next of file_data_
    for (size_t n = 0; !files_.empty(); ++n) {
      item.files.push_back(std::move(files_.front()));
      files_.pop_front();
      const bool bad_here = bad_entry_ && *bad_entry_ == n;
      if (bad_here && bad_field_ < kFileData) return bad_error_;
      if (d < file_data_.size() && file_data_[d].first == n) {
        if (auto e = decode("data", std::move(file_data_[d].second), item.files.back().data)) return e;
        ++d;
      }
      if (bad_here) return bad_error_;
    }
    return Error();
  }

  const size_t max_files_;
  size_t depth_ = 0;  // 1 in the item, 2 in its files list, 3 in an entry
  size_t skip_ = 0;   // the depth inside a value passed over
  int to_ = kNone;    // the field the next value goes to
  const char* root_type_ = nullptr;  // the root when it is not an object
  Field root_[kRootFields];
  Field entry_[kFileFields];
  const char* entry_bad_[kFileFields] = {};
  std::string kind_, text_, data_, from_, cid_;
  int64_t unix_ = 0;
  std::deque<ClipFile> files_;
  std::vector<std::pair<size_t, std::string>> file_data_;  // entry, its base64
  std::optional<size_t> bad_entry_;
  int bad_field_ = 0;
  Error bad_error_;
};

}  // namespace

std::optional<Result<ClipboardItem>> decode_plain_clip_item(std::string_view body) { return PlainFrame(body).read(); }

Result<ClipboardItem> decode_clip_item(std::string_view body) {
  if (auto plain = decode_plain_clip_item(body)) return std::move(*plain);
  ClipEvents events(body.size());
  if (auto e = base::parse_json_events(body, events)) return e;
  return events.finish();
}

Result<ClipboardItem> decode_clip_body(std::string&& body) {
  if (auto plain = decode_plain_clip_item(body)) {
    std::string().swap(body);
    return std::move(*plain);
  }
  ClipEvents events(body.size());
  Error e = base::parse_json_events(body, events);
  std::string().swap(body);
  if (e) return e;
  return events.finish();
}

std::string clip_label(const ClipboardItem& item) {
  if (item.kind == "files") {
    if (item.files.size() == 1) return item.files[0].name;
    if (item.files.empty()) return "files";
    return fmt::format("{} items", item.files.size());
  }
  if (item.kind == "image") return "an image";
  return "text";
}

std::string clip_key(const ClipboardItem& item) {
  uint64_t size = item.text.size() + item.data.size();
  for (const auto& f : item.files) size += f.name.size() + f.data.size();
  const std::string id = or_dash(item.corr_id);
  if (item.kind == "files")
    return fmt::format("kind=files count={} size={} id={}", item.files.size(), size_bucket(size), id);
  return fmt::format("kind={} size={} id={}", item.kind.empty() ? "text" : item.kind,
                     size_bucket(size), id);
}

}  // namespace tarnel
