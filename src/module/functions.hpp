// The method records of the module's functions, defined by each family's entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morva {

// In registration order; a record is defined by the family that owns the function.
extern PyMethodDef fused_matmul_reduce_method;
extern PyMethodDef fused_matmul_reduce_f32_method;
extern PyMethodDef score_complete_method;
extern PyMethodDef scan_motifs_fwd_method;
extern PyMethodDef svd_pass_method;
extern PyMethodDef svd_layout_method;
extern PyMethodDef svd_pass_source_method;
extern PyMethodDef svd_layout_rule_method;
extern PyMethodDef leiden_csr_method;
extern PyMethodDef chrom_sizes_method;
extern PyMethodDef known_genomes_method;

}  // namespace morva
