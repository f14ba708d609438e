// Python-side helpers shared by the scoring entries (included only from *_entry.cpp files).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>
#include <vector>

#include "module/arrays.hpp"
#include "module/interpreter_lock.hpp"

namespace morva::scoring {

// Runs `work` with the interpreter lock released and returns its value; the lock is retaken
// however `work` ends (see module/interpreter_lock.hpp for why not from a destructor).
template <class Work>
auto run_without_lock(Work&& work) {
  return module::with_lock_released(std::forward<Work>(work));
}

// A 1-D float64 result array over `values`, or None when absent.
inline module::PyRef array_or_none(std::optional<std::vector<double>>&& values) {
  if (!values) return module::PyRef::borrow(Py_None);
  const auto length = static_cast<npy_intp>(values->size());
  return module::wrap_vector(std::move(*values), {length});
}

}  // namespace morva::scoring
