// The hash behind every pseudo-random choice of the Leiden code, and the stream number of a
// level. Choices are hashes of (seed, stream, round, node key) rather than draws from a shared
// generator, so they do not depend on which thread makes them or in which order.
#pragma once

#include <cstdint>

namespace morva::leiden {

// The golden-ratio increment of SplitMix64.
inline constexpr std::uint64_t kPhi = 0x9e3779b97f4a7c15ULL;

// SplitMix64's output function (all arithmetic modulo 2^64). Pure.
constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Stream number of level `level` of run `run` (both from 0): run * 4096 + level. Levels of one
// run and the same level of different runs get different numbers as long as runs stay below
// 4096 levels (1000 by default); beyond that two streams may coincide, which keeps every result
// reproducible and only makes those two levels' draws alike.
constexpr std::uint64_t salt(std::uint64_t run, std::uint64_t level) { return run * 4096 + level; }

}  // namespace morva::leiden
