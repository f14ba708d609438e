#include "threads/thread_name.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace morva::threads {

void name_this_thread(const char* name) noexcept {
#if defined(__linux__)
  // A name that cannot be set only costs the label: the thread works the same.
  (void)pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace morva::threads
