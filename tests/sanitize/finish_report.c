// Lets a sanitizer report that starts while the process is ending be written whole: the
// runtime calls __asan_on_error when it starts a report, and the process's exit then waits
// for the reporting thread, which ends the process itself once the report is out.
#include <stdatomic.h>
#include <unistd.h>

static atomic_int reporting;

void __asan_on_error(void) { atomic_store(&reporting, 1); }

__attribute__((destructor)) static void wait_for_a_report(void) {
  for (int i = 0; i < 600 && atomic_load(&reporting); ++i) usleep(100000);
}
