#include "module/boundary.hpp"

#include <string>

namespace morva::py {
namespace {

constexpr const char* kGenericInternalText = "internal failure without a message";

}  // namespace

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
  std::string message(text.empty() ? std::string_view(kGenericInternalText) : text);
  PyErr_SetString(cls, message.c_str());
}

void set_failure(const Failure& failure) {
  PyObject* type =
      failure.kind == FailureKind::kInvalidInput ? PyExc_ValueError : PyExc_RuntimeError;
  PyErr_SetString(type, failure.message.c_str());
}

}  // namespace morva::py
