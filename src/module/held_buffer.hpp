// A caller's contiguous bytes (bytes, bytearray, memoryview, array), held for one call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "module/boundary.hpp"
#include "module/interpreter_lock.hpp"

namespace morva::module {

// Read-only, or writable when asked; a held bytearray cannot be resized meanwhile.
class HeldBuffer {
 public:
  explicit HeldBuffer(PyObject* object, bool writable = false) {
    if (PyObject_GetBuffer(object, &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) < 0) {
      throw PythonErrorSet{};
    }
    held_ = true;
  }
  ~HeldBuffer() {
    if (held_ && !lock_lost()) PyBuffer_Release(&view_);
  }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;

  std::span<std::uint8_t> bytes() const {
    if (view_.len == 0) return {};
    return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace morva::module
