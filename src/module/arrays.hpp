// NumPy arrays at the boundary: the lazily imported C API, input arrays with flat views, and
// result arrays that take over native buffers without copying.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL morva_numpy_api
#ifndef MORVA_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "module/args.hpp"
#include "module/pyref.hpp"

namespace morva::module {

// Imports NumPy's C API on first use (NumPy 1.x and 2.x); throws InternalFailure with a text
// beginning "Failed to access NumPy array API capsule" when it cannot be had.
void ensure_numpy_api();

template <class T>
constexpr int numpy_type_number();
template <>
constexpr int numpy_type_number<double>() {
  return NPY_FLOAT64;
}
template <>
constexpr int numpy_type_number<float>() {
  return NPY_FLOAT32;
}
template <>
constexpr int numpy_type_number<std::int32_t>() {
  return NPY_INT32;
}
template <>
constexpr int numpy_type_number<std::int64_t>() {
  return NPY_INT64;
}

// Checks that `value` is an ndarray (or subclass) of exactly `ndim` dimensions whose dtype is
// equivalent to `type_number`; raises the cast-form TypeError otherwise. For an ndarray, the
// error carries a note naming what was expected and what was given ("expected an int64
// array, got int32"; with the dimensions when they differ); `accepted` names the accepted
// dtypes when they are more than `type_number`'s.
void require_array(PyObject* value, int type_number, int ndim, const char* accepted = nullptr);

// Raises TypeError "The given array is not contiguous or is misaligned." unless the array is
// empty, or aligned and C- or Fortran-contiguous.
void require_flat(PyArrayObject* array);

// A read-only input array, held by a strong reference for as long as this object lives (the
// whole call).
template <class T, int N>
class ArrayArg {
 public:
  explicit ArrayArg(PyRef array) : array_(std::move(array)) {}

  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(array_.get()); }
  std::size_t size() const { return static_cast<std::size_t>(PyArray_SIZE(array())); }
  std::size_t dim(int axis) const { return static_cast<std::size_t>(PyArray_DIM(array(), axis)); }

  // The elements as one contiguous run, valid while the call runs.
  std::span<const T> flat() const {
    require_flat(array());
    if (size() == 0) return {};
    return {static_cast<const T*>(PyArray_DATA(array())), size()};
  }

 private:
  PyRef array_;
};

template <class T, int N>
struct Converter<ArrayArg<T, N>> {
  static ArrayArg<T, N> convert(PyObject* value) {
    require_array(value, numpy_type_number<T>(), N);
    return ArrayArg<T, N>(PyRef::borrow(value));
  }
};

// A one-dimensional float32 array as floats, anything else as a float64 array (the frame's cast
// error otherwise, naming both dtypes and noting "while processing '<name>'"). The array is held
// by `f32` or `f64`, which the caller keeps for the whole call.
std::variant<std::span<const float>, std::span<const double>> float32_or_float64(
    PyObject* data, const char* name, std::optional<ArrayArg<float, 1>>& f32,
    std::optional<ArrayArg<double, 1>>& f64);

// One-step copy of a NumPy array given to a vector parameter (element type std::uint8_t,
// double or std::uint64_t). Taken only for an exact ndarray of one dimension (any strides, any
// byte order) whose dtype converts every value exactly: uint8 and int8 for bytes; float64,
// float32 and integers of up to 32 bits for float64; every integer dtype for unsigned.
// Returns nothing, having set no exception, when the item path must decide instead: another
// kind of value, or a signed array holding a negative value, so that the item path raises its
// own error for it.
template <class T>
std::optional<std::vector<T>> copy_array_vector(PyObject* value);

// Wraps `data` (null for an empty array) as a new writeable C-order ndarray with the given
// shape. Takes ownership of `owner`, the object that holds `data`, on every path, failure
// included; the array's base object frees it with `free_owner` when the array is destroyed.
PyRef wrap_buffer(void* data, void* owner, void (*free_owner)(void*), int type_number,
                  std::span<const npy_intp> shape);

// A result vector as an ndarray of the given shape, without copying its elements.
template <class T>
PyRef wrap_vector(std::vector<T>&& values, std::initializer_list<npy_intp> shape) {
  npy_intp elements = 1;
  for (npy_intp extent : shape) elements *= extent;
  if (static_cast<std::size_t>(elements) != values.size()) {
    throw InternalFailure("result buffer does not match its shape");
  }
  auto* owned = new std::vector<T>(std::move(values));
  return wrap_buffer(
      owned->empty() ? nullptr : owned->data(), owned,
      [](void* owner) { delete static_cast<std::vector<T>*>(owner); }, numpy_type_number<T>(),
      std::span<const npy_intp>(shape.begin(), shape.size()));
}

}  // namespace morva::module
