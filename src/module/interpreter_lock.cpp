#include "module/interpreter_lock.hpp"

namespace morva::py {
namespace {

// Per thread, set once when the interpreter ends the thread; never cleared, since the thread
// does not come back.
thread_local bool lock_was_lost = false;

}  // namespace

void retake_lock(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (const abi::__forced_unwind&) {
    lock_was_lost = true;
    throw;
  }
}

bool lock_lost() { return lock_was_lost; }

}  // namespace morva::py
