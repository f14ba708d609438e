// Registration of a module's functions from its function table: each becomes a module attribute
// and its name joins `__all__`, in table order. Shared by `_morva` and `morva._native`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace morva::module {

// The module definition both modules use with multi-phase initialisation: the empty docstring,
// no per-module state, no method table (the execution slot adds the functions), no hooks.
PyModuleDef definition_with_slots(const char* name, PyModuleDef_Slot* slots);

// Adds every method of `table` to `module`; -1 with a Python exception set on failure.
int register_functions(PyObject* module, std::span<PyMethodDef* const> table);

}  // namespace morva::module
