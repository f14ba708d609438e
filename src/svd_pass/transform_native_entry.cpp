// Python entry of `morva._native.log_normalised`: held entries of a PCA transformed once, with
// the pass's own arithmetic, so that later passes run over them without TF-IDF.
#include <string>
#include <vector>

#include "module/arrays.hpp"
#include "module/functions.hpp"
#include "module/interpreter_lock.hpp"
#include "native/functions.hpp"
#include "svd_pass/log_normalised.hpp"

namespace morva::svd_pass {
namespace {

[[noreturn]] void raise_value_error(const std::string& message) {
  module::set_message(PyExc_ValueError, message);
  throw module::PythonErrorSet{};
}

// The transformed copy of `values` (float32 or float64, one dimension), of the same dtype.
template <class T>
module::PyRef transformed(PyObject* values_object, std::span<const double> depths, double scale) {
  const auto values = module::Converter<module::ArrayArg<T, 1>>::convert(values_object);
  const std::span<const T> in = values.flat();
  if (in.size() != depths.size()) {
    raise_value_error("log_normalised: values and depths differ in length (" +
                      std::to_string(in.size()) + " and " + std::to_string(depths.size()) + ")");
  }
  std::vector<T> out(in.size());
  module::with_lock_released([&] { log_normalised(in, depths, scale, std::span<T>(out)); });
  return module::wrap_vector(std::move(out), {static_cast<npy_intp>(in.size())});
}

constexpr const char* kParams[] = {"values", "depths", "scale"};
const module::Signature kSignature{"log_normalised", kParams, 3};

PyObject* log_normalised_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSignature, args, nargs, kwnames);
    const auto values = arguments.get<module::PyRef>(0);
    const auto depths = arguments.get<module::ArrayArg<double, 1>>(1);
    const auto scale = arguments.get<double>(2);
    module::ensure_numpy_api();
    const bool is_f32 = PyArray_Check(values.get()) &&
                        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(values.get())) == NPY_FLOAT32;
    if (is_f32) return transformed<float>(values.get(), depths.flat(), scale).release();
    return transformed<double>(values.get(), depths.flat(), scale).release();
  });
}

PyMethodDef log_normalised_method = {
    "log_normalised", module::as_method(log_normalised_entry), METH_FASTCALL | METH_KEYWORDS,
    "log_normalised(values, depths, scale)\n--\n\n"
    "log1p(values / max(depths, 1) * scale) entry by entry, float32 or float64, with the bits "
    "of a pass's TF-IDF transform with weights 1."};

PyMethodDef* const kMethods[] = {&log_normalised_method};

}  // namespace

std::span<PyMethodDef* const> transform_methods() { return kMethods; }

}  // namespace morva::svd_pass
