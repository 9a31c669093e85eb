// One clipboard exchange and the files inside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace tarnel {

// One file or folder of a "files" item: its bytes inline, or an offer id and a
// size for a shadow reference fetched on demand.
struct ClipFile {
  std::string name;
  bool is_dir = false;
  base::Bytes data;
  std::string offer_id;
  int64_t size = 0;
};

struct ClipboardItem {
  std::string kind;  // "text", "image" or "files"
  std::string text;
  base::Bytes data;  // image bytes
  std::vector<ClipFile> files;
  std::string corr_id;
};

}  // namespace tarnel
