#include "motif_scan/bed_columns.hpp"

#include <cstring>

namespace morva::motif_scan {
namespace {

constexpr std::size_t kMaxDigits = 18;  // stays within int64
constexpr std::size_t kMaxFields = 10;  // the fields a line is read up to (a summit's)

// The whole number written in [p, stop), or -1 when it is empty, too long or holds anything
// but digits.
std::int64_t whole_number(const std::uint8_t* p, const std::uint8_t* stop) {
  const auto length = static_cast<std::size_t>(stop - p);
  if (length == 0 || length > kMaxDigits) return -1;
  std::int64_t value = 0;
  for (; p < stop; ++p) {
    const unsigned digit = static_cast<unsigned>(*p) - '0';
    if (digit > 9) return -1;
    value = value * 10 + static_cast<std::int64_t>(digit);
  }
  return value;
}

}  // namespace

std::optional<BedColumns> bed_columns(std::span<const std::uint8_t> text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  BedColumns out;
  const std::uint8_t* p = text.data();
  const std::uint8_t* const end = p + text.size();
  std::size_t tabs_per_line = 0;
  bool first_line = true;
  // field j of the current line is [begin[j], stop[j]) for j < kMaxFields
  const std::uint8_t* begin[kMaxFields];
  const std::uint8_t* stop[kMaxFields];
  while (p < end) {
    const auto* newline = static_cast<const std::uint8_t*>(
        std::memchr(p, '\n', static_cast<std::size_t>(end - p)));  // never null: text ends so
    std::size_t tabs = 0;
    begin[0] = p;
    for (const std::uint8_t* q = p; q < newline; ++q) {
      if (*q != '\t') continue;
      if (tabs + 1 < kMaxFields) {
        stop[tabs] = q;
        begin[tabs + 1] = q + 1;
      } else if (tabs + 1 == kMaxFields) {
        stop[tabs] = q;
      }
      ++tabs;
    }
    if (tabs < kMaxFields) stop[tabs] = newline;
    if (first_line) {
      if (tabs < 2) return std::nullopt;
      tabs_per_line = tabs;
      out.has_name = tabs >= 3;
      first_line = false;
    } else if (tabs != tabs_per_line) {
      return std::nullopt;
    }
    if (stop[0] == begin[0]) return std::nullopt;  // an empty chromosome name
    const std::int64_t start = whole_number(begin[1], stop[1]);
    const std::int64_t finish = whole_number(begin[2], stop[2]);
    if (start < 0 || finish < 0) return std::nullopt;
    std::int64_t summit = -1;
    if (tabs_per_line == 9) {
      const bool none = stop[9] - begin[9] == 2 && begin[9][0] == '-' && begin[9][1] == '1';
      if (!none) {
        summit = whole_number(begin[9], stop[9]);
        if (summit < 0) return std::nullopt;
      }
    }
    out.start.push_back(start);
    out.end.push_back(finish);
    out.summit.push_back(summit);
    out.chrom.append(reinterpret_cast<const char*>(begin[0]),
                     static_cast<std::size_t>(stop[0] - begin[0]));
    out.chrom.push_back('\n');
    if (out.has_name) {
      out.name.append(reinterpret_cast<const char*>(begin[3]),
                      static_cast<std::size_t>(stop[3] - begin[3]));
      out.name.push_back('\n');
    }
    p = newline + 1;
  }
  return out;
}

}  // namespace morva::motif_scan
