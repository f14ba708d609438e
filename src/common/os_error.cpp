/*
 * Turns an error number into "<text> (os error N)" through strerror_r, and a system_error into
 * that same form when its category holds an operating-system error number.
 */
#include "common/os_error.hpp"

#include <string.h>

namespace morva {
namespace {

// strerror_r comes in two flavours; overloads pick whichever the C library declares.
[[maybe_unused]] const char* strerror_result(int status, const char* buffer) {
  // The POSIX flavour returns an int status and writes into buffer; any nonzero status gives null,
  // which os_error_text reports as "Unknown error".
  return status == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

}  // namespace

std::string os_error_text(int errnum) {
  char buffer[256] = {};
  const char* text = strerror_result(strerror_r(errnum, buffer, sizeof buffer), buffer);
  std::string out = text != nullptr && *text != '\0' ? text : "Unknown error";
  return out + " (os error " + std::to_string(errnum) + ")";
}

std::string system_error_text(const std::system_error& error) {
  const auto& category = error.code().category();
  if (category == std::system_category() || category == std::generic_category()) {
    return os_error_text(error.code().value());
  }
  return error.what();
}

}  // namespace morva
