/*
 * Pages for the image decoder's buffers on POSIX: private anonymous mappings, resized with mremap
 * on Linux only, given back whole or by their inner pages through madvise.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "app/platform/pages.h"

namespace tarnel::platform {

size_t page_size() {
  // Cached on the first call; the static is initialised once even across threads.
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return page;
}

void* map_pages(size_t length) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* remap_pages(void* base, size_t old_length, size_t new_length) {
#ifdef __linux__
  void* p = mremap(base, old_length, new_length, MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : p;
#else
  (void)base, (void)old_length, (void)new_length;
  return nullptr;
#endif
}

void unmap_pages(void* base, size_t length) { munmap(base, length); }

void drop_pages(void* from, size_t length) {
  const size_t page = page_size();
  // lo rounds up and hi rounds down, so only the pages wholly inside the range go. With 4096-byte
  // pages, from 0x1100 and length 0x3000 drop 0x2000 up to 0x4000.
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(from) + length) / page * page;
  // Not munmap: another thread's mapping could take the range before the
  // buffer's own unmap_pages.
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

}  // namespace tarnel::platform
