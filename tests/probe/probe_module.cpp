// Test-only extension `_morva_probe`: one function per conversion kind of the frame, each taking
// one parameter `value` and handing back what the frame made of it, plus functions that fail in
// each of the ways the boundary maps. Never installed; built with the C++ tests.
#include <array>
#include <new>
#include <stdexcept>

#include "module/arrays.hpp"
#include "module/released.hpp"

namespace morva::probe {
namespace {

using module::PyRef;

// Each to_python overload gives back a new reference to what the frame parsed, or null with a
// Python error set, which the caller hands to ok_or_throw.
PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* to_python(std::int64_t value) { return PyLong_FromLongLong(value); }
PyObject* to_python(double value) { return PyFloat_FromDouble(value); }
PyObject* to_python(bool value) { return PyBool_FromLong(value); }
PyObject* to_python(const std::string& value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}
// Py_NewRef adds a reference of its own, so the result does not share ownership with the
// argument's PyRef.
PyObject* to_python(const PyRef& value) { return Py_NewRef(value.get()); }
template <class T>
PyObject* to_python(const std::optional<T>& value) {
  // An empty optional becomes None; a set one goes through the overload for its contained type.
  return value ? to_python(*value) : Py_NewRef(Py_None);
}
// Every element is widened to std::uint64_t before conversion, so a byte 200 comes back as Python
// int 200. Both list and item sit in PyRef, so an exception thrown partway drops them; release
// hands the list's reference to the caller.
template <class T>
PyObject* to_python(const std::vector<T>& values) {
  PyRef list = PyRef::steal(module::ok_or_throw(PyList_New(0)));
  for (const T& value : values) {
    PyRef item = PyRef::steal(module::ok_or_throw(to_python(static_cast<std::uint64_t>(value))));
    if (PyList_Append(list.get(), item.get()) < 0) throw module::PythonErrorSet{};
  }
  return list.release();
}
// Doubles need their own version, because the generic one would cast 2.5 to the integer 2.
template <>
PyObject* to_python(const std::vector<double>& values) {
  PyRef list = PyRef::steal(module::ok_or_throw(PyList_New(0)));
  for (double value : values) {
    PyRef item = PyRef::steal(module::ok_or_throw(PyFloat_FromDouble(value)));
    if (PyList_Append(list.get(), item.get()) < 0) throw module::PythonErrorSet{};
  }
  return list.release();
}
// An input array comes back as a new 1-D array holding its flat view, in memory order.
template <class T, int N>
PyObject* to_python(const module::ArrayArg<T, N>& array) {
  // The flat view is copied into a vector that wrap_vector takes over, so a 2 by 3 input comes
  // back as a 1-D array of length 6.
  const std::span<const T> flat = array.flat();
  std::vector<T> copy(flat.begin(), flat.end());
  const auto size = static_cast<npy_intp>(copy.size());
  return module::wrap_vector(std::move(copy), {size}).release();
}

constexpr const char* kValueParam[] = {"value"};

// The argument is parsed as T through Arguments and handed straight back. Parsing, conversion and
// any exception they throw all stay inside module::guarded.
template <class T>
PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    const module::Signature signature{"convert", kValueParam, 1};
    module::Arguments arguments(signature, args, nargs, kwnames);
    return module::ok_or_throw(to_python(arguments.get<T>(0)));
  });
}

// fail(kind): raises through each path of the boundary.
PyObject* fail(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The kind string picks one path. "checked_at" asks checked_at for index 7 of three values,
  // "warn" returns 1 after warn_runtime, and any other string returns None.
  return module::guarded([&]() -> PyObject* {
    const module::Signature signature{"fail", kValueParam, 1};
    module::Arguments arguments(signature, args, nargs, kwnames);
    const auto kind = arguments.get<std::string>(0);
    if (kind == "internal") throw InternalFailure("index 7 out of range for length 3");
    if (kind == "internal_empty") throw InternalFailure("");
    if (kind == "checked_at") {
      const std::array<int, 3> values{1, 2, 3};
      return PyLong_FromLong(checked_at(values, 7));
    }
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "std") throw std::runtime_error("unexpected library failure");
    if (kind == "invalid")
      module::value_or_raise(Result<Done>(Failure::invalid_input("bad input")));
    if (kind == "machinery") module::value_or_raise(Result<Done>(Failure::machinery("no threads")));
    if (kind == "warn") {
      module::warn_runtime("probe warning");
      return PyLong_FromLong(1);
    }
    return Py_NewRef(Py_None);
  });
}

