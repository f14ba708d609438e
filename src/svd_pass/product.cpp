/*
 * Computes the TF-IDF value of one stored entry. The row's depth is floored at 1 and divides the
 * value, the quotient is scaled and passed through log1p, and the result is weighted by the
 * column's idf. 32-bit values take a float path so their results follow the 32-bit formula
 * exactly.
 */
#include "svd_pass/product.hpp"

#include <cmath>

namespace morva::svd_pass {
namespace {

double depth_at_least_one(const Tfidf& tfidf, std::size_t r) {
  const double depth = tfidf.cell_depth[r];
  return depth >= 1.0 ? depth : 1.0;  // a NaN depth counts as 1.0 too
}

}  // namespace

float tfidf_value_f32(const Tfidf& tfidf, float v, std::size_t r, std::size_t c) {
  // The quotient is computed in double and then rounded to float. The scaling and log1p after it
  // run in float.
  const float q = static_cast<float>(static_cast<double>(v) / depth_at_least_one(tfidf, r));
  const float y = std::log1p(static_cast<float>(tfidf.scale) * q);
  return y * tfidf.idf[c];
}

double tfidf_value(const Tfidf& tfidf, double v, std::size_t r, std::size_t c, bool is_f32) {
  if (is_f32) return static_cast<double>(tfidf_value_f32(tfidf, static_cast<float>(v), r, c));
  const float w = tfidf.idf[c];
  return static_cast<double>(w) * std::log1p((v / depth_at_least_one(tfidf, r)) * tfidf.scale);
}

}  // namespace morva::svd_pass
