// Registration of a module's functions from its function table.
#include "module/registration.hpp"

#include "module/args.hpp"
#include "module/pyref.hpp"

namespace morva::module {
namespace {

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

}  // namespace

PyModuleDef definition_with_slots(const char* name, PyModuleDef_Slot* slots) {
  return PyModuleDef{
      PyModuleDef_HEAD_INIT,
      name,     // m_name
      "",       // m_doc
      0,        // m_size: no per-module state
      nullptr,  // m_methods: added by the execution slot
      slots,    // m_slots
      nullptr,  // m_traverse
      nullptr,  // m_clear
      nullptr,  // m_free
  };
}

int register_functions(PyObject* module, std::span<PyMethodDef* const> table) {
  if (!PyModule_Check(module)) {
    try {
      throw_cast_error(module, "module");
    } catch (const PythonErrorSet&) {
      return -1;
    }
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef* method : table) {
    if (register_function(module, module_name.get(), method) < 0) return -1;
  }
  return 0;
}

}  // namespace morva::module
