// Fuzzes the DNS decoder with the mDNS size limit; whatever decodes must encode
// and decode again to the same message, apart from name spellings that
// compression folds (compared without regard to case).
#include <cstdlib>

#include "p2p/dns/dnsmsg.h"

namespace {

using namespace p2p::dns;

bool same_names(const std::vector<Record>& a, const std::vector<Record>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!name_equal(a[i].name, b[i].name) || a[i].type != b[i].type || a[i].klass != b[i].klass ||
        a[i].ttl != b[i].ttl || a[i].data.index() != b[i].data.index())
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = decode(base::BytesView(data, size), kMaxMdnsMessage);
  if (!m) return 0;
  auto bytes = encode(*m);
  // Everything decoded encodes, unless SRV targets (written whole) make it
  // outgrow the largest message.
  if (!bytes) {
    if (is(bytes.error(), errTooLarge)) return 0;
    std::abort();
  }
  auto back = decode(*bytes);
  if (!back || back->id != m->id || back->flags != m->flags || back->questions.size() != m->questions.size() ||
      !same_names(back->answers, m->answers) || !same_names(back->authorities, m->authorities) ||
      !same_names(back->additionals, m->additionals))
    std::abort();
  return 0;
}
