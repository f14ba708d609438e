// Retaking the interpreter lock on a thread that released it.
//
// At interpreter exit, a daemon thread that retakes the lock is ended by the interpreter with a
// forced unwind of its stack (pthread_exit). That unwind must be let through: no noexcept frame
// and no catch (...) that keeps it may stand between the retake and the interpreter. Since the
// lock was not retaken, what the unwind runs must not touch Python objects either: references
// are then left alone, as the interpreter itself leaves those of a pure-Python daemon thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>

namespace morva::module {

// Retakes the lock given up by PyEval_SaveThread. If the interpreter ends the thread instead,
// marks the thread (lock_lost) and lets the forced unwind go on.
void retake_lock(PyThreadState* state);

// True on a thread whose own retake_lock was refused: the forced unwind started in our code.
bool retake_refused();

// True on a thread that the interpreter is ending without the lock, whether the refused retake
// was ours or the interpreter's own (a Python callback that released the lock, for example
// sqlite3 around a query): destructors must leave Python objects alone, and the unwind must be
// let through. Call only where this thread normally holds the lock.
bool lock_lost();

// Runs body() with the lock released; returns with the lock held, whether body returns or
// throws. The retake is not made from a destructor, so that the interpreter's forced unwind
// never starts inside a noexcept frame or during another unwind.
template <class Body>
decltype(auto) with_lock_released(Body&& body) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      retake_lock(state);
    } else {
      decltype(auto) result = body();
      retake_lock(state);
      return result;
    }
  } catch (...) {
    if (retake_refused()) throw;  // the forced unwind from retake_lock: the lock is not ours
    retake_lock(state);
    throw;
  }
}

}  // namespace morva::module
