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

}  // namespace morva::py
