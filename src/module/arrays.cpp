#define MORVA_NUMPY_API_OWNER
#include "module/arrays.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>

#include "module/fetched_exception.hpp"

namespace morva::module {
namespace {

constexpr const char* kCapsuleName = "_morva.result_buffer";

struct ResultBuffer {
  void* owner;
  void (*free_buffer)(void*);
};

void release_result_buffer(PyObject* capsule) {
  auto* buffer = static_cast<ResultBuffer*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (buffer == nullptr) {
    PyErr_Clear();
    return;
  }
  buffer->free_buffer(buffer->owner);
  delete buffer;
}

// Whether an ndarray could exist in this process: only once NumPy is imported, so that a list
// given to a vector parameter never imports it.
bool numpy_imported() {
  if (PyArray_API != nullptr) return true;
  return PyDict_GetItemString(PyImport_GetModuleDict(), "numpy") != nullptr;
}

// How an array of dtype `type_number` reaches a vector of T: the dtype the copy lands in (same
// size as T), or -1 when the item path must convert it.
template <class T>
int landing_type(int type_number, int item_size);

template <>
int landing_type<std::uint8_t>(int type_number, int) {
  if (type_number == NPY_UBYTE) return NPY_UBYTE;
  if (type_number == NPY_BYTE) return NPY_BYTE;  // then checked for negatives
  return -1;
}

template <>
int landing_type<double>(int type_number, int item_size) {
  // float32 and integers of up to 32 bits are exact in float64, as their items are.
  const bool exact = type_number == NPY_DOUBLE || type_number == NPY_FLOAT ||
                     (PyTypeNum_ISINTEGER(type_number) && item_size <= 4);
  return exact ? NPY_DOUBLE : -1;
}

template <>
int landing_type<std::uint64_t>(int type_number, int) {
  if (PyTypeNum_ISUNSIGNED(type_number)) return NPY_UINT64;
  if (PyTypeNum_ISSIGNED(type_number)) return NPY_INT64;  // then checked for negatives
  return -1;
}

// Copies `source` into `size` elements of type `type_number` at `data` through a NumPy view
// over them, so that NumPy's own copy handles strides and byte order; no element passes
// through Python.
void copy_into(void* data, npy_intp size, int type_number, PyArrayObject* source) {
  if (size == 0) return;
  PyRef target = PyRef::steal(ok_or_throw(PyArray_New(&PyArray_Type, 1, &size, type_number, nullptr,
                                                      data, 0, NPY_ARRAY_CARRAY, nullptr)));
  if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target.get()), source) < 0) {
    throw PythonErrorSet{};
  }
}

std::string type_name(int type_number) {
  switch (type_number) {
    case NPY_FLOAT64:
      return "float64";
    case NPY_FLOAT32:
      return "float32";
    case NPY_INT32:
      return "int32";
    case NPY_INT64:
      return "int64";
    default:
      return "type " + std::to_string(type_number);
  }
}

// NumPy's own name of an array's dtype ("float32", ">f8", "<U3"...).
std::string dtype_text(PyArrayObject* array) {
  PyRef text = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "an unnamed dtype";
  }
  return utf8;
}

std::string with_article(const std::string& words) {
  const bool vowel =
      !words.empty() && std::string_view("aeiou").find(words[0]) != std::string_view::npos;
  return (vowel ? "an " : "a ") + words;
}

// "expected an int64 array, got int32", or with the dimensions when they differ: "expected a
// 1-D float64 array, got a 2-D float32 array".
std::string mismatch_note(PyArrayObject* array, int type_number, int ndim, const char* accepted) {
  const std::string expected = accepted != nullptr ? accepted : type_name(type_number);
  const std::string given = dtype_text(array);
  if (PyArray_NDIM(array) == ndim)
    return "expected " + with_article(expected) + " array, got " + given;
  return "expected " + with_article(std::to_string(ndim) + "-D " + expected) + " array, got " +
         with_article(std::to_string(PyArray_NDIM(array)) + "-D " + given) + " array";
}

}  // namespace

