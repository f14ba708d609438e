// Reading a whole file into memory, with operating-system errors as text.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace morva {

// The whole content of the file at `path` (relative to the working directory), read at once.
// A failure's message is the reason alone: os_error_text of the failing call, e.g. "No
// such file or directory (os error 2)" or "Is a directory (os error 21)", or "Invalid argument (os
// error 22)" for a path holding a NUL byte. The open never blocks on a FIFO: one without a writer
// reads as empty, one with a writer is read to end of file. Interrupted reads are retried. Reads
// `stop` between reads and at least every 20 ms while a writer is silent, and gives up with the
// failure "interrupted" once it is set. Throws std::bad_alloc when the content does not fit in
// memory.
Result<std::string> read_whole_file(std::string_view path, const std::atomic<bool>& stop);

// As above, never stopped.
Result<std::string> read_whole_file(std::string_view path);

}  // namespace morva
