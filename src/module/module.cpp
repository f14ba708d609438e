// The `_morva` module: its definition, function table and registration.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module/functions.hpp"
#include "module/registration.hpp"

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

int exec_module(PyObject* module) { return register_functions(module, kFunctionTable); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = definition_with_slots("_morva", module_slots);

}  // namespace
}  // namespace morva::module

PyMODINIT_FUNC PyInit__morva(void) { return PyModuleDef_Init(&morva::module::module_definition); }
