// Strict UTF-8 validation and white-space trimming over UTF-8 bytes.
#include "genomes/text.hpp"

#include <cstdint>
#include <cstring>

namespace morva::genomes {
namespace {

using Byte = unsigned char;

bool is_continuation(Byte b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at `p` (at most `left` bytes available), or 0.
// The second byte's range excludes overlongs (E0, F0), surrogates (ED) and values above
// U+10FFFF (F4); C0, C1 and F5..FF never start a sequence.
std::size_t sequence_length(const Byte* p, std::size_t left) {
  const Byte lead = p[0];
  if (lead < 0x80) return 1;
  std::size_t length;
  Byte second_lo = 0x80;
  Byte second_hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_lo = 0xA0;
    if (lead == 0xED) second_hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_lo = 0x90;
    if (lead == 0xF4) second_hi = 0x8F;
  } else {
    return 0;
  }
  if (left < length) return 0;
  if (p[1] < second_lo || p[1] > second_hi) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(p[i])) return 0;
  }
  return length;
}

// Number of bytes of the white-space character that `text` starts with, or 0.
std::size_t leading_white_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<Byte>(text[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<Byte>(text[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (text.size() < 3) return 0;
  const auto b1 = static_cast<Byte>(text[1]);
  const auto b2 = static_cast<Byte>(text[2]);
  const bool hit = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||                  // U+1680
                   (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x80 && b2 <= 0x8A) ||    // U+2000..200A
                   (b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) ||  // U+2028, 2029
                   (b0 == 0xE2 && b1 == 0x80 && b2 == 0xAF) ||                  // U+202F
                   (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) ||                  // U+205F
                   (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);                    // U+3000
  return hit ? 3 : 0;
}

// Number of bytes of the white-space character that `text` ends with, or 0. In valid UTF-8 a
// byte below 0x80 or a lead byte always starts a character, so matching the last one, two or
// three bytes finds exactly the characters that end the text.
std::size_t trailing_white_space(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (leading_white_space(tail) == length) return length;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // Plain ASCII dominates chrom.sizes files: skip it eight bytes at a time.
    if (left >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        left -= 8;
        continue;
      }
    }
    const std::size_t length = sequence_length(p, left);
    if (length == 0) return false;
    p += length;
    left -= length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = leading_white_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_white_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace morva::genomes
