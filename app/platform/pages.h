// Whole pages of memory from the system, for the image decoder's large
// buffers: mapped for one buffer alone, so that a part already copied out can
// be given back before the buffer is freed.
#pragma once

#include <cstddef>

namespace tarnel::platform {

size_t page_size();
// length bytes (a multiple of page_size()) of zeroed pages; null when refused.
void* map_pages(size_t length);
// The mapping grown or shrunk to new_length, its contents kept, perhaps moved;
// null (the mapping as it was) when refused or where the system has no way.
void* remap_pages(void* base, size_t old_length, size_t new_length);
// Gives back all of a mapping map_pages made.
void unmap_pages(void* base, size_t length);
// The memory of the whole pages inside [from, from + length) of a mapping goes
// back to the system; the range stays the mapping's until unmap_pages, and its
// contents are not read again.
void drop_pages(void* from, size_t length);

}  // namespace tarnel::platform
