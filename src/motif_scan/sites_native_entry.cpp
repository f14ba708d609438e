// Python entries of the motif-site functions of `morva._native`.
#include "native/functions.hpp"

namespace morva::motif_scan {

std::span<PyMethodDef* const> sites_methods() { return {}; }

}  // namespace morva::motif_scan
