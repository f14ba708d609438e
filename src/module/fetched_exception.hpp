// An exception taken out of the interpreter and owned until it is raised again or dropped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "module/interpreter_lock.hpp"

namespace morva::module {

// Owns the exception that take_raised() took over (the error indicator is then clear), so that an
// early return or a throw cannot leak it. Every member function, the destructor included, runs
// with the lock held; on a thread the interpreter is ending without the lock, the destructor
// leaves the exception alone (see module/interpreter_lock.hpp).
class FetchedException {
 public:
  FetchedException() = default;
  FetchedException(const FetchedException&) = delete;
  FetchedException& operator=(const FetchedException&) = delete;
  ~FetchedException() {
    if (!lock_lost()) clear();
  }

  bool empty() const { return exception_ == nullptr; }

  // Takes over the exception currently raised (none: stays empty), dropping one held before.
  void take_raised() {
    clear();
#if PY_VERSION_HEX >= 0x030C0000
    exception_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&exception_, &value_, &traceback_);
#endif
  }

  // The exception instance (borrowed), or null when empty.
  PyObject* instance() {
#if PY_VERSION_HEX >= 0x030C0000
    return exception_;
#else
    if (exception_ == nullptr) return nullptr;
    PyErr_NormalizeException(&exception_, &value_, &traceback_);
    return value_;
#endif
  }

  // Raises the exception again and gives up ownership of it.
  void restore() {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(std::exchange(exception_, nullptr));
#else
    PyErr_Restore(std::exchange(exception_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(traceback_, nullptr));
#endif
  }

  // Drops the exception.
  void clear() {
    Py_CLEAR(exception_);
#if PY_VERSION_HEX < 0x030C0000
    Py_CLEAR(value_);
    Py_CLEAR(traceback_);
#endif
  }

 private:
  // From 3.12 on the exception object itself; before, its type, with value and traceback.
  PyObject* exception_ = nullptr;
#if PY_VERSION_HEX < 0x030C0000
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
#endif
};

}  // namespace morva::module
