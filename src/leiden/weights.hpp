// Fixed-point edge weights: the largest input weight becomes 2^30, every other weight the
// rounded share of it, so that every later sum is exact integer arithmetic.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace morva::leiden {

// Read access to the caller's float32 or float64 weights; float32 values widen exactly.
class WeightView {
 public:
  explicit WeightView(const std::variant<std::span<const float>, std::span<const double>>& data)
      : narrow_(std::holds_alternative<std::span<const float>>(data)),
        f32_(narrow_ ? std::get<std::span<const float>>(data).data() : nullptr),
        f64_(narrow_ ? nullptr : std::get<std::span<const double>>(data).data()),
        size_(std::visit([](auto span) { return span.size(); }, data)) {}

  std::size_t size() const { return size_; }
  double operator[](std::size_t i) const {
    return narrow_ ? static_cast<double>(f32_[i]) : f64_[i];
  }
  const void* address(std::size_t i) const {
    return narrow_ ? static_cast<const void*>(f32_ + i) : static_cast<const void*>(f64_ + i);
  }

 private:
  bool narrow_;
  const float* f32_;
  const double* f64_;
  std::size_t size_;
};

// How input weights become integers, given the largest input weight (finite, positive).
class IntegerWeights {
 public:
  explicit IntegerWeights(double largest)
      : largest_(largest), scale_(1073741824.0 / largest), tiny_(std::isinf(scale_)) {}

  // round(w * scale), half away from zero, held to [0, 2^30]. When the largest weight is so
  // small that 2^30 / W overflows, the share w / W is scaled instead, so that W still maps to
  // 2^30 and zero to zero (w * inf would give inf and NaN). A checked weight never exceeds W;
  // the upper bound holds for one that another thread raised after the check (the caller's
  // array is read in place), and a NaN written meanwhile becomes 0.
  std::uint32_t operator()(double w) const {
    const double scaled = tiny_ ? (w / largest_) * 1073741824.0 : w * scale_;
    if (!(scaled > 0.0)) return 0;
    if (scaled >= 1073741824.0) return 1073741824u;
    // std::round without the library call: below 2^32 the fraction after truncation is exact.
    const auto whole = static_cast<std::uint32_t>(scaled);
    return whole + (scaled - static_cast<double>(whole) >= 0.5 ? 1u : 0u);
  }

 private:
  double largest_;
  double scale_;
  bool tiny_;
};

}  // namespace morva::leiden
