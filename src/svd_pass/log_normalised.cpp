#include "svd_pass/log_normalised.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include "common/errors.hpp"
#include "svd_pass/product.hpp"

namespace morva::svd_pass {
namespace {

// The pass's weights with idf 1 and one depth per entry, so that entry j is "row" j: the value
// then goes through tfidf_value itself, not a copy of its formula. The idf product y * 1 keeps
// every bit of y.
template <class T>
void transform(std::span<const T> values, std::span<const double> depths, double scale,
               std::span<T> out) {
  if (depths.size() != values.size() || out.size() != values.size()) {
    throw InternalFailure("log_normalised: " + std::to_string(values.size()) + " values, " +
                          std::to_string(depths.size()) + " depths, " + std::to_string(out.size()) +
                          " outputs");
  }
  const Tfidf weights{std::vector<double>(depths.begin(), depths.end()), {1.0f}, scale};
  for (std::size_t j = 0; j < values.size(); ++j) {
    if constexpr (std::is_same_v<T, float>) {
      out[j] = tfidf_value_f32(weights, values[j], j, 0);
    } else {
      out[j] = tfidf_value(weights, values[j], j, 0, false);
    }
  }
}

}  // namespace

void log_normalised(std::span<const float> values, std::span<const double> depths, double scale,
                    std::span<float> out) {
  transform(values, depths, scale, out);
}

void log_normalised(std::span<const double> values, std::span<const double> depths, double scale,
                    std::span<double> out) {
  transform(values, depths, scale, out);
}

}  // namespace morva::svd_pass
