// The module boundary: how native outcomes become Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/memory_budget.hpp"
#include "module/interpreter_lock.hpp"

namespace morva::module {

// Thrown inside an entry once a Python exception is set; the boundary returns null so the
// interpreter raises that exception unchanged.
struct PythonErrorSet {};

// Throws PythonErrorSet when `object` is null (a C-API call failed with an exception set).
inline PyObject* ok_or_throw(PyObject* object) {
  if (object == nullptr) throw PythonErrorSet{};
  return object;
}

// Sets `type` with the whole message, decoded as UTF-8 (invalid bytes replaced): it may hold NUL
// bytes (a path or a field as given), which PyErr_SetString would cut off.
void set_message(PyObject* type, std::string_view message);

// The module's internal-failure exception class (base BaseException only), created once.
PyObject* internal_failure_class();

// Sets the internal-failure exception with `text` (a fixed text when empty).
void set_internal_failure(std::string_view text);

// Sets ValueError (invalid input) or RuntimeError (machinery) with the failure's message.
void set_failure(const Failure& failure);

// Unwraps a kernel result, raising its failure as ValueError or RuntimeError.
template <class T>
T value_or_raise(Result<T>&& result) {
  if (!result) {
    set_failure(result.failure());
    throw PythonErrorSet{};
  }
  return std::move(result).value();
}

// Runs an entry's body and maps every escaping C++ failure to a Python exception, so that
// nothing crosses into the interpreter as a crash. `body` returns a new reference or null.
// The one thing let through is the forced unwind by which the interpreter ends a daemon thread
// at exit (see module/interpreter_lock.hpp), which is why this is not noexcept.
template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (const PythonErrorSet&) {
  } catch (const InternalFailure& failure) {
    set_internal_failure(failure.text());
  } catch (const MemoryRefused& refused) {
    set_message(PyExc_MemoryError, refused.text());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    set_internal_failure(failure.what());
  } catch (...) {
    if (lock_lost()) throw;  // the interpreter's forced unwind (see module/interpreter_lock.hpp)
    set_internal_failure("");
  }
  if (!PyErr_Occurred()) set_internal_failure("an entry failed without raising an exception");
  return nullptr;
}

}  // namespace morva::module

namespace morva::module {

using FastcallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The method-table form of a function of the fast calling convention with keywords.
inline PyCFunction as_method(FastcallWithKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace morva::module

namespace morva::module {

// Issues a RuntimeWarning (stack level 1); throws PythonErrorSet when the warnings filter turns
// it into an exception.
inline void warn_runtime(const char* message) {
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) throw PythonErrorSet{};
}

}  // namespace morva::module
