#include "core/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavo::memory {

void setPolicy() {
#if defined(__GLIBC__)
  // Setting the threshold also switches off its growth. 128 KiB is glibc's starting value.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void releaseFree() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tavo::memory
