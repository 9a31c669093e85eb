#include "core/clipboard/clipframe.h"

namespace tarnel {

// Large pages on Windows need a privilege the program does not hold.
void advise_large_pages(void*, size_t) {}

}  // namespace tarnel
