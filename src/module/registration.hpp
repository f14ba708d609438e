// Registration of a module's functions from its function table: each becomes a module attribute
// and its name joins `__all__`, in table order. Shared by `_morva` and `morva._native`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace morva::module {

// Adds every method of `table` to `module`; -1 with a Python exception set on failure.
int register_functions(PyObject* module, std::span<PyMethodDef* const> table);

}  // namespace morva::module
