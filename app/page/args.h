// The page's arguments, one JSON array, decoded into the types the page
// functions declare: a missing argument (or a null one) is its zero value
// (false, 0, empty text, an empty object), a value of another JSON type is an
// error whose text says which argument and what it was. Numbers become whole
// numbers cut toward zero and clamped to the 64-bit range (NaN is 0).
#pragma once

#include <cstdint>
#include <string>

#include "app/model/state_file.h"
#include "base/jsonx.h"
#include "base/result.h"

namespace tarnel::app {

base::Result<bool> arg_bool(const base::json& args, size_t i);
base::Result<std::string> arg_string(const base::json& args, size_t i);
base::Result<int64_t> arg_int(const base::json& args, size_t i);
// A page's settings record (the keys of the state file's "settings").
base::Result<AppSettings> arg_settings(const base::json& args, size_t i);

// A JSON number as a whole number: cut toward zero, clamped, NaN as 0.
int64_t clamp_to_int(double v);

}  // namespace tarnel::app
