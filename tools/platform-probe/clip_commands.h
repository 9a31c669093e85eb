// The probe's clipboard commands, the same on every backend. Each answers with
// an ack through `emit` (see main.cpp for the ack's form):
//   {"cmd":"clip_get_text"}                 → "text": S, or null for none
//   {"cmd":"clip_set_text","text":S}        → "ok": B  ("text_hex": H for raw bytes)
//   {"cmd":"clip_get_files"}                → "files": [S…], or null
//   {"cmd":"clip_set_files","files":[S…]}   → "ok"
//   {"cmd":"clip_get_image","path":P}       → "ok", "bytes", "key" (img_key); the PNG written to P
//   {"cmd":"clip_set_image","path":P}       → "ok"; the PNG read from P
//   {"cmd":"clip_seq"}                      → "seq": N
//   {"cmd":"clip_watch"}                    → from then on {"event":"clip_change","seq":N}
//                                              for each change, and {"event":"clip_log","line":S}
//                                              for each of the backend's lines
#pragma once

#include <functional>

#include "app/platform/clipboard.h"
#include "base/jsonx.h"

namespace probe {

using Emit = std::function<void(base::json)>;
base::json ack(const base::json& cmd, base::json fields = base::json::object());

// False when cmd is no clipboard command.
bool clip_command(tarnel::platform::Clipboard& clip, const base::json& cmd, const Emit& emit);

}  // namespace probe
