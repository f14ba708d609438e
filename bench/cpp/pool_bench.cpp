// Costs of the per-call thread pool, each on a pool of 2 workers: the overhead of a short
// parallel loop (started from an outside thread, and from inside an installed job as the
// Leiden code does thousands of times), ordered collection, and the stable parallel sort
// against std::sort and std::stable_sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "threads/pool.hpp"

namespace {

using morva::threads::Pool;

constexpr std::size_t kLoopItems = 4096;
constexpr std::size_t kCollectItems = 1'000'000;
constexpr std::size_t kSortItems = 10'000'000;
constexpr int kLoopsPerInstall = 1000;

std::unique_ptr<Pool> two_workers() {
  auto built = Pool::create(2);
  if (!built) std::abort();
  return std::move(built).value();
}

const std::vector<std::uint64_t>& random_keys() {
  static const std::vector<std::uint64_t> keys = [] {
    std::vector<std::uint64_t> k(kSortItems);
    std::mt19937_64 rng(20240613);
    for (auto& x : k) x = rng();
    return k;
  }();
  return keys;
}

void BM_LoopFromOutside(benchmark::State& state) {
  auto pool = two_workers();
  std::vector<std::uint64_t> out(kLoopItems);
  for (auto _ : state) {
    pool->for_each(0, kLoopItems, [&](std::size_t i) { out[i] = i * 3; });
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LoopFromOutside)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One benchmark iteration is one install running kLoopsPerInstall loops back to back;
// "per_loop" is the time of one loop.
void BM_LoopInsideInstall(benchmark::State& state) {
  auto pool = two_workers();
  std::vector<std::uint64_t> out(kLoopItems);
  for (auto _ : state) {
    pool->install([&] {
      for (int loop = 0; loop < kLoopsPerInstall; ++loop) {
        pool->for_each(0, kLoopItems, [&](std::size_t i) { out[i] = i * 3 + loop; });
      }
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["per_loop"] =
      benchmark::Counter(kLoopsPerInstall, benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoopInsideInstall)->UseRealTime()->Unit(benchmark::kMillisecond);

// Item i's value after `rounds` rounds of mixing: 1 round is a memory-bound fill, 64 rounds
// cost about as much as a small per-item computation. A lambda, as callers pass: its body is
// inlined into the loop (a plain function passed by reference would be called through a
// pointer for every item).
constexpr auto item_value = [](std::size_t i, std::int64_t rounds) -> std::uint64_t {
  std::uint64_t x = i;
  for (std::int64_t r = 0; r < rounds; ++r) x = (x * 0x9E3779B97F4A7C15ull) ^ (x >> 29);
  return x;
};

void BM_CollectParallel(benchmark::State& state) {
  auto pool = two_workers();
  const std::int64_t rounds = state.range(0);
  for (auto _ : state) {
    auto values = pool->collect<std::uint64_t>(
        kCollectItems, [rounds](std::size_t i) { return item_value(i, rounds); });
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_CollectParallel)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same result built on one thread.
void BM_CollectSequential(benchmark::State& state) {
  const std::int64_t rounds = state.range(0);
  for (auto _ : state) {
    std::vector<std::uint64_t> values(kCollectItems);
    for (std::size_t i = 0; i < kCollectItems; ++i) values[i] = item_value(i, rounds);
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_CollectSequential)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

template <class Sort>
void sort_fresh_copies(benchmark::State& state, Sort sort) {
  std::vector<std::uint64_t> keys(kSortItems);
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(random_keys().begin(), random_keys().end(), keys.begin());
    state.ResumeTiming();
    sort(keys);
    benchmark::DoNotOptimize(keys.data());
  }
  if (!std::is_sorted(keys.begin(), keys.end())) state.SkipWithError("not sorted");
}

void BM_SortPoolFromOutside(benchmark::State& state) {
  auto pool = two_workers();
  sort_fresh_copies(state, [&](std::vector<std::uint64_t>& keys) { pool->sort(std::span(keys)); });
}
BENCHMARK(BM_SortPoolFromOutside)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SortPoolInsideInstall(benchmark::State& state) {
  auto pool = two_workers();
  sort_fresh_copies(state, [&](std::vector<std::uint64_t>& keys) {
    pool->install([&] { pool->sort(std::span(keys)); });
  });
}
BENCHMARK(BM_SortPoolInsideInstall)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StdSort(benchmark::State& state) {
  sort_fresh_copies(state,
                    [](std::vector<std::uint64_t>& keys) { std::sort(keys.begin(), keys.end()); });
}
BENCHMARK(BM_StdSort)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StdStableSort(benchmark::State& state) {
  sort_fresh_copies(
      state, [](std::vector<std::uint64_t>& keys) { std::stable_sort(keys.begin(), keys.end()); });
}
BENCHMARK(BM_StdStableSort)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
