#include "core/clipboard/clipitem.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>

#include "base/encoding.h"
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

namespace {

// Appends s as dump_json writes a JSON string: text that needs no escape is
// copied as it is, anything else goes through the JSON library.
void put_string(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += base::dump_json(json(std::string(s)));
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

// Appends the bytes as a padded standard base64 string, encoded in place.
void put_bytes(std::string& out, base::BytesView b) {
  out += '"';
  const size_t at = out.size();
  const size_t n = sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_ORIGINAL);  // with its NUL
  out.resize(at + n);
  sodium_bin2base64(out.data() + at, n, b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + n - 1);
  out += '"';
}

}  // namespace

// Written by hand into one buffer, byte for byte as dump_json(to_json(item)):
// a 64 MiB item is encoded without the document's copies of its strings.
std::string encode_clip_item(const ClipboardItem& item) {
  std::string out;
  size_t want = 128 + item.kind.size() + item.text.size() + static_cast<size_t>(b64_bound(item.data.size())) +
                item.from.size() + item.corr_id.size();
  for (const auto& f : item.files)
    want += 96 + f.name.size() + f.offer_id.size() + static_cast<size_t>(b64_bound(f.data.size()));
  out.reserve(want);
  out += "{\"kind\":";
  put_string(out, item.kind);
  if (!item.text.empty()) {
    out += ",\"text\":";
    put_string(out, item.text);
  }
  if (!item.data.empty()) {
    out += ",\"data\":";
    put_bytes(out, item.data);
  }
  if (!item.files.empty()) {
    out += ",\"files\":[";
    for (size_t i = 0; i < item.files.size(); ++i) {
      const ClipFile& f = item.files[i];
      out += i == 0 ? "{\"name\":" : ",{\"name\":";
      put_string(out, f.name);
      out += f.is_dir ? ",\"isDir\":true" : ",\"isDir\":false";
      if (!f.data.empty()) {
        out += ",\"data\":";
        put_bytes(out, f.data);
      }
      if (!f.offer_id.empty()) {
        out += ",\"id\":";
        put_string(out, f.offer_id);
      }
      if (f.size != 0) out += fmt::format(",\"size\":{}", f.size);
      out += '}';
    }
    out += ']';
  }
  if (!item.from.empty()) {
    out += ",\"from\":";
    put_string(out, item.from);
  }
  if (!item.corr_id.empty()) {
    out += ",\"cid\":";
    put_string(out, item.corr_id);
  }
  if (item.unix_time != 0) out += fmt::format(",\"unix\":{}", item.unix_time);
  out += '}';
  return out;
}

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
    struct File {
      std::optional<std::string_view> name, data, id;
      std::optional<bool> is_dir;
      std::optional<int64_t> size;
    };
    std::optional<std::string_view> kind, text, data, from, cid;
    std::optional<int64_t> unix_time;
    std::optional<std::vector<File>> files;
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
      else if (*key == "files" && !files && eat('[')) {
        files.emplace();
        ok = true;
        for (bool f1 = true; ok && !peek(']'); f1 = false) {
          if ((!f1 && !eat(',')) || !eat('{')) return std::nullopt;
          File f;
          for (bool k1 = true; !peek('}'); k1 = false) {
            if (!k1 && !eat(',')) return std::nullopt;
            auto fk = string();
            if (!fk || !eat(':')) return std::nullopt;
            bool fok = false;
            if (*fk == "name") fok = once(f.name) && (f.name = string());
            else if (*fk == "data") fok = once(f.data) && (f.data = string());
            else if (*fk == "id") fok = once(f.id) && (f.id = string());
            else if (*fk == "size") fok = once(f.size) && (f.size = integer());
            else if (*fk == "isDir") fok = once(f.is_dir) && (f.is_dir = boolean());
            if (!fok) return std::nullopt;
          }
          ++i_;  // '}'
          files->push_back(f);
        }
        if (!eat(']')) return std::nullopt;
      }
      if (!ok) return std::nullopt;
    }
    ++i_;  // '}'
    if (i_ != b_.size()) return std::nullopt;

    // Taken in clip_item_from's order, so that the first bad field is the same.
    ClipboardItem item;
    if (kind) item.kind = *kind;
    if (text) item.text = *text;
    if (auto e = bytes("data", data, item.data)) return Result<ClipboardItem>(e);
    if (files) {
      item.files.resize(files->size());
      for (size_t n = 0; n < files->size(); ++n) {
        const File& f = (*files)[n];
        ClipFile& out = item.files[n];
        if (f.name) out.name = *f.name;
        out.is_dir = f.is_dir.value_or(false);
        if (auto e = bytes("data", f.data, out.data)) return Result<ClipboardItem>(e);
        if (f.id) out.offer_id = *f.id;
        out.size = f.size.value_or(0);
      }
    }
    if (from) item.from = *from;
    if (cid) item.corr_id = *cid;
    item.unix_time = unix_time.value_or(0);
    return Result<ClipboardItem>(std::move(item));
  }

 private:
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

std::optional<Result<ClipboardItem>> decode_plain_clip_item(std::string_view body) { return PlainFrame(body).read(); }

Result<ClipboardItem> decode_clip_item(std::string_view body) {
  if (auto plain = decode_plain_clip_item(body)) return std::move(*plain);
  auto j = base::parse_json(body);
  if (!j) return j.error();
  return clip_item_from(std::move(*j));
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

}  // namespace tarnel
