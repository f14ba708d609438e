/*
 * Defines InternalFailure's members out of line: each constructor stores the text in runtime_error
 * and in a shared string, so copies share it without allocating.
 */
#include "common/errors.hpp"

namespace morva {

InternalFailure::InternalFailure(const std::string& text)
    : std::runtime_error(text), text_(std::make_shared<const std::string>(text)) {}

InternalFailure::InternalFailure(const char* text) : InternalFailure(std::string(text)) {}

InternalFailure::InternalFailure(const InternalFailure&) noexcept = default;

InternalFailure& InternalFailure::operator=(const InternalFailure&) noexcept = default;

InternalFailure::~InternalFailure() = default;

}  // namespace morva
