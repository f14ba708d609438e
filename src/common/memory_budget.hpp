// Allocations whose size a caller declares rather than the data it hands over (a count, a slot
// number): checked against the memory the process can still be given before they are made, so
// that a huge request ends the call with a MemoryError naming the size instead of a process
// ended by the kernel's out-of-memory killer halfway through zero-filling it. Pure C++.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>

namespace morva {

// A request for memory refused before it was made; the boundary raises MemoryError with the
// text. Also a std::bad_alloc, so that code that handles running out of memory handles it.
class MemoryRefused : public std::bad_alloc {
 public:
  explicit MemoryRefused(std::string text)
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  const char* what() const noexcept override { return text_->c_str(); }
  const std::string& text() const noexcept { return *text_; }

 private:
  std::shared_ptr<const std::string> text_;  // shared: copying cannot throw
};

// The product of `factors` in bytes, saturated at UINT64_MAX (a size no machine can give).
std::uint64_t saturated_product(std::initializer_list<std::uint64_t> factors);

// Bytes this process may still be given: MemAvailable plus SwapFree from /proc/meminfo, lowered
// to what the control group's memory.max leaves above memory.current when a limit is set.
// UINT64_MAX when neither can be read (no check is then made).
std::uint64_t available_memory();

// Throws MemoryRefused("not enough memory for {what}: {bytes} bytes needed, {available} bytes
// available") when `bytes` exceeds available_memory(); a saturated size is always refused.
// Requests of up to 64 MiB are granted without a look.
void ensure_memory(std::uint64_t bytes, const std::string& what);

}  // namespace morva
