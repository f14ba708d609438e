#include "module/interpreter_lock.hpp"

namespace morva::module {
namespace {

// Per thread, set once when the interpreter ends the thread; never cleared, since the thread
// does not come back.
thread_local bool lock_was_lost = false;

}  // namespace

void retake_lock(PyThreadState* state) {
  // Nothing but the interpreter's forced unwind leaves PyEval_RestoreThread by an exception.
  // It is caught with catch (...): its exception object is null, which a reference to
  // abi::__forced_unwind would bind to.
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    lock_was_lost = true;
    throw;
  }
}

bool retake_refused() { return lock_was_lost; }

bool lock_lost() {
  if (lock_was_lost) return true;
  // The interpreter ends threads without the lock only while it finalizes; outside that, this
  // thread holds the lock wherever lock_lost is asked.
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  return finalizing && !PyGILState_Check();
}

}  // namespace morva::module