template <class T>
std::optional<std::vector<T>> copy_array_vector(PyObject* value) {
  if (!numpy_imported()) return std::nullopt;
  ensure_numpy_api();
  // Subclasses may iterate differently (masked arrays, for one): they keep the item path.
  if (!PyArray_CheckExact(value)) return std::nullopt;
  auto* source = reinterpret_cast<PyArrayObject*>(value);
  if (PyArray_NDIM(source) != 1) return std::nullopt;
  const int landing =
      landing_type<T>(PyArray_TYPE(source), static_cast<int>(PyArray_ITEMSIZE(source)));
  if (landing < 0) return std::nullopt;

  npy_intp size = PyArray_DIM(source, 0);
  std::vector<T> out;
  const bool as_stored = PyArray_ISCARRAY_RO(source) && PyArray_ISNOTSWAPPED(source) &&
                         PyArray_EquivTypenums(PyArray_TYPE(source), landing);
  if (as_stored) {
    // The common case: the elements already have the landing type's bits; one plain copy.
    const T* first = static_cast<const T*>(PyArray_DATA(source));
    out.assign(first, first + size);
  } else if (PyArray_TYPE(source) == NPY_FLOAT) {
    // NumPy's float32 cast warns on a signalling NaN, which the item path does not: gather the
    // float32 values as they are, then widen them here (the same conversion as the item path).
    std::vector<float> narrow(static_cast<std::size_t>(size));
    copy_into(narrow.data(), size, NPY_FLOAT, source);
    out.assign(narrow.begin(), narrow.end());
  } else if (size > 0) {
    out.resize(static_cast<std::size_t>(size));
    copy_into(out.data(), size, landing, source);
  }
  if constexpr (std::is_integral_v<T>) {
    if (landing == NPY_BYTE || landing == NPY_INT64) {
      using Signed = std::make_signed_t<T>;
      const bool negative =
          std::any_of(out.begin(), out.end(), [](T v) { return static_cast<Signed>(v) < 0; });
      if (negative) return std::nullopt;
    }
  }
  return out;
}

template std::optional<std::vector<std::uint8_t>> copy_array_vector(PyObject*);
template std::optional<std::vector<double>> copy_array_vector(PyObject*);
template std::optional<std::vector<std::uint64_t>> copy_array_vector(PyObject*);

void ensure_numpy_api() {
  if (PyArray_API != nullptr) return;
  // NumPy 2 headers look in numpy._core first and fall back to numpy.core for NumPy 1.x.
  if (_import_array() < 0) {
    std::string detail;
    {
      FetchedException raised;
      raised.take_raised();
      if (PyObject* exception = raised.instance()) {
        PyRef text = PyRef::steal(PyObject_Str(exception));
        const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (utf8 != nullptr) detail = std::string(": ") + utf8;
      }
    }
    PyErr_Clear();
    PyArray_API = nullptr;
    throw InternalFailure("Failed to access NumPy array API capsule" + detail);
  }
}

void require_array(PyObject* value, int type_number, int ndim, const char* accepted) {
  ensure_numpy_api();
  if (!PyArray_Check(value)) throw_cast_error(value, "ndarray");
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  PyArray_Descr* wanted = PyArray_DescrFromType(type_number);
  bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted);
  Py_DECREF(wanted);
  if (PyArray_NDIM(array) == ndim && equivalent) return;
  const std::string note = mismatch_note(array, type_number, ndim, accepted);
  try {
    throw_cast_error(value, "ndarray");
  } catch (const PythonErrorSet&) {
    add_note(note);
    throw;
  }
}

void require_flat(PyArrayObject* array) {
  if (PyArray_SIZE(array) == 0) return;
  const bool contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
  if (!PyArray_ISALIGNED(array) || !contiguous) {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    throw PythonErrorSet{};
  }
}

PyRef wrap_buffer(void* data, void* owner, void (*free_owner)(void*), int type_number,
                  std::span<const npy_intp> shape) {
  // Ownership of `owner` is taken on every path: first by this guard, then by the capsule.
  std::unique_ptr<void, void (*)(void*)> pending(owner, free_owner);
  ensure_numpy_api();
  const int ndim = static_cast<int>(shape.size());
  auto* dims = const_cast<npy_intp*>(shape.data());
  if (data == nullptr) {
    // An empty array needs no storage of ours; the guard frees the (empty) owner.
    return PyRef::steal(ok_or_throw(PyArray_SimpleNew(ndim, dims, type_number)));
  }
  auto holder = std::make_unique<ResultBuffer>(ResultBuffer{owner, free_owner});
  PyRef capsule =
      PyRef::steal(ok_or_throw(PyCapsule_New(holder.get(), kCapsuleName, release_result_buffer)));
  holder.release();
  pending.release();  // the capsule frees the holder and the owner now
  PyRef array = PyRef::steal(ok_or_throw(PyArray_SimpleNewFromData(ndim, dims, type_number, data)));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    throw PythonErrorSet{};
  }
  PyArray_ENABLEFLAGS(reinterpret_cast<PyArrayObject*>(array.get()), NPY_ARRAY_WRITEABLE);
  return array;
}

std::variant<std::span<const float>, std::span<const double>> float32_or_float64(
    PyObject* data, const char* name, std::optional<ArrayArg<float, 1>>& f32,
    std::optional<ArrayArg<double, 1>>& f64) {
  ensure_numpy_api();
  bool is_float32 = false;
  if (PyArray_Check(data) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(data)) == 1) {
    PyArray_Descr* wanted = PyArray_DescrFromType(NPY_FLOAT32);
    is_float32 = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(data)), wanted);
    Py_DECREF(wanted);
  }
  if (is_float32) {
    f32.emplace(PyRef::borrow(data));
    return f32->flat();
  }
  try {
    require_array(data, NPY_FLOAT64, 1, "float32 or float64");
  } catch (const PythonErrorSet&) {
    add_processing_note(name);
    throw;
  }
  f64.emplace(PyRef::borrow(data));
  return f64->flat();
}

}  // namespace morva::module
