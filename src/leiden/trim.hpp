// Handing freed heap memory back to the operating system between the phases of large levels.
#pragma once

#include <cstddef>

namespace morva::leiden {

// Graphs with more nodes than this give freed memory back after their big phases.
inline constexpr std::size_t kTrimMinNodes = 100000;

// malloc_trim(0) where the C library has it; nothing elsewhere (it changes no result).
void release_free_memory();

}  // namespace morva::leiden
