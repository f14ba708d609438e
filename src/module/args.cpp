/*
 * Turns the Python arguments of a fast-call entry into native values, raising TypeErrors worded
 * like the interpreter's own when they do not fit. The Arguments constructor places positional and
 * keyword values into slots by parameter position, and rejects extra positionals, unknown or
 * repeated keywords and missing required parameters. The Converter specialisations then turn one
 * slot's object into a number, flag, text or vector. Every failure sets a Python exception and
 * then throws PythonErrorSet, so callers only unwind. Vector converters try the one-step NumPy
 * copy first and fall back to iterating the sequence item by item.
 */
#include "module/args.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "module/arrays.hpp"
#include "module/fetched_exception.hpp"

namespace morva::module {
namespace {

constexpr const char* kStrRefusal = "a str cannot be taken as a vector: pass a sequence of numbers";

// Any lookup or encoding failure is cleared, so building an error message never leaves a second
// exception pending.
std::string qualname_of(PyObject* type_object) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(type_object, "__qualname__"));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return text;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With two names the only separator is a space before "and"; with three or more, every gap
    // gets a comma, including the one before the last name.
    if (i > 0) out += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) out += "and ";
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// The exception is set before the throw, so PythonErrorSet always travels with a pending Python
// exception.
[[noreturn]] void throw_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PythonErrorSet{};
}

// Accepts any non-str object that passes PySequence_Check.
void require_vector_sequence(PyObject* value) {
  // A str passes PySequence_Check, so it is refused here with its own message; otherwise "abc"
  // would be iterated as a vector of characters.
  if (PyUnicode_Check(value)) throw_type_error(kStrRefusal);
  if (!PySequence_Check(value)) throw_cast_error(value, "Sequence");
}

// Iterates a sequence, appending each item converted by `item`.
template <class T, class ItemConverter>
std::vector<T> copy_sequence(PyObject* value, ItemConverter item) {
  require_vector_sequence(value);
  std::vector<T> out;
  // The length is only a hint, and a subclass may lie about it: reserve at most kMaxReserved
  // items up front and let the items that really come decide the rest.
  constexpr Py_ssize_t kMaxReserved = Py_ssize_t{1} << 20;
  // A negative result means the object's length hint raised; 0 is used only when no hint is
  // offered.
  Py_ssize_t hint = PyObject_LengthHint(value, 0);
  if (hint < 0) throw PythonErrorSet{};
  // With a hint of 10^9, for example, only 1,048,576 items are reserved.
  out.reserve(static_cast<std::size_t>(std::min(hint, kMaxReserved)));
  PyRef iterator = PyRef::steal(ok_or_throw(PyObject_GetIter(value)));
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the loop
  // tells them apart.
  while (PyRef element = PyRef::steal(PyIter_Next(iterator.get()))) {
    out.push_back(item(element.get()));
  }
  if (PyErr_Occurred()) throw PythonErrorSet{};
  return out;
}

// NumPy's boolean scalar is recognised by its type's module and name, under both "bool_" and
// "bool", without importing NumPy; an attribute failure is cleared and the answer is false.
bool is_numpy_bool(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  const char* module_text =
      PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  const char* name_text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (module_text == nullptr || name_text == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::strcmp(module_text, "numpy") == 0 &&
         (std::strcmp(name_text, "bool_") == 0 || std::strcmp(name_text, "bool") == 0);
}

}  // namespace

void throw_cast_error(PyObject* value, const char* expected) {
  std::string message;
  // None gets its own wording, since its type name would read "'NoneType' object".
  if (value == Py_None) {
    message = std::string("'None' is not an instance of '") + expected + "'";
  } else {
    message = "'" + qualname_of(reinterpret_cast<PyObject*>(Py_TYPE(value))) +
              "' object is not an instance of '" + expected + "'";
  }
  throw_type_error(message);
}

void add_note(const std::string& note) {
  // The pending exception is taken out first, so the add_note method call runs with no exception
  // set; restore puts the same exception back whether or not the note was attached.
  FetchedException raised;
  raised.take_raised();
  if (PyObject* exception = raised.instance()) {
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
    PyRef result =
        text ? PyRef::steal(PyObject_CallMethod(exception, "add_note", "O", text.get())) : PyRef();
    if (!result) PyErr_Clear();  // no exception notes on this interpreter: raise without it
  }
  raised.restore();
}

void add_processing_note(const char* parameter) {
  add_note(std::string("while processing '") + parameter + "'");
}

std::uint64_t Converter<std::uint64_t>::convert(PyObject* value) {
  // PyNumber_Index accepts only integers and objects with __index__, so a float is refused rather
  // than truncated.
  PyRef index = PyRef::steal(ok_or_throw(PyNumber_Index(value)));
  unsigned long long result = PyLong_AsUnsignedLongLong(index.get());
  // -1 is also a possible converted value, so only -1 together with a pending exception means
  // failure; negative or too-large values raise OverflowError here.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonErrorSet{};
  return result;
}

std::int64_t Converter<std::int64_t>::convert(PyObject* value) {
  PyRef index = PyRef::steal(ok_or_throw(PyNumber_Index(value)));
  long long result = PyLong_AsLongLong(index.get());
  // As above, -1 is a valid result, so the pending exception decides.
  if (result == -1 && PyErr_Occurred()) throw PythonErrorSet{};
  return result;
}

