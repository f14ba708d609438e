// Python-side helpers shared by the scoring entries (included only from *_entry.cpp files).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>
#include <vector>

#include "module/arrays.hpp"

namespace morva::scoring {

// Releases the interpreter lock for its lifetime; an early return or a throw retakes it.
class LockReleased {
 public:
  LockReleased() : state_(PyEval_SaveThread()) {}
  ~LockReleased() { PyEval_RestoreThread(state_); }
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` with the interpreter lock released and returns its value.
template <class Work>
auto run_without_lock(Work&& work) {
  LockReleased released;
  return std::forward<Work>(work)();
}

// A 1-D float64 result array over `values`, or None when absent.
inline py::PyRef array_or_none(std::optional<std::vector<double>>&& values) {
  if (!values) return py::PyRef::borrow(Py_None);
  const auto length = static_cast<npy_intp>(values->size());
  return py::wrap_vector(std::move(*values), {length});
}

}  // namespace morva::scoring
