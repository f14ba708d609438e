// Failure values shared by every layer: kernels, the pool and the Python boundary. Pure C++.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace morva {

// A violated internal check (index outside an array, an asserted equality). Thrown, never
// returned: the boundary turns it into the module's internal-failure exception, and inside a
// released job into RuntimeError "{name}: {text}".
class InternalFailure : public std::runtime_error {
 public:
  // Out of line (the destructor is the class's key function), so that a check in a hot loop
  // inlines no more than a call.
  explicit InternalFailure(const std::string& text);
  explicit InternalFailure(const char* text);
  InternalFailure(const InternalFailure&) noexcept;
  InternalFailure& operator=(const InternalFailure&) noexcept;
  ~InternalFailure() override;

  // The whole text, NUL bytes included: what() ends at the first one. Shared, so that copying
  // the exception (as a pool does to carry it to another thread) cannot throw.
  const std::string& text() const noexcept { return *text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// The text of an InternalFailure thrown without one, wherever it is reported.
inline constexpr const char* kUntoldFailureText = "internal failure without a message";

// How the boundary reports a failure value: bad input is ValueError, a broken machinery
// (thread pool, worker without result) is RuntimeError.
enum class FailureKind { kInvalidInput, kMachinery };

struct Failure {
  FailureKind kind;
  std::string message;

  static Failure invalid_input(std::string message) {
    return {FailureKind::kInvalidInput, std::move(message)};
  }
  static Failure machinery(std::string message) {
    return {FailureKind::kMachinery, std::move(message)};
  }
};

// Either a value or a failure; kernels return this instead of throwing for expected failures.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

// For operations whose success carries nothing.
struct Done {};

// Throws InternalFailure with a message naming the index and the length.
[[noreturn]] inline void fail_index(std::size_t index, std::size_t length) {
  throw InternalFailure("index " + std::to_string(index) + " out of range for length " +
                        std::to_string(length));
}

// Checked access for caller-controlled indices; hoist a range check out of inner loops where
// the range can be validated once.
template <class Container>
decltype(auto) checked_at(Container&& c, std::size_t index) {
  if (index >= std::size(c)) fail_index(index, std::size(c));
  return std::forward<Container>(c)[index];
}

// Throws InternalFailure when an asserted condition does not hold.
inline void check(bool condition, const char* what) {
  if (!condition) throw InternalFailure(what);
}

}  // namespace morva
