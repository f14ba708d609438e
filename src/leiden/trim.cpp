/*
 * Asks glibc's allocator to return freed heap pages; elsewhere does nothing.
 */
#include "leiden/trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace morva::leiden {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace morva::leiden
