#include "base/jsonx.h"

#include <limits>
#include <unordered_map>

#include "base/encoding.h"

namespace base {

namespace {

Error type_error(const json& v, std::string_view key, std::string_view want) {
  return errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want);
}

}  // namespace

namespace {

// Builds the document as the parser reads it. Objects keep their keys in the
// order read (a repeated key takes the last value, as json::parse does), with a
// hash of the keys beside each open object: ordered_json's own insertion
// looks a key up linearly, which makes an object of many keys quadratic.
class Builder final : public JsonEvents {
 public:
  json root;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

 private:
  struct Open {
    json* j;
    std::unordered_map<std::string, size_t> keys;  // objects only: key → position
  };

  // Places v in the innermost open container (or as the root); returns where.
  json* place(json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Open& top = stack_.back();
    if (top.j->is_array()) {
      top.j->get_ref<json::array_t&>().push_back(std::move(v));
      return &top.j->get_ref<json::array_t&>().back();
    }
    auto& members = static_cast<std::vector<std::pair<const std::string, json>>&>(
        top.j->get_ref<json::object_t&>());
    auto [it, fresh] = top.keys.try_emplace(key_, members.size());
    if (!fresh) {
      members[it->second].second = std::move(v);
      return &members[it->second].second;
    }
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& v) {
    json* j = place(std::move(v));
    // An object's members are copied, not moved, when their vector grows
    // (the key is const): room for the usual few keys up front keeps a
    // large value from being copied on the way.
    if (j->is_object())
      static_cast<std::vector<std::pair<const std::string, json>>&>(j->get_ref<json::object_t&>()).reserve(8);
    stack_.push_back({j, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Open> stack_;
  std::string key_;
};

}  // namespace

namespace {

// Hands the parser's events on, counting the open objects and arrays: the
// first one past kMaxJsonDepth ends the parse, so that a deep document costs
// no more than its first kMaxJsonDepth levels.
class DepthBound final : public nlohmann::json_sax<json> {
 public:
  explicit DepthBound(JsonEvents& to) : to_(to) {}
  bool too_deep = false;
  std::string error;  // the parser's

  bool null() override { return to_.null(); }
  bool boolean(bool v) override { return to_.boolean(v); }
  bool number_integer(number_integer_t v) override { return to_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return to_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return to_.number_float(v, s); }
  bool string(string_t& v) override { return to_.string(v); }
  bool binary(binary_t& v) override { return to_.binary(v); }
  bool key(string_t& k) override { return to_.key(k); }
  bool start_object(std::size_t n) override { return enter() && to_.start_object(n); }
  bool end_object() override {
    --depth_;
    return to_.end_object();
  }
  bool start_array(std::size_t n) override { return enter() && to_.start_array(n); }
  bool end_array() override {
    --depth_;
    return to_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool enter() {
    if (depth_ == kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    ++depth_;
    return true;
  }

  JsonEvents& to_;
  size_t depth_ = 0;
};

}  // namespace

Error parse_json_events(std::string_view text, JsonEvents& events) {
  DepthBound bound(events);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &bound);
  } catch (const json::exception& e) {
    return errorf("invalid JSON: {}", e.what());
  }
  if (ok) return Error();
  if (bound.too_deep) return wrap("invalid JSON", errJsonTooDeep);
  if (events.stopped()) return events.stopped();
  return errorf("invalid JSON: {}", bound.error);
}

Result<json> parse_json(std::string_view text) {
  Builder b;
  if (auto e = parse_json_events(text, b)) return e;
  return std::move(b.root);
}

std::string dump_json(const json& j, int indent) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

json json_bytes(BytesView b) { return base64_std_encode(b); }

json json_bytes_or_null(BytesView b) {
  if (b.empty()) return nullptr;
  return json_bytes(b);
}

json json_bytes_opt(const std::optional<Bytes>& b) {
  if (!b) return nullptr;
  return json_bytes(*b);
}

const json* find_ci(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (ascii_equal_fold(it.key(), key)) found = &it.value();
  return found;
}

Result<std::string> get_string_ci(const json& obj, std::string_view key, std::string def) {
  const json* v = find_ci(obj, key);
  if (!v || v->is_null()) return def;
  if (!v->is_string()) return type_error(*v, key, "string");
  return v->get<std::string>();
}

Result<Bytes> get_bytes_ci(const json& obj, std::string_view key) {
  const json* v = find_ci(obj, key);
  if (!v || v->is_null()) return Bytes{};
  if (!v->is_string()) return type_error(*v, key, "bytes");
  auto b = base64_std_decode(v->get_ref<const std::string&>());
  if (!b.ok()) return wrap(fmt::format("json: field {}", key), b.error());
  return b;
}

Result<int64_t> get_int_ci(const json& obj, std::string_view key, int64_t def) {
  const json* v = find_ci(obj, key);
  if (!v || v->is_null()) return def;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return type_error(*v, key, "int64");
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return type_error(*v, key, "int64");
}

Result<uint64_t> get_uint_ci(const json& obj, std::string_view key, uint64_t def) {
  const json* v = find_ci(obj, key);
  if (!v || v->is_null()) return def;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  return type_error(*v, key, "uint64");
}

Result<bool> get_bool_ci(const json& obj, std::string_view key, bool def) {
  const json* v = find_ci(obj, key);
  if (!v || v->is_null()) return def;
  if (!v->is_boolean()) return type_error(*v, key, "bool");
  return v->get<bool>();
}

Result<std::vector<std::string>> get_strings_ci(const json& obj, std::string_view key) {
  const json* v = find_ci(obj, key);
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return type_error(*v, key, "[]string");
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return type_error(e, key, "[]string");
    }
  }
  return out;
}

}  // namespace base
