#include "module/interpreter_lock.hpp"

namespace morva::py {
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

bool lock_lost() { return lock_was_lost; }

}  // namespace morva::py
