// The exact score distribution of a PSSM whose entries are whole numbers of grid steps: the
// probability of every total score of a random word whose letters are drawn independently
// from a background.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/errors.hpp"

namespace morva::motif_scan {

struct ScoreDistribution {
  std::int64_t low = 0;                 // score (in grid steps) of probability[0]
  std::vector<double> probability;      // P(score == low + k)
  std::vector<std::uint8_t> reachable;  // 1 where some word scores low + k exactly
};

// `steps` holds 4 x width whole numbers row-major (rows A, C, G, T); `allowed` marks the entries
// a word may take (0 for a letter that can never occur there, a -inf score). Columns are folded
// in position order; within a column, letters with the same score add their background
// probabilities in A, C, G, T order, and the distinct scores are applied in ascending order,
// each as (probability x weight) added to the running array: the same operations, in the same
// order, as the package's NumPy reference, so the bits are the same. Fails when the scores
// span more than `max_span` steps.
//
// With a `floor`, words that can no longer reach it (their partial score plus the best of the
// columns still to come is below it) are dropped as soon as that is known: the result then
// starts no lower than `floor` and every probability from `floor` up is the same bits as
// without a floor, while the work shrinks to the scores that matter for an upper tail.
Result<ScoreDistribution> score_distribution(std::span<const std::int64_t> steps,
                                             std::span<const std::uint8_t> allowed,
                                             std::span<const double> background, std::size_t width,
                                             std::size_t max_span,
                                             std::optional<std::int64_t> floor = std::nullopt);

}  // namespace morva::motif_scan
