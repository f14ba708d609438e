// The `morva._native` module: its definition and the registration of every family's records.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "module/registration.hpp"
#include "native/functions.hpp"

namespace morva::native {
namespace {

// Registers the five families' method tables in the order functions.hpp lists them, and stops at
// the first table whose registration reports failure, returning -1 so the import of the module
// fails.
int exec_module(PyObject* module) {
  for (auto table :
       {motif_scan::sites_methods(), dense::dense_methods(), svd_pass::transform_methods(),
        scoring::scoring_methods(), store_write::store_write_methods()}) {
    if (module::register_functions(module, table) < 0) return -1;
  }
  return 0;
}

// The zero entry ends the slot array, as multi-phase initialisation requires.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = module::definition_with_slots("morva._native", module_slots);

}  // namespace
}  // namespace morva::native

// Multi-phase initialisation: Python creates the module from this definition, then runs
// exec_module through the Py_mod_exec slot.
PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&morva::native::module_definition); }
