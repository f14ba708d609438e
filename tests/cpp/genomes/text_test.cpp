// UTF-8 validation and the white-space trim of chrom.sizes lines.
#include "genomes/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morva::genomes {
namespace {

// UTF-8 encoding of one code point, written out here independently of the code under test.
std::string encode(std::uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(IsValidUtf8, AcceptsWellFormedText) {
  const std::vector<std::string> valid = {
      "",
      "chr1\t248956422\n",
      std::string("a\0b", 3),
      "\xc2\x80",                          // U+0080, smallest two-byte
      "\xdf\xbf",                          // U+07FF
      "\xe0\xa0\x80",                      // U+0800, smallest three-byte
      "\xed\x9f\xbf",                      // U+D7FF, just below the surrogates
      "\xee\x80\x80",                      // U+E000, just above them
      "\xef\xbf\xbf",                      // U+FFFF
      "\xf0\x90\x80\x80",                  // U+10000, smallest four-byte
      "\xf4\x8f\xbf\xbf",                  // U+10FFFF, the largest
      "0123456789abcdef\xe3\x80\x80tail",  // multi-byte after the eight-byte fast path
  };
  for (const std::string& s : valid) EXPECT_TRUE(is_valid_utf8(s)) << testing::PrintToString(s);
}

TEST(IsValidUtf8, RejectsMalformedText) {
  const std::vector<std::string> invalid = {
      "\x80",                       // stray continuation
      "\xbf",                       // stray continuation
      "\xc0\x80",                   // overlong NUL
      "\xc1\xbf",                   // overlong U+007F
      "\xe0\x9f\xbf",               // overlong U+07FF
      "\xf0\x8f\xbf\xbf",           // overlong U+FFFF
      "\xed\xa0\x80",               // U+D800 surrogate
      "\xed\xbf\xbf",               // U+DFFF surrogate
      "\xf4\x90\x80\x80",           // U+110000
      "\xf5\x80\x80\x80",           // lead byte beyond U+10FFFF
      "\xff",                       // never valid
      "\xc2",                       // truncated at end
      "\xe2\x80",                   // truncated at end
      "\xf0\x90\x80",               // truncated at end
      "\xc2x",                      // continuation missing
      "\xe2\x80x",                  // continuation missing
      "chr1\t10\nabcdefgh\xe9t\n",  // Latin-1 byte after a run of ASCII
  };
  for (const std::string& s : invalid) {
    EXPECT_FALSE(is_valid_utf8(s)) << testing::PrintToString(s);
  }
}

TEST(IsValidUtf8, MatchesEncodingOfEveryCodePoint) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x20000 ? 1 : 97)) {
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    const std::string text = std::string("x").append(encode(cp)).append("y");
    EXPECT_EQ(is_valid_utf8(text), !surrogate) << std::hex << cp;
  }
}

TEST(TrimWhiteSpace, RemovesExactlyTheWhiteSpaceSet) {
  const std::vector<std::uint32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                            0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                            0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                            0x2029, 0x202F, 0x205F, 0x3000};
  // Neighbours of the set and look-alikes that are not White_Space.
  const std::vector<std::uint32_t> not_white = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,
                                                0x9F,   0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF,
                                                0x200B, 0x200C, 0x2027, 0x202A, 0x202E, 0x2030,
                                                0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (const std::uint32_t cp : white) {
    const std::string w = encode(cp);
    EXPECT_EQ(trim_white_space(w + "chr1\t5" + w), "chr1\t5") << std::hex << cp;
    EXPECT_EQ(trim_white_space(w + w), "") << std::hex << cp;
    // Only the ends: inside a line the character stays.
    EXPECT_EQ(trim_white_space("a" + w + "b"), "a" + w + "b") << std::hex << cp;
  }
  for (const std::uint32_t cp : not_white) {
    const std::string s = encode(cp) + "chr1" + encode(cp);
    EXPECT_EQ(trim_white_space(s), s) << std::hex << cp;
  }
}

TEST(TrimWhiteSpace, MixedRunsAndEmptyInput) {
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space(" \t\xc2\xa0\xe3\x80\x80 chr2 50\r"), "chr2 50");
  EXPECT_EQ(trim_white_space("\xe2\x80\xaf\r\n\xe2\x81\x9f"), "");
  // A trailing continuation byte that is not part of a white-space character stays.
  EXPECT_EQ(trim_white_space("chr1\xc3\xa0"), "chr1\xc3\xa0");
}

}  // namespace
}  // namespace morva::genomes
