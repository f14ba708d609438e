// Python entries of the dense kernels of `morva._native`.
#include "native/functions.hpp"

namespace morva::dense {

std::span<PyMethodDef* const> dense_methods() { return {}; }

}  // namespace morva::dense
