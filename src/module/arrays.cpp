#define MORVA_NUMPY_API_OWNER
#include "module/arrays.hpp"

#include <string>

namespace morva::py {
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

// The data pointer of a buffer handed to wrap_buffer: a std::vector's storage. The holder
// keeps the vector object itself so that it is freed the way it was made.
template <class T>
void* vector_data(void* owner) {
  return static_cast<std::vector<T>*>(owner)->data();
}

void* buffer_data(void* owner, int type_number) {
  switch (type_number) {
    case NPY_FLOAT64:
      return vector_data<double>(owner);
    case NPY_FLOAT32:
      return vector_data<float>(owner);
    case NPY_INT32:
      return vector_data<std::int32_t>(owner);
    case NPY_INT64:
      return vector_data<std::int64_t>(owner);
    default:
      throw InternalFailure("unsupported result element type");
  }
}

}  // namespace

void ensure_numpy_api() {
  if (PyArray_API != nullptr) return;
  // NumPy 2 headers look in numpy._core first and fall back to numpy.core for NumPy 1.x.
  if (_import_array() < 0) {
    std::string detail;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (value != nullptr) {
      PyRef text = PyRef::steal(PyObject_Str(value));
      const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
      if (utf8 != nullptr) detail = std::string(": ") + utf8;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
    PyArray_API = nullptr;
    throw InternalFailure("Failed to access NumPy array API capsule" + detail);
  }
}

void require_array(PyObject* value, int type_number, int ndim) {
  ensure_numpy_api();
  if (!PyArray_Check(value)) throw_cast_error(value, "ndarray");
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  PyArray_Descr* wanted = PyArray_DescrFromType(type_number);
  bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted);
  Py_DECREF(wanted);
  if (PyArray_NDIM(array) != ndim || !equivalent) throw_cast_error(value, "ndarray");
}

void require_flat(PyArrayObject* array) {
  if (PyArray_SIZE(array) == 0) return;
  const bool contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
  if (!PyArray_ISALIGNED(array) || !contiguous) {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    throw PythonErrorSet{};
  }
}

PyRef wrap_buffer(void* owner, int type_number, std::span<const npy_intp> shape,
                  void (*free_buffer)(void*)) {
  // Ownership of `owner` is taken on every path: first by this guard, then by the capsule.
  std::unique_ptr<void, void (*)(void*)> pending(owner, free_buffer);
  ensure_numpy_api();
  auto holder = std::make_unique<ResultBuffer>(ResultBuffer{owner, free_buffer});
  PyRef capsule =
      PyRef::steal(ok_or_throw(PyCapsule_New(holder.get(), kCapsuleName, release_result_buffer)));
  holder.release();
  pending.release();  // the capsule frees the holder and the buffer now
  npy_intp elements = 1;
  for (npy_intp extent : shape) elements *= extent;
  void* data = elements == 0 ? nullptr : buffer_data(owner, type_number);
  PyRef array;
  if (data == nullptr) {
    // An empty array needs no storage of ours; the capsule still frees the (empty) buffer.
    array = PyRef::steal(ok_or_throw(PyArray_SimpleNew(
        static_cast<int>(shape.size()), const_cast<npy_intp*>(shape.data()), type_number)));
    return array;
  }
  array = PyRef::steal(ok_or_throw(PyArray_SimpleNewFromData(
      static_cast<int>(shape.size()), const_cast<npy_intp*>(shape.data()), type_number, data)));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    throw PythonErrorSet{};
  }
  PyArray_ENABLEFLAGS(reinterpret_cast<PyArrayObject*>(array.get()), NPY_ARRAY_WRITEABLE);
  return array;
}

}  // namespace morva::py
