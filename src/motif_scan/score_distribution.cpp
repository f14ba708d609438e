// Column-by-column folding of a PSSM's score distribution.
#include "motif_scan/score_distribution.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace morva::motif_scan {
namespace {

// The distinct scores of one column (ascending, relative to its lowest) and their weights.
struct Column {
  // Score in grid steps of the cheapest allowed letter of the column. It stays 0 when no letter is
  // allowed.
  std::int64_t lowest = 0;
  std::array<std::int64_t, 4> shifts{};
  std::array<double, 4> weights{};
  // Number of distinct scores in shifts and weights, at most 4. It is 0 when no letter is allowed,
  // and callers treat that column as one no word can pass.
  std::size_t count = 0;
};

// Example: A=3, C=1, G=3 with T not allowed gives lowest 1, shifts {0, 2}, weights {bg[C], bg[A] +
// bg[G]} and count 2.
Column column(std::span<const std::int64_t> steps, std::span<const std::uint8_t> allowed,
              std::span<const double> background, std::size_t width, std::size_t j) {
  Column c;
  bool any = false;
  for (std::size_t b = 0; b < 4; ++b) {
    if (!allowed[b * width + j]) continue;
    const std::int64_t value = steps[b * width + j];
    c.lowest = any ? std::min(c.lowest, value) : value;
    any = true;
  }
  std::array<std::int64_t, 4> shifts{};
  std::array<bool, 4> used{};
  for (std::size_t b = 0; b < 4; ++b) {
    if (allowed[b * width + j]) {
      shifts[b] = steps[b * width + j] - c.lowest;
      used[b] = true;
    }
  }
  // distinct shifts ascending; each weight summed from 0.0 over the letters in A, C, G, T order
  while (true) {
    // Shifts are never negative, so -1 means no letter is left and ends the loop below.
    std::int64_t next = -1;
    for (std::size_t b = 0; b < 4; ++b) {
      if (used[b] && (next < 0 || shifts[b] < next)) next = shifts[b];
    }
    if (next < 0) break;
    double weight = 0.0;
    for (std::size_t b = 0; b < 4; ++b) {
      if (used[b] && shifts[b] == next) {
        weight += background[b];
        // Clearing the flag takes each letter once, so the outer loop runs at most four passes.
        used[b] = false;
      }
    }
    c.shifts[c.count] = next;
    c.weights[c.count] = weight;
    ++c.count;
  }
  return c;
}

// Drops the scores below `lowest_kept`, keeping at least one entry.
void drop_below(ScoreDistribution& d, std::int64_t lowest_kept) {
  // The distribution already starts at or above the cut, so there is nothing to drop.
  if (lowest_kept <= d.low) return;
  const auto n = static_cast<std::int64_t>(d.probability.size());
  // The cut is capped at n - 1 so one entry always stays. Example: low -5, 10 entries, lowest_kept
  // 10 gives cut 9 and low 4.
  const std::int64_t cut = std::min(lowest_kept - d.low, n - 1);
  d.probability.erase(d.probability.begin(), d.probability.begin() + cut);
  d.reachable.erase(d.reachable.begin(), d.reachable.begin() + cut);
  d.low += cut;
}

}  // namespace

Result<ScoreDistribution> score_distribution(std::span<const std::int64_t> steps,
                                             std::span<const std::uint8_t> allowed,
                                             std::span<const double> background, std::size_t width,
                                             std::size_t max_span,
                                             std::optional<std::int64_t> floor) {
  check(steps.size() == 4 * width && allowed.size() == 4 * width && background.size() == 4,
        "score_distribution: sizes do not match the width");
  std::vector<Column> columns;
  columns.reserve(width);
  std::size_t span = 0;
  for (std::size_t j = 0; j < width; ++j) {
    columns.push_back(column(steps, allowed, background, width, j));
    const Column& c = columns.back();
    // Only the largest shift widens the folded array, so span + 1 is its final length. An
    // oversized grid fails here, before any folding allocates.
    if (c.count > 0) span += static_cast<std::size_t>(c.shifts[c.count - 1]);
    if (span > max_span) {
      return Failure::invalid_input("scores span more than " + std::to_string(max_span) +
                                    " grid steps");
    }
  }
  // best[j]: the highest score columns j.. can still add (a column with no letter adds none)
  std::vector<std::int64_t> best(width + 1, 0);
  // The loop runs from width - 1 down to 0; best[width] stays 0 for the empty tail.
  for (std::size_t j = width; j-- > 0;) {
    const Column& c = columns[j];
    // Example: the columns after j top out at 2 and 5, so best[j] is 7 plus column j's own top
    // score.
    best[j] = best[j + 1] + (c.count > 0 ? c.lowest + c.shifts[c.count - 1] : 0);
  }
  ScoreDistribution d;
  // The empty word scores 0 with probability 1.
  d.probability.assign(1, 1.0);
  d.reachable.assign(1, 1);
  std::vector<double> grown;
  std::vector<std::uint8_t> grown_reach;
  for (std::size_t j = 0; j < width; ++j) {
    const Column& c = columns[j];
    if (c.count == 0) {  // no letter can occur here: no word has a finite score
      std::fill(d.probability.begin(), d.probability.end(), 0.0);
      std::fill(d.reachable.begin(), d.reachable.end(), 0);
      continue;
    }
    const std::size_t n = d.probability.size();
    const auto top = static_cast<std::size_t>(c.shifts[c.count - 1]);
    // Shifts run from 0 to top, so n entries grow to n + top.
    grown.assign(n + top, 0.0);
    grown_reach.assign(n + top, 0);
    for (std::size_t k = 0; k < c.count; ++k) {
      const auto shift = static_cast<std::size_t>(c.shifts[k]);
      const double weight = c.weights[k];
      double* out = grown.data() + shift;
      std::uint8_t* reach = grown_reach.data() + shift;
      for (std::size_t i = 0; i < n; ++i) {
        const double term = d.probability[i] * weight;  // rounded before it is added
        out[i] += term;
        reach[i] |= d.reachable[i];
      }
    }
    d.probability.swap(grown);
    d.reachable.swap(grown_reach);
    // Shifts are relative to the column's lowest score, so the offset moves by it.
    d.low += c.lowest;
    // A partial score below floor - best[j + 1] cannot reach floor even with the best remaining
    // columns. Example: floor 10 and best 4 drop everything below 6.
    if (floor) drop_below(d, *floor - best[j + 1]);
  }
  return d;
}

}  // namespace morva::motif_scan
