// Fuzzes the PROPFIND and PROPPATCH body readers: any input is refused or
// read, never a crash; what is read names properties with a local name.
#include <cstdlib>
#include <string_view>

#include "core/shares/webdav/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto pf = tarnel::webdav::parse_propfind(body))
    for (const auto& p : pf->props)
      if (p.local.empty()) std::abort();
  if (auto pp = tarnel::webdav::parse_proppatch(body)) {
    if (pp->ops.empty()) std::abort();
    for (const auto& op : pp->ops)
      if (op.name.local.empty()) std::abort();
  }
  (void)tarnel::webdav::xml_escape(body);
  return 0;
}
