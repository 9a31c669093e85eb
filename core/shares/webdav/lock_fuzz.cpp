// Fuzzes the If header and Timeout readers, and the LOCK body reader: any
// input is refused or read, never a crash; what is read is well formed.
#include <cstdlib>
#include <string_view>

#include "core/shares/webdav/locks.h"
#include "core/shares/webdav/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto lists = tarnel::webdav::parse_if(s)) {
    if (lists->empty()) std::abort();
    bool tagged = !(*lists)[0].resource.empty();
    for (const auto& l : *lists) {
      if (l.conditions.empty() || l.resource.empty() == tagged) std::abort();
      for (const auto& c : l.conditions) {
        if (c.value.empty()) std::abort();
        if (c.etag && (c.value.size() < 2 || c.value.back() != '"')) std::abort();
      }
    }
  }
  if (auto t = tarnel::webdav::parse_timeout(s); t && (t->count() < 0 || t->count() > 4294967295)) std::abort();
  (void)tarnel::webdav::parse_lockinfo(s);
  return 0;
}
