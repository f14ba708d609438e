#include "svd_pass/bucket.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "svd_pass/block_of.hpp"

namespace morva::svd_pass {
namespace {

// The validated entry range [begin, end) of line `line`.
struct Line {
  std::size_t begin;
  std::size_t end;
};

Line line_range(std::span<const std::int32_t> indptr, std::size_t line, std::size_t entries) {
  const std::int32_t lo = indptr[line];
  const std::int32_t hi = indptr[line + 1];
  if (lo < 0) fail_index(static_cast<std::size_t>(lo), entries);
  if (static_cast<std::size_t>(hi) > entries || hi < 0)
    fail_index(static_cast<std::size_t>(hi), entries);
  if (hi < lo) {
    throw InternalFailure("indptr decreases at line " + std::to_string(line) + ": " +
                          std::to_string(lo) + " then " + std::to_string(hi));
  }
  return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

template <class T>
void place(const store::Chunk& chunk, std::span<const T> data, Blocks blocks, Scratch& scratch,
           Bucketed& out, const KeepMask& mask) {
  const std::span<const std::int32_t> indices(chunk.indices);
  const std::span<const std::int32_t> indptr(chunk.indptr);
  // Entries are indexed in indices and data alike.
  const std::size_t entries = std::min(indices.size(), data.size());
  if (data.size() < indices.size()) fail_index(indices.size() - 1, data.size());
  const std::size_t lines = indptr.empty() ? 0 : indptr.size() - 1;
  const BlockOf block_of(blocks.size);
  const std::uint64_t minor_limit = static_cast<std::uint64_t>(blocks.size) * blocks.count;

  // Every major index the chunk produces must be a valid 32-bit index (and inside the mask).
  if (lines > 0) {
    const std::int64_t first = chunk.start;
    const std::int64_t last = chunk.start + static_cast<std::int64_t>(lines) - 1;
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (first < 0 || last > kMax) {
      throw InternalFailure("chunk lines [" + std::to_string(first) + ", " +
                            std::to_string(last + 1) + ") fall outside the 32-bit index range");
    }
    if (!mask.empty() && static_cast<std::uint64_t>(last) >= mask.size()) {
      fail_index(static_cast<std::size_t>(last), mask.size());
    }
  }
  const auto kept = [&](std::size_t line) {
    return mask.empty() || mask[static_cast<std::size_t>(chunk.start) + line] != 0;
  };

  std::vector<std::uint64_t>& starts = out.starts;
  starts.assign(blocks.count + 1, 0);
  for (std::size_t line = 0; line < lines; ++line) {
    if (!kept(line)) continue;
    const Line range = line_range(indptr, line, entries);
    for (std::size_t j = range.begin; j < range.end; ++j) {
      const std::int32_t minor = indices[j];
      if (minor < 0 || static_cast<std::uint64_t>(minor) >= minor_limit) {
        fail_index(static_cast<std::size_t>(minor), minor_limit);
      }
      ++starts[block_of(static_cast<std::uint32_t>(minor)) + 1];
    }
  }
  for (std::size_t b = 1; b <= blocks.count; ++b) starts[b] += starts[b - 1];
  scratch.cursor.assign(starts.begin(), starts.end() - 1);

  const std::size_t total = starts[blocks.count];
  // Every position below total is written once below, so growing without a fill is enough.
  out.major.resize(total);
  out.minor.resize(total);
  out.value.resize(total);
  out.is_f32 = std::is_same_v<T, float>;
  std::uint64_t* const cursor = scratch.cursor.data();
  std::int32_t* const out_major = out.major.data();
  std::int32_t* const out_minor = out.minor.data();
  double* const out_value = out.value.data();
  for (std::size_t line = 0; line < lines; ++line) {
    if (!kept(line)) continue;
    const auto major = static_cast<std::int32_t>(chunk.start + static_cast<std::int64_t>(line));
    const Line range = line_range(indptr, line, entries);
    for (std::size_t j = range.begin; j < range.end; ++j) {
      const std::int32_t minor = indices[j];
      const std::uint64_t p = cursor[block_of(static_cast<std::uint32_t>(minor))]++;
      out_major[p] = major;
      out_minor[p] = minor;
      out_value[p] = static_cast<double>(data[j]);
    }
  }
}

}  // namespace

void bucket(const store::Chunk& chunk, Blocks blocks, Scratch& scratch, Bucketed& out,
            const KeepMask& mask) {
  std::visit(
      [&](const auto& values) {
        using T = typename std::decay_t<decltype(values)>::value_type;
        place<T>(chunk, std::span<const T>(values), blocks, scratch, out, mask);
      },
      chunk.data);
}

}  // namespace morva::svd_pass
