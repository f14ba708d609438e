/*
 * Formats a double for messages the way Python's repr does. NaN and the infinities are written by
 * name. Any other value is first written by to_chars as its shortest round-trip digits in
 * scientific form. Those are split into a sign, a bare digit string and a decimal exponent, then
 * laid out again in fixed or scientific notation.
 */
#include "leiden/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace morva::leiden {

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out the way repr does: fixed
  // point for decimal exponents -4 .. 15, scientific with a signed two-digit exponent otherwise.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  // Worked case 1234.5: to_chars gives "1.2345e+03", so digits is "12345" and exponent is 3; whole
  // is 4, giving "1234.5".
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // Boundaries: 1e16 (exponent 16) becomes "1e+16", while 1e15 stays fixed as
  // "1000000000000000.0".
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const std::string magnitude = std::to_string(std::abs(exponent));
    if (magnitude.size() < 2) out += "0";
    return out + magnitude;
  }
  std::string out = sign;
  if (exponent < 0) {
    // Worked case 0.00012: digits "12", exponent -4, so three zeros follow "0.", giving "0.00012".
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      // Worked case -2.0: digits "2", exponent 0 and whole 1, so no zeros are padded and ".0" is
      // appended, giving "-2.0".
      out += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return out;
}

}  // namespace morva::leiden
