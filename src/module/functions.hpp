// The method records of the module's functions, defined by each family's entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morva {

extern PyMethodDef scan_motifs_fwd_method;
extern PyMethodDef svd_layout_rule_method;
extern PyMethodDef chrom_sizes_method;
extern PyMethodDef known_genomes_method;

}  // namespace morva
