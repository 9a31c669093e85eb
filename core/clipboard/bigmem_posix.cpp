/*
 * Asks the kernel for transparent huge pages over the buffer's whole 2 MiB pages, where
 * MADV_HUGEPAGE exists.
 */
#include <sys/mman.h>

#include <cstdint>

#include "core/clipboard/clipframe.h"

namespace tarnel {

void advise_large_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  // For p at 0x201000 and n of 5 MiB, only 0x400000 to 0x600000 is advised.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace tarnel
