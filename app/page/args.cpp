/*
 * Decodes the page's argument array one position at a time. nth reads a position and yields a
 * shared null when it is missing, and the as_* helpers turn null into the zero value. Any other
 * type mismatch produces an error that names the argument (numbered from 1) and the JSON type it
 * found. arg_settings runs the same helpers over each key of a settings object and reports only
 * the first bad field.
 */
#include "app/page/args.h"

#include <cmath>
#include <limits>

#include "base/error.h"

namespace tarnel::app {

namespace {

using base::json;

const char* type_text(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "null";
  }
}

// For example, "argument 2: cannot decode a string as a boolean".
base::Error wrong(std::string_view what, const json& v, const char* want) {
  return base::errorf("{}: cannot decode {} as {}", what, type_text(v), want);
}

// The argument, or null when missing.
const json& nth(const json& args, size_t i) {
  // A default-constructed json is null. Missing arguments, and non-array args, therefore decode as
  // zero values.
  static const json none;
  if (!args.is_array() || i >= args.size()) return none;
  return args[i];
}

std::string arg_name(size_t i) { return "argument " + std::to_string(i + 1); }

base::Result<bool> as_bool(const json& v, std::string_view what) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) return wrong(what, v, "a boolean");
  return v.get<bool>();
}

base::Result<std::string> as_string(const json& v, std::string_view what) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return wrong(what, v, "a string");
  return v.get<std::string>();
}

base::Result<int64_t> as_int(const json& v, std::string_view what) {
  if (v.is_null()) return int64_t{0};
  // The json library reports unsigned values as integers too, so they are excluded here and
  // clamped below. For example, 18446744073709551615 becomes INT64_MAX.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  if (!v.is_number_float()) return wrong(what, v, "a number");
  return clamp_to_int(v.get<double>());
}

}  // namespace

// Traced: 3.9 gives 3, -3.9 gives -3, 1e19 gives INT64_MAX and -1e19 gives INT64_MIN. -2^63 itself
// passes both checks and converts exactly.
int64_t clamp_to_int(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is the first double past the range; every double below it converts.
  constexpr double kTop = 9223372036854775808.0;
  if (v >= kTop) return std::numeric_limits<int64_t>::max();
  if (v < -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

base::Result<bool> arg_bool(const json& args, size_t i) { return as_bool(nth(args, i), arg_name(i)); }
base::Result<std::string> arg_string(const json& args, size_t i) { return as_string(nth(args, i), arg_name(i)); }
base::Result<int64_t> arg_int(const json& args, size_t i) { return as_int(nth(args, i), arg_name(i)); }

// A key that is absent or null writes false, 0 or empty text into the record; it does not keep the
// record's own default. For example, an object with no "ttlHours" key yields ttl_hours 0.
base::Result<AppSettings> arg_settings(const json& args, size_t i) {
  const json& v = nth(args, i);
  AppSettings s;
  if (v.is_null()) return s;
  if (!v.is_object()) return wrong(arg_name(i), v, "a settings object");
  base::Error err;
  auto field = [&](std::string_view key) -> const json& {
    static const json none;
    const json* f = base::find_ci(v, key);
    return f ? *f : none;
  };
  auto flag = [&](std::string_view key, bool& out) {
    // Once one field has failed, every later call does nothing. The partly filled record is then
    // dropped at the return.
    if (err) return;
    auto r = as_bool(field(key), key);
    if (r) out = *r;
    else err = r.error();
  };
  auto text = [&](std::string_view key, std::string& out) {
    if (err) return;
    auto r = as_string(field(key), key);
    if (r) out = *r;
    else err = r.error();
  };
  auto number = [&](std::string_view key, int64_t& out) {
    if (err) return;
    auto r = as_int(field(key), key);
    if (r) out = *r;
    else err = r.error();
  };
  flag("captureOff", s.capture_off);
  flag("shareOff", s.share_off);
  flag("imagesOff", s.images_off);
  number("ttlHours", s.ttl_hours);
  text("appearance", s.appearance);
  text("hotkey", s.hotkey);
  flag("openOnLaunch", s.open_on_launch);
  flag("onTopOff", s.on_top_off);
  number("keepConnectedMin", s.keep_connected_min);
  flag("localOnly", s.local_only);
  flag("autoDetectOff", s.auto_detect_off);
  if (err) return err;
  return s;
}

}  // namespace tarnel::app
