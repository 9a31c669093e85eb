/*
 * Windows pages for the same buffers, through VirtualAlloc and VirtualFree; remap_pages always
 * refuses, so callers keep the mapping they have.
 */
#include <windows.h>

#include <cstdint>

#include "app/platform/pages.h"

namespace tarnel::platform {

size_t page_size() {
  static const size_t page = [] {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return size_t(si.dwPageSize);
  }();
  return page;
}

void* map_pages(size_t length) { return VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void* remap_pages(void*, size_t, size_t) { return nullptr; }

// MEM_RELEASE takes a size of 0 and the base VirtualAlloc returned, so length goes unused.
void unmap_pages(void* base, size_t) { VirtualFree(base, 0, MEM_RELEASE); }

void drop_pages(void* from, size_t length) {
  const size_t page = page_size();
  // Same rounding as on POSIX: only the whole pages inside the range are decommitted.
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(from) + length) / page * page;
  // Decommitted, still reserved: the range stays the buffer's.
  if (hi > lo) VirtualFree(reinterpret_cast<void*>(lo), hi - lo, MEM_DECOMMIT);
}

}  // namespace tarnel::platform