double Converter<double>::convert(PyObject* value) {
  // An exact float is read directly; anything else, including ints and objects with __float__,
  // goes through PyFloat_AsDouble.
  if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
  double result = PyFloat_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
  return result;
}

bool Converter<bool>::convert(PyObject* value) {
  // Only True, False and NumPy booleans are accepted; the ints 1 and 0 are refused as not bool.
  if (value == Py_True) return true;
  if (value == Py_False) return false;
  // None is excluded first, so it reaches the cast error without the type lookup.
  if (value != Py_None && is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) throw PythonErrorSet{};
    return truth == 1;
  }
  throw_cast_error(value, "bool");
}

std::string Converter<std::string>::convert(PyObject* value) {
  if (!PyUnicode_Check(value)) throw_cast_error(value, "str");
  Py_ssize_t size = 0;
  // A null result comes from text that cannot be encoded, such as a lone surrogate; copying by
  // size keeps embedded NUL characters.
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) throw PythonErrorSet{};
  return std::string(text, static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Converter<std::vector<std::uint8_t>>::convert(PyObject* value) {
  // These checks also accept subclasses of bytes and bytearray.
  if (PyBytes_Check(value)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
    return std::vector<std::uint8_t>(bytes, bytes + PyBytes_GET_SIZE(value));
  }
  if (PyByteArray_Check(value)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value));
    return std::vector<std::uint8_t>(bytes, bytes + PyByteArray_GET_SIZE(value));
  }
  // A NumPy array with a suitable dtype comes back already copied; nullopt sends the value down
  // the item path, including a signed array holding negatives, so that it gets the item path's
  // error.
  if (auto copied = copy_array_vector<std::uint8_t>(value)) return std::move(*copied);
  return copy_sequence<std::uint8_t>(value, [](PyObject* item) {
    PyRef index = PyRef::steal(ok_or_throw(PyNumber_Index(item)));
    int overflow = 0;
    // Overflow is reported through the flag rather than an exception, so a huge integer reaches
    // the same OverflowError as 256 or -1.
    long long number = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    if (overflow != 0 || number < 0 || number > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      throw PythonErrorSet{};
    }
    return static_cast<std::uint8_t>(number);
  });
}

std::vector<double> Converter<std::vector<double>>::convert(PyObject* value) {
  if (auto copied = copy_array_vector<double>(value)) return std::move(*copied);
  return copy_sequence<double>(value, &Converter<double>::convert);
}

std::vector<std::uint64_t> Converter<std::vector<std::uint64_t>>::convert(PyObject* value) {
  // Items go through PyLong_AsUnsignedLongLong, so a negative item raises OverflowError.
  if (auto copied = copy_array_vector<std::uint64_t>(value)) return std::move(*copied);
  return copy_sequence<std::uint64_t>(value, &Converter<std::uint64_t>::convert);
}

Arguments::Arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames)
    : signature_(signature) {
  const std::size_t total = signature.params.size();
  // slots_ has kMaxParams entries, so a longer signature would not fit.
  if (total > kMaxParams) throw InternalFailure("too many parameters in a signature");
  const std::size_t given = static_cast<std::size_t>(nargs);
  if (given > total) {
    std::string message = std::string(signature.name) + "() takes ";
    // For f with 2 required of 3 parameters and 4 given: "f() takes from 2 to 3 positional
    // arguments but 4 were given".
    if (signature.required == total) {
      message += std::to_string(total);
    } else {
      message += "from " + std::to_string(signature.required) + " to " + std::to_string(total);
    }
    message += " positional arguments but " + std::to_string(given) +
               (given == 1 ? " was given" : " were given");
    throw_type_error(message);
  }
  for (std::size_t i = 0; i < given; ++i) slots_[i] = args[i];

  // kwnames holds only the keyword names; their values follow the positionals in args, which is
  // why keyword k takes args[given + k].
  const Py_ssize_t n_keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    Py_ssize_t length = 0;
    const char* keyword = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, k), &length);
    if (keyword == nullptr) throw PythonErrorSet{};
    std::size_t match = total;
    for (std::size_t p = 0; p < total; ++p) {
      // The name is compared by length and bytes, so a keyword with an embedded NUL cannot match a
      // shorter parameter name.
      if (std::strlen(signature.params[p]) == static_cast<std::size_t>(length) &&
          std::memcmp(signature.params[p], keyword, length) == 0) {
        match = p;
        break;
      }
    }
    if (match == total) {
      throw_type_error(std::string(signature.name) + "() got an unexpected keyword argument '" +
                       keyword + "'");
    }
    // A filled slot means the parameter was already given, by position or by an earlier keyword.
    if (slots_[match] != nullptr) {
      throw_type_error(std::string(signature.name) + "() got multiple values for argument '" +
                       keyword + "'");
    }
    slots_[match] = args[given + static_cast<std::size_t>(k)];
  }

  std::vector<const char*> missing;
  // Only the first `required` parameters are checked; later ones may stay null, and get_or then
  // supplies their defaults.
  for (std::size_t p = 0; p < signature.required; ++p) {
    if (slots_[p] == nullptr) missing.push_back(signature.params[p]);
  }
  if (!missing.empty()) {
    // With x and y missing: "f() missing 2 required positional arguments: 'x' and 'y'".
    throw_type_error(std::string(signature.name) + "() missing " + std::to_string(missing.size()) +
                     " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                     quoted_list(missing));
  }
}

}  // namespace morva::module
