// JSON glue for the peer protocols and state files: keys are written exactly as
// named and in the order given (ordered_json); byte strings are standard base64
// with padding; an absent list or byte string is null. On reading, keys match
// without regard to ASCII case, unknown keys are ignored, and a missing or null
// value reads as the zero value of its type.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace base {

using json = nlohmann::ordered_json;

// Documents nested deeper than this, objects and arrays counted together
// ({"a":[1]} is 2 deep), are refused by every reader here while they are
// read, before anything deeper is built: what a peer sends or a damaged file
// holds never reaches a recursive copy or walk. Nothing this program or its
// peers write nests more than a few levels.
inline constexpr size_t kMaxJsonDepth = 128;
inline const Error errJsonTooDeep = Error::sentinel("nested deeper than 128 levels");

// Parses text without throwing. Errors read "invalid JSON: <parser message>",
// or "invalid JSON: nested deeper than 128 levels" (is errJsonTooDeep).
Result<json> parse_json(std::string_view text);

// The parser's events, for a reader that takes a document apart as it is
// read instead of building it. An event that returns false stops the parse;
// one that stops it for a reason of its own says so with stop().
class JsonEvents : public nlohmann::json_sax<json> {
 public:
  // Ends the parse with err: return its false from the event.
  bool stop(Error err) {
    stopped_ = std::move(err);
    return false;
  }
  const Error& stopped() const { return stopped_; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) final { return false; }

 private:
  Error stopped_;
};
// Runs the parser over text with events, under the same depth bound and with
// the same errors as parse_json; an error set with stop() is returned as it is.
Error parse_json_events(std::string_view text, JsonEvents& events);
// Serialises without throwing: compact for indent < 0, else indented by that many
// blanks. Invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const json& j, int indent = -1);

// A byte string as padded standard base64.
json json_bytes(BytesView b);
// As json_bytes, but null when empty (Go writes a nil slice as null).
json json_bytes_or_null(BytesView b);
json json_bytes_opt(const std::optional<Bytes>& b);  // null when absent

// A list, or null when empty (a nil slice).
template <class T>
json json_list_or_null(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  json a = json::array();
  for (const auto& x : v) a.push_back(x);
  return a;
}

// The value of the member whose key equals key without regard to ASCII case
// (the last such member if several match), or nullptr. Null for non-objects.
const json* find_ci(const json& obj, std::string_view key);

// Typed reads of a member. A missing or null member gives the zero value (or def);
// a member of the wrong type is an error naming the key.
Result<std::string> get_string_ci(const json& obj, std::string_view key, std::string def = {});
Result<Bytes> get_bytes_ci(const json& obj, std::string_view key);  // standard base64
Result<int64_t> get_int_ci(const json& obj, std::string_view key, int64_t def = 0);
Result<uint64_t> get_uint_ci(const json& obj, std::string_view key, uint64_t def = 0);
Result<bool> get_bool_ci(const json& obj, std::string_view key, bool def = false);
Result<std::vector<std::string>> get_strings_ci(const json& obj, std::string_view key);

}  // namespace base
