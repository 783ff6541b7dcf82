#include "platform/free_memory.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavrello {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // Trims every arena, not just the main one, and returns free pages inside them too.
  malloc_trim(0);
#endif
}

}  // namespace tavrello
