// Entries normalised to a target sum and log1p-transformed once, with the very arithmetic of a
// pass whose TF-IDF arguments have weights 1: a caller that holds the entries can run every
// later pass over these values without TF-IDF and get the same bits. Pure C++.
#pragma once

#include <span>

namespace morva::svd_pass {

// out[j] = log1p(values[j] / max(depths[j], 1) * scale) exactly as a pass over 32-bit values
// computes it with idf 1 (the quotient rounded to 32 bits, the 32-bit log1p). The spans have
// equal lengths (internal failure otherwise).
void log_normalised(std::span<const float> values, std::span<const double> depths, double scale,
                    std::span<float> out);

// The same for 64-bit values, with the pass's 64-bit formula.
void log_normalised(std::span<const double> values, std::span<const double> depths, double scale,
                    std::span<double> out);

}  // namespace morva::svd_pass
