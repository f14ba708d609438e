// Strict decimal integers, as environment variables, kernel files and text formats spell them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morva {

// One or more ASCII digits and nothing else (no sign, no white space), within uint64.
// Nullopt for anything else.
std::optional<std::uint64_t> parse_decimal_digits(std::string_view text);

// An optional single '+' or '-', then one or more ASCII digits and nothing else, within int64
// ("-9223372036854775808" included). Nullopt for anything else.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace morva
