// The `_morva` module: its definition, function table and registration.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module/args.hpp"
#include "module/functions.hpp"
#include "module/pyref.hpp"

namespace morva::module {
namespace {

// Registration order; this order is also the order of `__all__`.
PyMethodDef* const kFunctionTable[] = {
    &scoring::fused_matmul_reduce_method,
    &scoring::fused_matmul_reduce_f32_method,
    &scoring::score_complete_method,
    &motif_scan::scan_motifs_fwd_method,
    &svd_pass::svd_pass_method,
    &svd_pass::svd_layout_method,
    &svd_pass::svd_pass_source_method,
    &svd_pass::svd_layout_rule_method,
    &leiden::leiden_csr_method,
    &genomes::chrom_sizes_method,
    &genomes::known_genomes_method,
};

// Returns the module's `__all__` list (borrowed), creating it when absent.
PyObject* all_list(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);              // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyRef created = PyRef::steal(PyList_New(0));
    if (!created || PyDict_SetItemString(dict, "__all__", created.get()) < 0) return nullptr;
    return PyDict_GetItemString(dict, "__all__");
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ of the module is not a list");
    return nullptr;
  }
  return all;
}

int register_function(PyObject* module, PyObject* module_name, PyMethodDef* method) {
  PyRef function = PyRef::steal(PyCMethod_New(method, module, module_name, nullptr));
  if (!function) return -1;
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return -1;
  PyObject* all = all_list(module);
  if (all == nullptr || PyList_Append(all, name.get()) < 0) return -1;
  return PyObject_SetAttr(module, name.get(), function.get());
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    try {
      throw_cast_error(module, "module");
    } catch (const PythonErrorSet&) {
      return -1;
    }
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef* method : kFunctionTable) {
    if (register_function(module, module_name.get(), method) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_morva",      // m_name
    "",            // m_doc
    0,             // m_size: no per-module state
    nullptr,       // m_methods: added by the execution slot
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace morva::module

PyMODINIT_FUNC PyInit__morva(void) { return PyModuleDef_Init(&morva::module::module_definition); }
