// Per-call constants handed to every level, and per-call accumulators every level adds to.
#pragma once

#include <atomic>
#include <cstdint>

namespace morva::leiden {

// 2^-30: turns integer gains back into units of the largest input edge weight.
inline constexpr double kInverseWeightScale = 1.0 / 1073741824.0;

// Built once per call by the driver; read-only for all levels.
struct LevelParams {
  double resolution;                   // gamma
  double g;                            // gamma / total strength (as a 64-bit float)
  std::uint64_t seed;                  // the call's seed, 0 when it is None
  double theta;                        // temperature of the refinement's draw
  double inverse_weight_scale;         // kInverseWeightScale
  const std::atomic<bool>& stop;       // set by the execution layer: stop at the next poll
  bool seed_given;                     // false when seed is None: greedy refinement
  bool profiling;                      // MORVA_LEIDEN_PROFILE was present at the job's start
};

// One per call, kept whether profiling is on or not. The round-cap flag becomes the
// RuntimeWarning of leiden_csr.
struct ProfileTotals {
  std::uint64_t rounds = 0;        // local-moving rounds over all levels and runs
  double move_seconds = 0.0;
  double refine_seconds = 0.0;
  double aggregate_seconds = 0.0;
  bool round_cap_hit = false;      // some local move stopped after 1000 rounds
};

}  // namespace morva::leiden
