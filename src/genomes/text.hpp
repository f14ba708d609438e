// Text helpers of the chrom.sizes reader: strict UTF-8 validation and Unicode white-space trim.
#pragma once

#include <string_view>

namespace morva::genomes {

// True when `bytes` is well-formed UTF-8: no stray continuation bytes, no truncated sequences,
// no overlong forms, no surrogates (U+D800 to U+DFFF) and nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `text` without the Unicode White_Space characters at either end: U+0009 to U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000, matched
// by their UTF-8 encodings.
std::string_view trim_white_space(std::string_view text);

}  // namespace morva::genomes
