#include "base/jsonx.h"

#include <limits>

#include "base/encoding.h"

namespace base {

namespace {

Error type_error(const json& v, std::string_view key, std::string_view want) {
  return errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want);
}

}  // namespace

Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return errorf("invalid JSON: {}", e.what());
  }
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
