// Argument matching and conversion for the fast calling convention with keywords.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/boundary.hpp"
#include "module/pyref.hpp"

namespace morva::module {

// Parameter descriptor of one function: every parameter may be given by position or keyword;
// the first `required` ones have no default.
struct Signature {
  const char* name;
  std::span<const char* const> params;
  std::size_t required;
};

constexpr std::size_t kMaxParams = 16;

// Raises TypeError "'{type}' object is not an instance of '{expected}'" (or the None variant).
[[noreturn]] void throw_cast_error(PyObject* value, const char* expected);

// Conversion of one Python value to a native parameter kind. Each specialisation's
// `convert` throws PythonErrorSet with the exception set when the value is refused.
template <class T>
struct Converter;

template <>
struct Converter<std::uint64_t> {
  static std::uint64_t convert(PyObject* value);
};
template <>
struct Converter<std::int64_t> {
  static std::int64_t convert(PyObject* value);
};
template <>
struct Converter<double> {
  static double convert(PyObject* value);
};
template <>
struct Converter<bool> {
  static bool convert(PyObject* value);
};
// Text, as UTF-8.
template <>
struct Converter<std::string> {
  static std::string convert(PyObject* value);
};
// Byte vector: bytes/bytearray copied as they are, else a sequence of integers 0..255. The
// vector kinds copy a NumPy array of a suitable dtype in one step (copy_array_vector) and
// give the same values and errors as their item path.
template <>
struct Converter<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> convert(PyObject* value);
};
template <>
struct Converter<std::vector<double>> {
  static std::vector<double> convert(PyObject* value);
};
template <>
struct Converter<std::vector<std::uint64_t>> {
  static std::vector<std::uint64_t> convert(PyObject* value);
};
// Any object, taken as it is.
template <>
struct Converter<PyRef> {
  static PyRef convert(PyObject* value) { return PyRef::borrow(value); }
};
// None means absent.
template <class T>
struct Converter<std::optional<T>> {
  static std::optional<T> convert(PyObject* value) {
    if (value == Py_None) return std::nullopt;
    return Converter<T>::convert(value);
  }
};

// Attaches `note` to the pending exception, if notes are supported.
void add_note(const std::string& note);

// Attaches "while processing '{parameter}'" to the pending exception, if notes are supported.
void add_processing_note(const char* parameter);

// The arguments of one call, matched to a signature. Construction checks the positional count,
// the keywords and the required parameters with the interpreter's messages; conversion then
// happens as the entry asks for each parameter, in declaration order.
class Arguments {
 public:
  Arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  // Converts parameter `index`, which must be filled (a required one always is).
  template <class T>
  T get(std::size_t index) const {
    if (slots_.at(index) == nullptr) throw InternalFailure("parameter read before it was filled");
    return convert<T>(index, slots_[index]);
  }

  // Converts parameter `index`, or returns `fallback` when the caller left it out.
  template <class T>
  T get_or(std::size_t index, T fallback) const {
    if (slots_[index] == nullptr) return fallback;
    return convert<T>(index, slots_[index]);
  }

  // The borrowed value given for parameter `index`, or null when left out.
  PyObject* raw(std::size_t index) const { return slots_[index]; }

 private:
  template <class T>
  T convert(std::size_t index, PyObject* value) const {
    try {
      return Converter<T>::convert(value);
    } catch (const PythonErrorSet&) {
      add_processing_note(signature_.params[index]);
      throw;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      add_processing_note(signature_.params[index]);
      throw PythonErrorSet{};
    } catch (const std::length_error&) {
      // A container asked for more than it can ever hold: out of memory as well.
      PyErr_NoMemory();
      add_processing_note(signature_.params[index]);
      throw PythonErrorSet{};
    }
  }

  const Signature& signature_;
  std::array<PyObject*, kMaxParams> slots_{};
};

}  // namespace morva::module
