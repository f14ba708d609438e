// The method records of the module's functions, defined by each family's entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Each record is declared in the namespace of the family that defines it; the registration order
// is kFunctionTable's in module.cpp.
namespace morva::scoring {
extern PyMethodDef fused_matmul_reduce_method;
extern PyMethodDef fused_matmul_reduce_f32_method;
extern PyMethodDef score_complete_method;
}  // namespace morva::scoring

namespace morva::motif_scan {
extern PyMethodDef scan_motifs_fwd_method;
}  // namespace morva::motif_scan

namespace morva::svd_pass {
extern PyMethodDef svd_pass_method;
extern PyMethodDef svd_layout_method;
extern PyMethodDef svd_pass_source_method;
extern PyMethodDef svd_layout_rule_method;
}  // namespace morva::svd_pass

namespace morva::leiden {
extern PyMethodDef leiden_csr_method;
}  // namespace morva::leiden

namespace morva::genomes {
extern PyMethodDef chrom_sizes_method;
extern PyMethodDef known_genomes_method;
}  // namespace morva::genomes
