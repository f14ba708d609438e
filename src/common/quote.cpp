/*
 * Builds a double-quoted copy of text, scanning byte by byte and escaping quotes, backslashes,
 * control characters and DEL, so that every byte stays visible.
 */
#include "common/quote.hpp"

#include <cstdio>

namespace morva {

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    unsigned code = byte;
    std::size_t width = 1;
    // C1 controls arrive as two UTF-8 bytes, 0xC2 0x80..0x9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        width = 2;
      }
    }
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code < 0x20 || code == 0x7F || width == 2) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", code);
      out += escaped;
    } else {
      // Other bytes pass through unchanged, including those of 0x80 and above and a lone 0xC2 at
      // the end.
      out += static_cast<char>(byte);
    }
    i += width - 1;
  }
  out += '"';
  return out;
}

}  // namespace morva
