// Quoting of caller-given text inside messages, so that any bytes it holds stay visible.
#pragma once

#include <string>
#include <string_view>

namespace morva {

// `text` in double quotes, with double quotes and backslashes escaped by a backslash, newline,
// carriage return and tab as \n, \r and \t, and the other C0 and C1 controls and DEL as
// \u{hex} (C1 controls arrive as the two UTF-8 bytes 0xC2 0x80..0x9F).
std::string quote_escaped(std::string_view text);

}  // namespace morva
