// Text of operating-system errors as the module reports them (thread creation, file reads).
#pragma once

#include <string>
#include <system_error>

namespace morva {

// "<system's error text> (os error <errnum>)", for example
// "Resource temporarily unavailable (os error 11)".
std::string os_error_text(int errnum);

// os_error_text of the error number carried by a system_error from the system or generic
// category (as thrown by std::thread); the exception's own text for any other category.
std::string system_error_text(const std::system_error& error);

}  // namespace morva
