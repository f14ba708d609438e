// The optional profile of a Leiden call: whether it is on, the wall clock, and the exact
// formats of its lines on standard error. Nothing here is called when profiling is off
// (apart from the clock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace morva::leiden {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds from `since` to now.
double seconds_since(Clock::time_point since);

// Whether MORVA_LEIDEN_PROFILE is present in the environment, whatever its value (an empty
// value counts). The driver reads it once at the start of the job; the aggregate line reads it
// again at the moment it would print.
bool profiling_requested();

// Writes one finished line (ending in '\n') to standard error in a single write.
void emit_profile_line(const std::string& line);

// The six line formats. GB values come from resident_gb(); every float is printed in fixed
// point with the number of decimals the format names.

// "leiden order [{:.2} GB]: {:.2}s, integer copy {:.2}s, symmetry check {:.2}s, {} threads\n"
std::string order_line(double gb, double order_s, double copy_s, double symmetry_s,
                       std::size_t threads);

// "  move {} [{:.2} GB]: before {:.3}s, rounds {:.3}s = propose {:.2} one-way {:.2} ahead {:.2}
//  apply {:.2} next {:.2}; per node: visited {:.2}, proposed {:.2}, moved {:.2}\n"
// (one line; visited/proposed/moved are the counters divided by n as 64-bit floats).
struct MoveLine {
  std::uint64_t n;
  double gb;
  double before_s, rounds_s;
  double propose_s, one_way_s, ahead_s, apply_s, next_s;
  double visited_per_node, proposed_per_node, moved_per_node;
};
std::string move_line(const MoveLine& m);

// "  refine {} [{:.2} GB]: before {:.3}s, communities {:.3}s, after {:.3}s\n"
std::string refine_line(std::uint64_t n, double gb, double before_s, double communities_s,
                        double after_s);

// "  aggregate {} [{:.2} GB]: in all {:.3}s, rows {:.3}s, copy {:.3}s\n"
std::string aggregate_line(std::uint64_t n, double gb, double all_s, double rows_s,
                           double copy_s);

// "leiden level [{:.2} GB]: {} nodes -> {} communities, {} refined; move {:.2}s ({} rounds)
//  refine {:.2}s aggregate {:.2}s\n" (one line)
struct LevelLine {
  double gb;
  std::uint64_t n, communities, refined;
  double move_s;
  std::uint64_t rounds;
  double refine_s, aggregate_s;
};
std::string level_line(const LevelLine& l);

// "leiden total: move {:.2}s refine {:.2}s aggregate {:.2}s, {} rounds, {:.2}s in all\n"
std::string total_line(double move_s, double refine_s, double aggregate_s, std::uint64_t rounds,
                       double all_s);

}  // namespace morva::leiden
