// The float32 exactness rule of B's weights.
#include "scoring/control_matrix.hpp"

#include <cfloat>
#include <cmath>

namespace morva::scoring {

bool exact_in_float32(std::span<const double> weights) {
  for (const double w : weights) {
    if (std::isinf(w)) continue;  // infinities survive the round trip
    // The range test keeps the conversion defined; a NaN fails it too.
    if (!(std::fabs(w) <= static_cast<double>(FLT_MAX))) return false;
    if (static_cast<double>(static_cast<float>(w)) != w) return false;
  }
  return true;
}

}  // namespace morva::scoring
