#pragma once

namespace morva::threads {

// Names the calling thread as the system shows it (top -H, gdb, /proc/<pid>/task/<tid>/comm),
// so that the module's threads can be told from the interpreter's and other libraries'. At most
// 15 characters are kept. Does nothing where the system has no such name.
void name_this_thread(const char* name) noexcept;

inline constexpr char kWorkerThreadName[] = "morva-worker";
inline constexpr char kJobThreadName[] = "morva-job";

}  // namespace morva::threads
