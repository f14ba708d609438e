#include "module/boundary.hpp"

#include <string>

namespace morva::module {

void set_message(PyObject* type, std::string_view message) {
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;  // that exception stays set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

PyObject* internal_failure_class() {
  // Process-wide and never freed: created under the interpreter lock, then only read.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc(
        "_morva.InternalFailure",
        "A violated internal consistency check inside _morva. Not an input error: please "
        "report it. Derives from BaseException so that `except Exception` does not hide it.",
        PyExc_BaseException, nullptr);
  }
  return cls;
}

void set_internal_failure(std::string_view text) {
  PyObject* cls = internal_failure_class();
  if (cls == nullptr) return;  // creating the class failed; that exception stays set
  set_message(cls, text.empty() ? std::string_view(kUntoldFailureText) : text);
}

void set_failure(const Failure& failure) {
  PyObject* type =
      failure.kind == FailureKind::kInvalidInput ? PyExc_ValueError : PyExc_RuntimeError;
  set_message(type, failure.message);
}

}  // namespace morva::module