// internal_failure(text, released): throws InternalFailure(text) on the calling thread, or from a
// released job (a pool of one worker) when `released`, so that the message can be read whole.
constexpr const char* kInternalFailureParams[] = {"text", "released"};
// With `released` false the failure is thrown on the calling thread. Otherwise the job runs
// through run_released with one worker, and a false return is turned into PythonErrorSet.
PyObject* internal_failure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&]() -> PyObject* {
    const module::Signature signature{"internal_failure", kInternalFailureParams, 2};
    module::Arguments arguments(signature, args, nargs, kwnames);
    const auto text = arguments.get<std::string>(0);
    if (!arguments.get<bool>(1)) throw InternalFailure(text);
    const bool finished = module::run_released(
        "probe", 1, [&](threads::Pool&, const std::atomic<bool>&) { throw InternalFailure(text); });
    if (!finished) throw module::PythonErrorSet{};
    return Py_NewRef(Py_None);
  });
}

// result_2d(rows, cols): a float64 array 0, 1, 2, ... over a native buffer.
constexpr const char* kShapeParams[] = {"rows", "cols"};
// The buffer holds rows * cols doubles whose values are their own indexes; rows 2 and cols 3 give
// 0 to 5, wrapped with shape (2, 3).
PyObject* result_2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    const module::Signature signature{"result_2d", kShapeParams, 2};
    module::Arguments arguments(signature, args, nargs, kwnames);
    const auto rows = arguments.get<std::uint64_t>(0);
    const auto cols = arguments.get<std::uint64_t>(1);
    std::vector<double> values(rows * cols);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
    return module::wrap_vector(std::move(values),
                               {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)})
        .release();
  });
}

// Each conversion entry points at convert<T>, adapted by as_method and flagged for fastcall with
// keywords, to match its signature.
template <class T>
PyMethodDef method(const char* name) {
  return {name, module::as_method(convert<T>), METH_FASTCALL | METH_KEYWORDS, nullptr};
}

// The all-null entry at the end marks the end of the table for CPython.
PyMethodDef methods[] = {
    method<module::ArrayArg<double, 1>>("f64_1d"),
    method<module::ArrayArg<double, 2>>("f64_2d"),
    method<module::ArrayArg<float, 1>>("f32_1d"),
    method<module::ArrayArg<float, 2>>("f32_2d"),
    method<module::ArrayArg<std::int32_t, 1>>("i32_1d"),
    method<module::ArrayArg<std::int64_t, 1>>("i64_1d"),
    method<std::uint64_t>("u64"),
    method<std::int64_t>("i64"),
    method<double>("f64"),
    method<bool>("boolean"),
    method<std::string>("text"),
    method<std::optional<std::uint64_t>>("optional_u64"),
    method<std::vector<std::uint8_t>>("byte_vector"),
    method<std::vector<double>>("f64_vector"),
    method<std::vector<std::uint64_t>>("u64_vector"),
    method<PyRef>("any_object"),
    {"fail", module::as_method(fail), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"result_2d", module::as_method(result_2d), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"internal_failure", module::as_method(internal_failure), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Size 0 gives the module no per-module state; the doc string is empty.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_morva_probe", "", 0, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace morva::probe

// The init function's name is PyInit_ followed by the module name `_morva_probe`, which is why it
// has two underscores.
PyMODINIT_FUNC PyInit__morva_probe(void) { return PyModule_Create(&morva::probe::definition); }
